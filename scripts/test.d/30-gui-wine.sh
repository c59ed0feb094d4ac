# The Windows program end to end: joyvert.exe under Wine on a private Xvfb
# display, driven through its real dialogs (tests/gui/e2e.py).
set -euo pipefail
cmake --preset mingw >/dev/null
cmake --build --preset mingw
# Bounded: the run takes a minute or two; a hang ends here and still cleans up.
timeout 600 python3 tests/gui/e2e.py build/mingw
