# Proof in emulators that a patched game reads the other pad: 68000 test
# cartridges are assembled (and compiled), patched with joyvert-cli (and once
# with joyvert.exe under Wine), and played on BlastEm on a private Xvfb display
# and on MAME headless. Bounded: a stuck run is stopped and still cleans up.
set -euo pipefail
cmake --preset native >/dev/null
cmake --build --preset native -j2
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j2
status=0
timeout --kill-after=20 300 python3 tests/emu/test_emulator.py -v || status=1
timeout --kill-after=20 1500 python3 tests/emu/test_both_players.py -v || status=1
exit $status
