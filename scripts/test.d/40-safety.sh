# Safety: unit and CLI tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# fault injection through joyvert-cli (full disks, permissions, hostile inputs,
# kills and failures at every system call, random kills), power cuts on a FUSE
# file system that forgets what was not flushed, and a short run of every fuzz
# target. See docs/safety.md.
# FUZZ_SECONDS (default 20) sets each fuzz target's run; KILLS (default 30) the
# number of random kills; CUTS (default 20) the random power cuts per mode.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
fuzz_seconds=${FUZZ_SECONDS:-20}
kills=${KILLS:-30}
cuts=${CUTS:-20}

# Everything the fault tests mount or create lives below one folder; whatever
# happens, nothing stays mounted and the folder goes.
work=$(mktemp -d /tmp/joyvert-safety.XXXXXX)
chmod 755 "$work"  # some tests run the program as an unprivileged user
cleanup() {
  set +e
  grep -F " $work/" /proc/mounts | cut -d' ' -f2 | sort -r | while read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  losetup -n -l -O NAME,BACK-FILE 2>/dev/null | while read -r dev file; do
    case "$file" in "$work"/*) losetup -d "$dev" ;; esac
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A failing part does not hide the others; the stage fails if any did.
failed=0

echo "--- unit and CLI tests, ASan + UBSan"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j2
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset sanitize -j2 || failed=1

echo "--- fault injection"
cmake --preset native >/dev/null
cmake --build --preset native -j2 --target joyvert-cli
python3 tests/safety/faults.py build/native/src/cli/joyvert-cli --base "$work" --kills "$kills" || failed=1
echo "--- fault injection, ASan + UBSan build (no system-call injection)"
python3 tests/safety/faults.py build/sanitize/src/cli/joyvert-cli --base "$work" \
  -k disk_full -k file_size -k read_only -k permissions -k owner -k backup -k hostile -k vanish \
  -k swapped -k appends -k listing -k unlistable || failed=1

echo "--- power cuts"
cmake --build --preset native -j2 --target joyvert-cli powercutfs
python3 tests/safety/powercut.py build/native/src/cli/joyvert-cli build/native/tests/safety/powercutfs \
  --base "$work" --cuts "$cuts" || failed=1

echo "--- fuzz targets, ${fuzz_seconds} s each"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DJOYVERT_FUZZ=ON -DJOYVERT_BUILD_CLI=OFF >/dev/null
cmake --build build/fuzz -j2 --target fuzz
for target in build/fuzz/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$work/corpus-$name"
  mkdir -p "$corpus"
  dict=()
  [ -f "tests/fuzz/$name.dict" ] && dict=("-dict=tests/fuzz/$name.dict")
  if "$target" "${dict[@]}" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
       -artifact_prefix="$work/$name-" "$corpus" >"$work/$name.log" 2>&1; then
    echo "$name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$') runs, no finding"
  else
    echo "$name: FAILED"
    tail -n 40 "$work/$name.log"
    ls "$work/$name-"* 2>/dev/null | while read -r f; do echo "input: $(base64 -w0 "$f")"; done
    failed=1
  fi
done
exit $failed
