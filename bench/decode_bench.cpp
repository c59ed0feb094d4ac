// Speed of the 68000 decoder: the one-time build of its opcode index, and
// decoding a 4 MiB image instruction by instruction, as code discovery does,
// on two kinds of image: typical code (a loop of common instructions with
// their extension words) and random bytes (mostly short instructions and
// invalid words).
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "m68k/decode.h"

namespace {

constexpr std::size_t kImageSize = std::size_t{4} << 20;

std::vector<std::uint8_t> CodeImage() {
    // A pad routine's and a game loop's usual instructions.
    const std::uint16_t kSnippet[] = {
        0x43F9, 0x00A1, 0x0003,  // lea $A10003,a1
        0x12BC, 0x0040,          // move.b #$40,(a1)
        0x4E71,                  // nop
        0x1011,                  // move.b (a1),d0
        0x5449,                  // addq.w #2,a1
        0x0200, 0x003F,          // andi.b #$3F,d0
        0xE548,                  // lsl.w #2,d0
        0x3030, 0x0000,          // move.w 0(a0,d0.w),d0
        0x33C0, 0x00FF, 0x8000,  // move.w d0,$FF8000
        0x48E7, 0xFFFE,          // movem.l d0-d7/a0-a6,-(sp)
        0x4EB9, 0x0000, 0x0400,  // jsr $400
        0x4CDF, 0x7FFF,          // movem.l (sp)+,d0-d7/a0-a6
        0x51C9, 0xFFE0,          // dbf d1,...
        0x6600, 0x0010,          // bne.w
        0x4E75,                  // rts
    };
    std::vector<std::uint8_t> image;
    image.reserve(kImageSize + sizeof kSnippet);
    while (image.size() < kImageSize) {
        for (std::uint16_t w : kSnippet) {
            image.push_back(static_cast<std::uint8_t>(w >> 8));
            image.push_back(static_cast<std::uint8_t>(w));
        }
    }
    image.resize(kImageSize);
    return image;
}

std::vector<std::uint8_t> RandomImage() {
    std::vector<std::uint8_t> image(kImageSize);
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    for (std::uint8_t& b : image) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        b = static_cast<std::uint8_t>(s >> 32);
    }
    return image;
}

void Sweep(benchmark::State& state, const std::vector<std::uint8_t>& image) {
    std::size_t decoded = 0;
    for (auto _ : state) {
        std::size_t at = 0;
        m68k::Instruction in;
        while (at + 2 <= image.size()) {
            m68k::Decode(image.data() + at, image.size() - at, static_cast<std::uint32_t>(at), in);
            at += in.valid ? in.length : 2;
            ++decoded;
        }
        benchmark::DoNotOptimize(in);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
    state.counters["instructions/s"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kIsRate);
}

void BM_DecodeCode(benchmark::State& state) {
    static const std::vector<std::uint8_t> image = CodeImage();
    Sweep(state, image);
}
void BM_DecodeRandom(benchmark::State& state) {
    static const std::vector<std::uint8_t> image = RandomImage();
    Sweep(state, image);
}

}  // namespace

BENCHMARK(BM_DecodeCode)->Name("decode 4MiB: typical code")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRandom)->Name("decode 4MiB: random bytes")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The first decode builds the opcode index; its cost is paid once per process.
    // CPU time: on a shared machine the wall clock says more about the neighbours.
    const std::clock_t start = std::clock();
    m68k::OpcodeLength(0);
    std::printf("opcode index built in %.2f ms of CPU time\n", 1e3 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
