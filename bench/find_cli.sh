# Sourced by the benchmark scripts: sets $cli to the joyvert-cli to measure
# ($JOYVERT_CLI, or the native build's) and stops when there is none.
cli=${JOYVERT_CLI:-$root/build/native/src/cli/joyvert-cli}
if [ ! -x "$cli" ]; then
  echo "joyvert-cli not found at $cli: build it first (cmake --preset native && cmake --build --preset native)" >&2
  exit 2
fi
