#include "gencart.h"

#include <cstring>

#include "scan_kernels.h"

// Where the processor allows, the inner loops use SSE2 (part of every x86-64
// processor) and, when the processor reports it at run time, AVX2. Elsewhere
// a portable loop working on 64-bit words does the same job.
#if defined(__x86_64__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2) || \
    (defined(__i386__) && defined(__SSE2__))
#define GENCART_HAVE_SSE2 1
#include <emmintrin.h>
#endif

// AVX2 is built into one set of functions and used when the processor
// reports it at run time. Not with MinGW-w64: its GCC keeps the stack 16-byte
// aligned on Windows and may spill 32-byte registers with aligned moves,
// which crashes.
#if defined(GENCART_HAVE_SSE2) && !defined(__MINGW32__)
#define GENCART_HAVE_AVX2 1
#include <immintrin.h>
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#if defined(__GNUC__) || defined(__clang__)
#define GENCART_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define GENCART_TARGET_AVX2
#endif
#endif

namespace gencart {

namespace {

using internal::PassTotals;
using internal::ScanKernel;

// How the pass keeps its books. The loops read the image once, front to back,
// and add each byte to the sum as it is when read. A rewritten byte was either
// read before it changed (its change must be added to reach the sum after the
// rewrite) or after (its change must be taken off to reach the sum as
// received). All sums are kept modulo 2^32, of which only 2^16 matters.
struct Books {
    std::uint32_t readSum = 0;
    std::uint32_t changesReadBefore = 0;  // weighted changes to bytes already read
    std::uint32_t changesReadAfter = 0;   // weighted changes to bytes read later
    std::int32_t swaps = 0;
};

PassTotals CloseBooks(const Books& books) {
    PassTotals totals;
    totals.sumBefore = static_cast<std::uint16_t>(books.readSum - books.changesReadAfter);
    totals.sumAfter = static_cast<std::uint16_t>(books.readSum + books.changesReadBefore);
    totals.swaps = books.swaps;
    return totals;
}

// A byte's weight in the sum: 256 at an even offset (the high byte of its
// word, since 0x200 is even), 1 at an odd one.
inline std::uint32_t Weight(std::size_t offset) { return offset % 2 == 0 ? 256u : 1u; }

// The reference whose A1 byte is at offset at, if there is one, is rewritten.
// Bytes below readEnd have been added to the books. Needs 1 <= at and
// at + 2 < size.
//
// Rewriting never creates or destroys another match: the fourth byte of a
// reference is neither 00 nor A1 before or after. So the matches are those of
// the image as received, found in any order, and none can start at the three
// offsets after one (they would need A1 at i+1, i+2 or 00 at i+2).
inline void RewriteAt(std::uint8_t* data, std::size_t at, std::size_t readEnd, Books& books) {
    if (data[at - 1] != 0x00 || data[at + 1] != 0x00) return;
    const std::size_t q = at + 2;
    const std::uint8_t old = data[q];
    std::uint8_t partner;
    switch (old) {
        case 0x03: partner = 0x05; break;
        case 0x05: partner = 0x03; break;
        case 0x09: partner = 0x0B; break;
        case 0x0B: partner = 0x09; break;
        default: return;
    }
    data[q] = partner;
    ++books.swaps;
    if (q < kSumStart) return;
    const std::uint32_t change = (static_cast<std::uint32_t>(partner) - old) * Weight(q);
    if (q < readEnd) books.changesReadBefore += change;
    else books.changesReadAfter += change;
}

// A1 bytes of the header, where a match may start but nothing is summed.
// Nothing has been read yet.
void ScanHeader(std::uint8_t* data, std::size_t size, Books& books) {
    const std::size_t end = size - 2 < kSumStart ? size - 2 : kSumStart;
    for (std::size_t at = 1; at < end; ++at)
        if (data[at] == 0xA1) RewriteAt(data, at, 0, books);
}

// From offset from (even, at least kSumStart) to the end, one byte at a time:
// first the matches, then the sum of the bytes as they now stand.
void FinishTail(std::uint8_t* data, std::size_t size, std::size_t from, bool scan, Books& books) {
    if (scan)
        for (std::size_t at = from; at + 2 < size; ++at)
            if (data[at] == 0xA1) RewriteAt(data, at, from, books);
    for (std::size_t i = from; i < size; ++i) books.readSum += data[i] * Weight(i);
}

// ---- Portable: 64-bit words ------------------------------------------------

// A kernel is its block loop; the header, the tail and the books are shared.
using BlockLoop = void (*)(std::uint8_t* data, std::size_t size, std::size_t& at, bool scan, Books& books);

template <BlockLoop Blocks>
PassTotals ScanAndSumWith(std::uint8_t* data, std::size_t size) {
    Books books;
    ScanHeader(data, size, books);
    std::size_t at = kSumStart;
    Blocks(data, size, at, true, books);
    FinishTail(data, size, at, true, books);
    return CloseBooks(books);
}

template <BlockLoop Blocks>
std::uint16_t SumWith(const std::uint8_t* data, std::size_t size) {
    if (size <= kSumStart) return 0;
    Books books;
    std::size_t at = kSumStart;
    std::uint8_t* bytes = const_cast<std::uint8_t*>(data);  // nothing is written without the scan
    Blocks(bytes, size, at, false, books);
    FinishTail(bytes, size, at, false, books);
    return static_cast<std::uint16_t>(books.readSum);
}

std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool IsLittleEndian() {
    const std::uint16_t probe = 1;
    std::uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Nonzero when some byte of v is A1.
inline std::uint64_t HasA1(std::uint64_t v) {
    const std::uint64_t x = v ^ 0xA1A1A1A1A1A1A1A1ull;
    return (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
}

// Each word's two bytes are added in separate 16-bit lanes, which cannot
// overflow within 256 words (256 * 255 < 65536); the lanes are then folded
// into the books. The byte at the lower address lands in the lower half of a
// lane on a little-endian load.
void PortableBlocks(std::uint8_t* data, std::size_t size, std::size_t& at, bool scan, Books& books) {
    constexpr std::uint64_t kLaneMask = 0x00FF00FF00FF00FFull;
    const bool littleEndian = IsLittleEndian();
    auto fold = [](std::uint64_t lanes) {
        return (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
    };
    // When scanning, a match found in a word may reach two bytes past it.
    const std::size_t margin = scan ? 2 : 0;
    while (at + 8 + margin <= size) {
        std::size_t words = (size - margin - at) / 8;
        if (words > 256) words = 256;
        std::uint64_t lowLanes = 0;
        std::uint64_t highLanes = 0;
        for (std::size_t w = 0; w < words; ++w, at += 8) {
            const std::uint64_t v = Load64(data + at);
            lowLanes += v & kLaneMask;
            highLanes += (v >> 8) & kLaneMask;
            if (scan && HasA1(v) != 0)
                for (std::size_t i = 0; i < 8; ++i)
                    if (data[at + i] == 0xA1) RewriteAt(data, at + i, at + 8, books);
        }
        books.readSum += static_cast<std::uint32_t>(fold(littleEndian ? lowLanes : highLanes) * 256 +
                                                    fold(littleEndian ? highLanes : lowLanes));
    }
}


// ---- SSE2: 64 bytes a step --------------------------------------------------
//
// Two running totals per block, both cheap: T, the plain sum of all bytes
// (psadbw), and L, the sum modulo 2^16 of the 16-bit words as the processor
// loads them, low byte first: L = E + 256 * O for E and O the sums of the
// bytes at even and odd offsets. The image sum is 256 * E + O = 257 * T - L.
//
// A candidate is an A1 byte with 00 on both sides; RewriteAt does the rest.

#ifdef GENCART_HAVE_SSE2

inline int LowestBit(std::uint64_t mask) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(mask);
#else
    int n = 0;
    while ((mask & 1) == 0) {
        mask >>= 1;
        ++n;
    }
    return n;
#endif
}

inline __m128i Load128(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// A mispredicted branch at a candidate throws away the loads in flight; asking
// for the data well ahead keeps an image larger than the caches streaming in.
inline void Prefetch(const std::uint8_t* data, std::size_t size, std::size_t at) {
    constexpr std::size_t kAhead = 2048;
    if (size - at > kAhead) _mm_prefetch(reinterpret_cast<const char*>(data + at + kAhead), _MM_HINT_T0);
}

// Image sum, modulo 2^32, from T in two 64-bit lanes and L in eight 16-bit lanes.
std::uint32_t BlockSum128(__m128i total, __m128i words) {
    alignas(16) std::uint64_t t[2];
    alignas(16) std::uint16_t l[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), total);
    _mm_store_si128(reinterpret_cast<__m128i*>(l), words);
    std::uint32_t loaded = 0;
    for (std::uint16_t lane : l) loaded += lane;
    return static_cast<std::uint32_t>((t[0] + t[1]) * 257) - loaded;
}

void Sse2Blocks(std::uint8_t* data, std::size_t size, std::size_t& at, bool scan, Books& books) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a1 = _mm_set1_epi8(static_cast<char>(0xA1));
    __m128i total = zero;
    __m128i words = zero;
    auto add = [&](__m128i v) {
        total = _mm_add_epi64(total, _mm_sad_epu8(v, zero));
        words = _mm_add_epi16(words, v);
    };
    if (scan) {
        auto candidates = [&](const std::uint8_t* p, __m128i v) {
            return _mm_and_si128(_mm_cmpeq_epi8(v, a1), _mm_and_si128(_mm_cmpeq_epi8(Load128(p - 1), zero),
                                                                      _mm_cmpeq_epi8(Load128(p + 1), zero)));
        };
        while (at + 64 + 2 <= size) {
            const std::uint8_t* p = data + at;
            Prefetch(data, size, at);
            const __m128i v0 = Load128(p);
            const __m128i v1 = Load128(p + 16);
            const __m128i v2 = Load128(p + 32);
            const __m128i v3 = Load128(p + 48);
            add(v0);
            add(v1);
            add(v2);
            add(v3);
            const __m128i c0 = candidates(p, v0);
            const __m128i c1 = candidates(p + 16, v1);
            const __m128i c2 = candidates(p + 32, v2);
            const __m128i c3 = candidates(p + 48, v3);
            if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(c0, c1), _mm_or_si128(c2, c3))) != 0) {
                std::uint64_t mask = static_cast<std::uint64_t>(_mm_movemask_epi8(c0) & 0xFFFF) |
                                     static_cast<std::uint64_t>(_mm_movemask_epi8(c1) & 0xFFFF) << 16 |
                                     static_cast<std::uint64_t>(_mm_movemask_epi8(c2) & 0xFFFF) << 32 |
                                     static_cast<std::uint64_t>(_mm_movemask_epi8(c3) & 0xFFFF) << 48;
                for (; mask != 0; mask &= mask - 1) RewriteAt(data, at + LowestBit(mask), at + 64, books);
            }
            at += 64;
        }
    } else {
        while (at + 64 <= size) {
            const std::uint8_t* p = data + at;
            add(Load128(p));
            add(Load128(p + 16));
            add(Load128(p + 32));
            add(Load128(p + 48));
            at += 64;
        }
    }
    books.readSum += BlockSum128(total, words);
}


#endif  // GENCART_HAVE_SSE2

// ---- AVX2: the same, 32 bytes a register ------------------------------------

#ifdef GENCART_HAVE_AVX2

GENCART_TARGET_AVX2 inline __m256i Load256(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

GENCART_TARGET_AVX2 void Avx2Blocks(std::uint8_t* data, std::size_t size, std::size_t& at, bool scan, Books& books) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a1 = _mm256_set1_epi8(static_cast<char>(0xA1));
    __m256i total = zero;
    __m256i words = zero;
    if (scan) {
        while (at + 64 + 2 <= size) {
            const std::uint8_t* p = data + at;
            Prefetch(data, size, at);
            const __m256i v0 = Load256(p);
            const __m256i v1 = Load256(p + 32);
            total = _mm256_add_epi64(total, _mm256_add_epi64(_mm256_sad_epu8(v0, zero), _mm256_sad_epu8(v1, zero)));
            words = _mm256_add_epi16(words, _mm256_add_epi16(v0, v1));
            const __m256i c0 = _mm256_and_si256(
                _mm256_cmpeq_epi8(v0, a1),
                _mm256_and_si256(_mm256_cmpeq_epi8(Load256(p - 1), zero), _mm256_cmpeq_epi8(Load256(p + 1), zero)));
            const __m256i c1 = _mm256_and_si256(
                _mm256_cmpeq_epi8(v1, a1),
                _mm256_and_si256(_mm256_cmpeq_epi8(Load256(p + 31), zero), _mm256_cmpeq_epi8(Load256(p + 33), zero)));
            const __m256i any = _mm256_or_si256(c0, c1);
            if (!_mm256_testz_si256(any, any)) {
                std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(c0)) |
                                     static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(c1))) << 32;
                for (; mask != 0; mask &= mask - 1) RewriteAt(data, at + LowestBit(mask), at + 64, books);
            }
            at += 64;
        }
    } else {
        while (at + 64 <= size) {
            const std::uint8_t* p = data + at;
            const __m256i v0 = Load256(p);
            const __m256i v1 = Load256(p + 32);
            total = _mm256_add_epi64(total, _mm256_add_epi64(_mm256_sad_epu8(v0, zero), _mm256_sad_epu8(v1, zero)));
            words = _mm256_add_epi16(words, _mm256_add_epi16(v0, v1));
            at += 64;
        }
    }
    // Halves folded in 128-bit registers: nothing 32 bytes wide goes to the stack.
    books.readSum += BlockSum128(_mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1)),
                                 _mm_add_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
}


// The processor must have AVX2 and the system must save the 256-bit registers.
#if defined(_MSC_VER) && defined(__clang__)
__attribute__((target("xsave")))  // clang-cl declares _xgetbv for XSAVE code only
#endif
bool ProcessorHasAvx2() {
#if defined(_MSC_VER)
    int regs[4];
    __cpuid(regs, 0);
    if (regs[0] < 7) return false;
    __cpuid(regs, 1);
    const bool osSavesYmm = (regs[2] & (1 << 27)) != 0 && (regs[2] & (1 << 28)) != 0 && (_xgetbv(0) & 6) == 6;
    if (!osSavesYmm) return false;
    __cpuidex(regs, 7, 0);
    return (regs[1] & (1 << 5)) != 0;
#else
    // GCC's and Clang's test includes the system's support for the registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#endif
}

#endif  // GENCART_HAVE_AVX2

const ScanKernel kPortable{"portable", ScanAndSumWith<PortableBlocks>, SumWith<PortableBlocks>};
#ifdef GENCART_HAVE_SSE2
const ScanKernel kSse2{"sse2", ScanAndSumWith<Sse2Blocks>, SumWith<Sse2Blocks>};
#endif
#ifdef GENCART_HAVE_AVX2
const ScanKernel kAvx2{"avx2", ScanAndSumWith<Avx2Blocks>, SumWith<Avx2Blocks>};
#endif

const ScanKernel& BestKernel() {
    // Asked once: the answer cannot change while the program runs.
    static const ScanKernel& best = []() -> const ScanKernel& {
#ifdef GENCART_HAVE_AVX2
        if (ProcessorHasAvx2()) return kAvx2;
#endif
#ifdef GENCART_HAVE_SSE2
        return kSse2;
#else
        return kPortable;
#endif
    }();
    return best;
}

}  // namespace

namespace internal {

std::vector<ScanKernel> UsableKernels() {
    std::vector<ScanKernel> kernels;
    kernels.push_back(BestKernel());
#ifdef GENCART_HAVE_SSE2
    if (BestKernel().scanAndSum != kSse2.scanAndSum) kernels.push_back(kSse2);
    kernels.push_back(kPortable);
#endif
    return kernels;
}

PatchResult PatchRomWith(const ScanKernel& kernel, std::vector<std::uint8_t>& image, const PatchOptions& options) {
    PatchResult result;
    const std::size_t size = image.size();
    std::uint8_t* data = image.data();
    if (!LooksLikeRom(data, size, size)) {
        result.message = kRejectionText;
        return result;
    }
    result.looksLikeRom = true;
    result.oldChecksum = static_cast<std::uint16_t>((data[kChecksumOffset] << 8) | data[kChecksumOffset + 1]);

    // One read of the image gives the rewrite and both sums.
    PassTotals pass;
    if (options.swapPorts) {
        pass = kernel.scanAndSum(data, size);
    } else {
        pass.sumBefore = pass.sumAfter = kernel.sum(data, size);
    }
    result.checksumWasValid = pass.sumBefore == result.oldChecksum;
    result.portSwaps = pass.swaps;
    if (pass.swaps > 0) result.modified = true;

    if (options.fixChecksum) {
        result.newChecksum = pass.sumAfter;
        // Compared with the header as it now stands, not as received: a
        // reference can end inside the checksum field itself, and the scan
        // then has changed the stored value; it must still come out right.
        const std::uint16_t stored =
            static_cast<std::uint16_t>((data[kChecksumOffset] << 8) | data[kChecksumOffset + 1]);
        if (pass.sumAfter != stored) {
            data[kChecksumOffset] = static_cast<std::uint8_t>(pass.sumAfter >> 8);
            data[kChecksumOffset + 1] = static_cast<std::uint8_t>(pass.sumAfter & 0xFF);
            result.checksumFixed = true;
            result.modified = true;
        }
    } else {
        result.newChecksum = result.oldChecksum;
    }

    result.success = true;
    result.message = (options.swapPorts && result.portSwaps == 0) ? kNoReferenceText : kSuccessText;
    return result;
}

}  // namespace internal

bool LooksLikeRom(const std::uint8_t* head, std::size_t headSize, std::size_t totalSize) {
    if (totalSize < kMinRomSize || headSize < kConsoleNameOffset + kConsoleNameSize) return false;
    const std::uint8_t* field = head + kConsoleNameOffset;
    for (std::size_t i = 0; i + 4 <= kConsoleNameSize; ++i) {
        if (field[i] == 'S' && field[i + 1] == 'E' && field[i + 2] == 'G' && field[i + 3] == 'A') return true;
    }
    return false;
}

std::uint16_t ImageSum(const std::uint8_t* data, std::size_t size) { return BestKernel().sum(data, size); }

PatchResult PatchRom(std::vector<std::uint8_t>& image, const PatchOptions& options) {
    return internal::PatchRomWith(BestKernel(), image, options);
}

}  // namespace gencart
