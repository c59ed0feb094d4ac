# The release artefacts as a user gets them: `bash scripts/release` builds them
# into dist/, then the Debian package is installed with dpkg into a throwaway
# root (the program, man, the bash completion) and the Windows zip is unpacked
# and both its programs run under Wine on a private Xvfb display.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bash scripts/release
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
timeout --kill-after=20 600 python3 tests/release/test_release.py dist "$version" build/release-mingw/wineprefix
