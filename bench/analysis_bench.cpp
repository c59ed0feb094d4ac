// Speed of the controller analysis (code discovery, register tracking, the
// report's findings and the rewrites) on a 4 MiB image of which 40 % is
// code, against the engine's swap and checksum repair on the same image.
//
//   analysis_bench                       Google Benchmark run
//   analysis_bench --write DIR N SIZE    writes N such ROMs of SIZE bytes
//                                        (different seeds) for bench/players_batch.sh
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/code_image.h"
#include "gencart/gencart.h"
#include "m68k/analyze.h"

namespace {

constexpr std::size_t kImageSize = std::size_t{4} << 20;

const std::vector<std::uint8_t>& Image() {
    static const std::vector<std::uint8_t> image = bench::CodeImage(kImageSize, 0.4, 1);
    return image;
}

void BM_Analysis(benchmark::State& state) {
    const std::vector<std::uint8_t>& image = Image();
    std::size_t reached = 0;
    for (auto _ : state) {
        const m68k::Analysis a = m68k::Analyze(image.data(), image.size());
        reached = a.reachedBytes;
        benchmark::DoNotOptimize(a.accesses.data());
    }
    state.counters["reached_KiB"] = static_cast<double>(reached) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_Analysis)->Name("analysis/4MiB, 40% code")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Engine(benchmark::State& state) {
    std::vector<std::uint8_t> image = Image();
    gencart::PatchOptions options;
    options.swapPorts = true;
    options.fixChecksum = true;
    for (auto _ : state) {
        const gencart::PatchResult r = gencart::PatchRom(image, options);
        benchmark::DoNotOptimize(r.newChecksum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_Engine)->Name("engine swap+sum/4MiB (yardstick)")->Unit(benchmark::kMillisecond)->UseRealTime();

int WriteTree(const char* dir, int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> image = bench::CodeImage(size, 0.4, static_cast<std::uint32_t>(i + 1));
        const std::string path = std::string(dir) + "/rom" + std::to_string(i) + ".bin";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--write") == 0)
        return WriteTree(argv[2], std::atoi(argv[3]), static_cast<std::size_t>(std::strtoull(argv[4], nullptr, 0)));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
