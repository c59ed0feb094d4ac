# The Windows program end to end: joyvert.exe under Wine on a private Xvfb
# display, driven through its real dialogs (tests/gui/e2e.py).
set -euo pipefail
cmake --preset mingw >/dev/null
cmake --build --preset mingw
# Bounded: the run takes five to ten minutes (two long batches, more on a busy
# machine); a hang ends here and still cleans up.
timeout 2400 python3 tests/gui/e2e.py build/mingw
