# Proof on the BlastEm emulator that a patched cartridge reads the other pad:
# 68000 test cartridges are assembled, patched with joyvert-cli (and once with
# joyvert.exe under Wine) and played on a private Xvfb display. Bounded: a
# stuck run is stopped after five minutes and still cleans up.
set -euo pipefail
cmake --preset native >/dev/null
cmake --build --preset native -j2
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j2
timeout --kill-after=20 300 python3 tests/emu/test_emulator.py -v
