# The Windows build with MinGW-w64: the unit tests, where wchar_t is 16 bits,
# and joyvert-cli.exe on what Windows does differently (wide names, Windows
# paths, the read-only attribute, exit codes), all under Wine.
set -euo pipefail
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j2
ctest --preset mingw
