# The same unit tests built for Windows with MinGW-w64 and run under Wine,
# where wchar_t is 16 bits.
set -euo pipefail
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j2
ctest --preset mingw
