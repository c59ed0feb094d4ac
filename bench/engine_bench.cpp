// Speed of gencart::PatchRom against two yardsticks measured in the same run:
// the plain byte-by-byte engine (plain_engine.h) and memchr over the same
// buffer for a byte that never occurs in it, i.e. the speed of one read pass.
//
// The full engine is also run with each inner loop the processor can run
// (SIMD ones and the portable one), to show what each build would get.
//
// Before anything is timed, every image and option set is run through the
// plain engine, PatchRom and each inner loop, twice in a row, and the bytes
// and result fields compared; a difference stops the program. After the runs a table gives bytes per second and the ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gencart/gencart.h"
#include "gencart/scan_kernels.h"
#include "plain_engine.h"

namespace {

// memchr looks for this byte; the images never hold it.
constexpr std::uint8_t kAbsentByte = 0x5A;

struct SizeCase {
    const char* name;
    std::size_t bytes;
};
const SizeCase kSizes[] = {{"512KiB", std::size_t{512} << 10}, {"4MiB", std::size_t{4} << 20}, {"32MiB", std::size_t{32} << 20}};

enum class Refs { None, Few, Many };
struct RefCase {
    const char* name;
    Refs refs;
};
const RefCase kRefCases[] = {{"none", Refs::None}, {"few", Refs::Few}, {"many", Refs::Many}};

struct OptionCase {
    const char* name;
    gencart::PatchOptions options;
};
const OptionCase kOptionCases[] = {
    {"swap+sum", {true, true}},  // the full engine: scan and both sums
    {"swap", {true, false}},     // scan and the sum as received
    {"sum", {false, true}},      // the sum, twice by the book
    {"none", {false, false}},    // only the sum as received, for checksumWasValid
};

struct Rng {
    std::uint64_t s;
    std::uint64_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

void Put(std::vector<std::uint8_t>& img, std::size_t at, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    img[at] = a;
    img[at + 1] = b;
    img[at + 2] = c;
    img[at + 3] = d;
}

// Something like 68000 code and data: many zero bytes, the rest spread over
// all values but one; near misses of the port pattern (the Z80 bus register
// 00 A1 11 00, the version register 00 A1 00 01) every few hundred bytes;
// references as asked: none, 16, or one per KiB.
std::vector<std::uint8_t> MakeImage(std::size_t size, Refs refs) {
    std::vector<std::uint8_t> img(size);
    Rng rng{0x9E3779B97F4A7C15ull ^ size};
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t r = rng.Next();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k, r >>= 8) {
            std::uint8_t b = static_cast<std::uint8_t>(r);
            if ((b & 3) == 0) b = 0;  // a quarter of all bytes
            img[i + k] = b;
        }
    }
    for (std::size_t at = 0x200; at + 8 < size; at += 200 + rng.Next() % 400)
        Put(img, at, 0x00, 0xA1, (rng.Next() & 1) ? 0x11 : 0x00, (rng.Next() & 1) ? 0x00 : 0x01);
    // No reference by chance: the counts below are the only ones.
    for (std::size_t i = 0; i + 4 <= size; ++i)
        if (img[i] == 0 && img[i + 1] == 0xA1 && img[i + 2] == 0 &&
            (img[i + 3] == 3 || img[i + 3] == 5 || img[i + 3] == 9 || img[i + 3] == 0xB))
            img[i + 3] = 0x01;
    const std::uint8_t regs[] = {0x03, 0x05, 0x09, 0x0B};
    if (refs == Refs::Few) {
        for (int k = 0; k < 16; ++k) Put(img, 0x200 + (size - 0x210) / 16 * k + k, 0x00, 0xA1, 0x00, regs[k % 4]);
    } else if (refs == Refs::Many) {
        for (std::size_t at = 0x200; at + 8 < size; at += 1024) Put(img, at + at % 7, 0x00, 0xA1, 0x00, regs[(at >> 10) % 4]);
    }
    for (auto& b : img)
        if (b == kAbsentByte) b = kAbsentByte + 1;
    std::memcpy(img.data() + 0x100, "SEGA MEGA DRIVE ", 16);
    img[0x18E] = 0x12;  // a wrong checksum, so that a fix has something to do
    img[0x18F] = 0x34;
    return img;
}

struct Image {
    std::string name;
    std::vector<std::uint8_t> bytes;
};
std::vector<std::unique_ptr<Image>> g_images;

// Both engines, twice in a row (the second call sees a patched image with a
// correct checksum), must agree on every byte and every field.
bool CheckAgainstPlain(const Image& image, const OptionCase& oc, const gencart::internal::ScanKernel* kernel) {
    std::vector<std::uint8_t> fast = image.bytes;
    std::vector<std::uint8_t> slow = image.bytes;
    for (int round = 0; round < 2; ++round) {
        const gencart::PatchResult a = kernel != nullptr ? gencart::internal::PatchRomWith(*kernel, fast, oc.options)
                                                         : gencart::PatchRom(fast, oc.options);
        const gencart::PatchResult b = plain::PatchRom(slow, oc.options);
        if (!plain::SameResult(a, b) || fast != slow) {
            std::fprintf(stderr, "MISMATCH on %s with %s, %s loop (call %d): swaps %d/%d, new checksum %04X/%04X, bytes %s\n",
                         image.name.c_str(), oc.name, kernel != nullptr ? kernel->name : "chosen", round + 1, a.portSwaps, b.portSwaps, a.newChecksum,
                         b.newChecksum, fast == slow ? "equal" : "differ");
            return false;
        }
    }
    return true;
}

// Each timed call works on the image as the previous call left it (runs share
// one image per size and reference count); a swap is its own inverse and a
// stored checksum is two bytes, so every call does the same work.
void RunEngine(benchmark::State& state, Image* image, gencart::PatchOptions options) {
    std::vector<std::uint8_t>& img = image->bytes;
    for (auto _ : state) {
        gencart::PatchResult r = gencart::PatchRom(img, options);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(img.size()));
}

void RunKernel(benchmark::State& state, Image* image, gencart::internal::ScanKernel kernel) {
    std::vector<std::uint8_t>& img = image->bytes;
    const gencart::PatchOptions options{true, true};
    for (auto _ : state) {
        gencart::PatchResult r = gencart::internal::PatchRomWith(kernel, img, options);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(img.size()));
}

void RunPlain(benchmark::State& state, Image* image, gencart::PatchOptions options) {
    std::vector<std::uint8_t>& img = image->bytes;
    for (auto _ : state) {
        gencart::PatchResult r = plain::PatchRom(img, options);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(img.size()));
}

void RunMemchr(benchmark::State& state, Image* image) {
    const std::vector<std::uint8_t>& img = image->bytes;
    for (auto _ : state) {
        const void* hit = std::memchr(img.data(), kAbsentByte, img.size());
        benchmark::DoNotOptimize(hit);
        if (hit != nullptr) state.SkipWithError("the absent byte occurs in the image");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(img.size()));
}

// The console output as usual, then one table: for each engine run its speed,
// the plain engine's and memchr's on the same image, and the two ratios.
// With repetitions the medians are compared.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            Entry& e = entries_[run.run_name.function_name];
            if (median) {
                e.median = it->second;
                e.haveMedian = true;
            } else {
                e.sum += it->second;
                ++e.count;
            }
        }
    }

    void Finalize() override {
        std::FILE* out = stdout;
        std::fflush(out);
        std::fprintf(out, "\n%-28s %12s %12s %12s %9s %9s\n", "engine run", "engine MB/s", "plain MB/s",
                     "memchr MB/s", "x plain", "% memchr");
        for (const SizeCase& sc : kSizes) {
            const double memchrRate = Rate(std::string("memchr/") + sc.name);
            for (const RefCase& rc : kRefCases) {
                for (const OptionCase& oc : kOptionCases) {
                    const std::string tail = std::string(sc.name) + "/" + rc.name + "/" + oc.name;
                    const double engine = Rate("engine/" + tail);
                    const double slow = Rate("plain/" + tail);
                    if (engine <= 0) continue;
                    std::fprintf(out, "%-28s %12.0f %12.0f %12.0f %9.1f %8.0f%%\n", tail.c_str(), engine / 1e6,
                                 slow / 1e6, memchrRate / 1e6, slow > 0 ? engine / slow : 0.0,
                                 memchrRate > 0 ? 100.0 * engine / memchrRate : 0.0);
                }
            }
        }
        const std::vector<gencart::internal::ScanKernel> kernels = gencart::internal::UsableKernels();
        std::fprintf(out, "\nfull engine by inner loop, MB/s (%% of memchr); PatchRom uses %s\n%-16s", kernels[0].name, "image");
        for (const auto& k : kernels) std::fprintf(out, " %16s", k.name);
        std::fprintf(out, "\n");
        for (const SizeCase& sc : kSizes) {
            const double memchrRate = Rate(std::string("memchr/") + sc.name);
            for (const RefCase& rc : kRefCases) {
                const std::string tail = std::string(sc.name) + "/" + rc.name;
                std::fprintf(out, "%-16s", tail.c_str());
                for (const auto& k : kernels) {
                    const double rate = Rate(std::string("loop-") + k.name + "/" + tail);
                    std::fprintf(out, " %9.0f (%3.0f%%)", rate / 1e6, memchrRate > 0 ? 100.0 * rate / memchrRate : 0.0);
                }
                std::fprintf(out, "\n");
            }
        }
        ConsoleReporter::Finalize();
    }

private:
    struct Entry {
        double sum = 0;
        int count = 0;
        double median = 0;
        bool haveMedian = false;
    };
    double Rate(const std::string& name) const {
        auto it = entries_.find(name);
        if (it == entries_.end()) return 0;
        if (it->second.haveMedian) return it->second.median;
        return it->second.count > 0 ? it->second.sum / it->second.count : 0;
    }
    std::map<std::string, Entry> entries_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    bool allAgree = true;
    for (const SizeCase& sc : kSizes) {
        Image* forMemchr = nullptr;
        for (const RefCase& rc : kRefCases) {
            g_images.push_back(std::make_unique<Image>(Image{std::string(sc.name) + "/" + rc.name, MakeImage(sc.bytes, rc.refs)}));
            Image* image = g_images.back().get();
            if (forMemchr == nullptr) forMemchr = image;
            for (const OptionCase& oc : kOptionCases) {
                allAgree = CheckAgainstPlain(*image, oc, nullptr) && allAgree;
                for (const auto& kernel : gencart::internal::UsableKernels())
                    allAgree = CheckAgainstPlain(*image, oc, &kernel) && allAgree;
            }
        }
        // memchr does not care about references: once per size, first, then
        // each engine run right after the plain run it is compared with.
        benchmark::RegisterBenchmark((std::string("memchr/") + sc.name).c_str(), RunMemchr, forMemchr)
            ->Unit(benchmark::kMillisecond);
        for (std::size_t k = 0; k < std::size(kRefCases); ++k) {
            Image* image = g_images[g_images.size() - std::size(kRefCases) + k].get();
            for (const OptionCase& oc : kOptionCases) {
                const std::string tail = image->name + "/" + oc.name;
                benchmark::RegisterBenchmark(("plain/" + tail).c_str(), RunPlain, image, oc.options)
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(("engine/" + tail).c_str(), RunEngine, image, oc.options)
                    ->Unit(benchmark::kMillisecond);
            }
            for (const auto& kernel : gencart::internal::UsableKernels())
                benchmark::RegisterBenchmark((std::string("loop-") + kernel.name + "/" + image->name).c_str(), RunKernel,
                                             image, kernel)
                    ->Unit(benchmark::kMillisecond);
        }
    }
    if (!allAgree) {
        std::fprintf(stderr, "The engine and the plain engine disagree; nothing timed.\n");
        return 1;
    }
    std::fprintf(stderr, "Engine and plain engine agree on every image and option set.\n");

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
