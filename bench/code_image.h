// A synthetic cartridge image with a realistic share of 68000 code, for the
// controller analysis benchmarks: a few thousand routines of common
// instructions (moves, arithmetic, RAM accesses, saved registers, short loops
// and skips, calls to other routines), a vertical blank handler that reads
// both pads through a base register plus two, and data after the code.
// Reproducible from its seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

inline std::vector<std::uint8_t> CodeImage(std::size_t size, double codeShare, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> image(size, 0);
    std::size_t pc = 0;
    auto word = [&](std::uint16_t w) {
        image[pc++] = static_cast<std::uint8_t>(w >> 8);
        image[pc++] = static_cast<std::uint8_t>(w);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) image[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };

    // Vectors: stack, reset at 0x200, every exception to an rte, vblank to its handler.
    put32(0, 0x00FFFE00);
    for (std::size_t v = 2; v < 64; ++v) put32(v * 4, 0x210);
    put32(4, 0x200);
    const char sega[] = "SEGA MEGA DRIVE ";
    for (int i = 0; i < 16; ++i) image[0x100 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sega[i]);

    const std::size_t codeEnd = static_cast<std::size_t>(static_cast<double>(size) * codeShare) & ~std::size_t{1};
    std::vector<std::uint32_t> routines;

    // Vblank handler at 0x220: both pads, base plus two, then rte.
    pc = 0x210;
    word(0x4E73);  // rte
    pc = 0x220;
    const std::uint32_t vblank = 0x220;
    for (std::uint16_t w : {0x48E7, 0xC040, 0x43F9, 0x00A1, 0x0003, 0x1011, 0x13C0, 0x00FF, 0x0000, 0x5449, 0x1011,
                            0x13C0, 0x00FF, 0x0002, 0x4CDF, 0x0203, 0x4E73})
        word(w);
    put32(30 * 4, vblank);

    // Routines, each calling routines made before it.
    pc = 0x300;
    while (pc + 256 < codeEnd) {
        const std::uint32_t start = static_cast<std::uint32_t>(pc);
        word(0x48E7);  // movem.l d0-d1/a0-a1,-(sp)
        word(0xC0C0);
        // Each routine calls the one before it too, so the reset reaches them all.
        if (!routines.empty()) {
            word(0x4EB9);  // jsr abs.l
            word(static_cast<std::uint16_t>(routines.back() >> 16));
            word(static_cast<std::uint16_t>(routines.back()));
        }
        const std::uint32_t statements = 10 + pick(60);
        for (std::uint32_t s = 0; s < statements && pc + 64 < codeEnd; ++s) {
            switch (pick(16)) {
                case 0: word(0x3200); break;                                   // move.w d0,d1
                case 1: word(0xD041); break;                                   // add.w d1,d0
                case 2: word(static_cast<std::uint16_t>(0x7400 | pick(128))); break;  // moveq #n,d2
                case 3: word(0xE548); break;                                   // lsl.w #2,d0
                case 4: word(0x3018); break;                                   // move.w (a0)+,d0
                case 5: word(0x22C0); break;                                   // move.l d0,(a1)+
                case 6: word(0x362A); word(static_cast<std::uint16_t>(pick(64) * 2)); break;  // move.w d(a2),d3
                case 7: word(0x41F9); word(0x00FF); word(static_cast<std::uint16_t>(pick(0x8000) * 2)); break;  // lea $FFxxxx,a0
                case 8: word(0x33C0); word(0x00FF); word(static_cast<std::uint16_t>(pick(0x8000) * 2)); break;  // move.w d0,$FFxxxx
                case 9: word(0x0240); word(0x00FF); break;                     // andi.w #$FF,d0
                case 10: word(0x0C41); word(static_cast<std::uint16_t>(pick(16))); word(0x6602); word(0x4243); break;  // cmpi; bne.s; clr.w d3
                case 11: word(0x7207); word(0x3018); word(0x51C9); word(0xFFFC); break;  // moveq #7,d1; loop: move.w (a0)+,d0; dbf
                case 12:
                case 13:
                    if (!routines.empty()) {
                        const std::uint32_t target = routines[pick(static_cast<std::uint32_t>(routines.size()))];
                        const std::int64_t disp = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(pc + 2);
                        if (disp >= -32768) {
                            word(0x6100);  // bsr.w
                            word(static_cast<std::uint16_t>(disp));
                        } else {
                            word(0x4EB9);  // jsr abs.l
                            word(static_cast<std::uint16_t>(target >> 16));
                            word(static_cast<std::uint16_t>(target));
                        }
                    }
                    break;
                case 14: word(0x4A40); word(0x6704); word(0x4840); word(0x48C0); break;  // tst.w; beq.s; swap; ext.l
                default: word(0x3E80 | static_cast<std::uint16_t>(pick(8))); break;    // move.w dn,(sp)
            }
        }
        word(0x4CDF);  // movem.l (sp)+,d0-d1/a0-a1
        word(0x0303);
        word(0x4E75);  // rts
        routines.push_back(start);
    }
    // Reset: call the last routine (which reaches the others), then loop.
    pc = 0x200;
    word(0x4EB9);
    word(static_cast<std::uint16_t>(routines.back() >> 16));
    word(static_cast<std::uint16_t>(routines.back()));
    word(0x60F8);  // bra.s 0x200
    // Data after the code.
    for (std::size_t i = codeEnd; i < size; ++i) image[i] = static_cast<std::uint8_t>(rng());
    return image;
}

}  // namespace bench
