# Native build and unit tests (plus every suite registered with CTest).
set -euo pipefail
cmake --preset native >/dev/null
cmake --build --preset native -j2
ctest --preset native -j2
