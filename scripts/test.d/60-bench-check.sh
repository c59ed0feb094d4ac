# The benchmarks build, and on the engine benchmark's images (up to 32 MiB)
# every inner loop of the engine agrees with the plain byte-by-byte engine.
# Nothing is timed here.
set -euo pipefail
cmake --preset bench >/dev/null
cmake --build --preset bench -j2
build/bench/bench/engine_bench --benchmark_filter='^no benchmark: agreement check only$'
