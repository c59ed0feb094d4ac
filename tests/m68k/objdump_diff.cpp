// Differential check of the 68000 decoder against binutils' disassembler:
// every one of the 65,536 first words, in several runs that differ only in
// the extension words that follow, must agree on validity and length.
//
// Each run is one flat binary of 32-byte slots: the opcode, four extension
// words, then nops. Whatever objdump makes of the extension words when it
// takes an instruction to be shorter than we do, it is back in step once it
// reaches the nops, long before the next slot; the length it saw is the
// address of the next instruction it prints minus the slot's start.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "m68k/decode.h"

namespace {

constexpr unsigned kSlot = 32;
constexpr unsigned kExtWords = 4;
constexpr unsigned kOpcodes = 65536;

struct Seen {
    bool started = false;  // objdump began an instruction at the slot's start
    bool valid = false;
    unsigned length = 0;
    std::string text;
};

struct Run {
    const char* name;
    std::vector<std::uint8_t> image;
};

Run MakeRun(const char* name, int kind, std::uint32_t seed) {
    Run run{name, std::vector<std::uint8_t>(std::size_t{kOpcodes} * kSlot)};
    std::mt19937 random(seed);
    for (unsigned op = 0; op < kOpcodes; ++op) {
        std::uint8_t* slot = &run.image[std::size_t{op} * kSlot];
        slot[0] = static_cast<std::uint8_t>(op >> 8);
        slot[1] = static_cast<std::uint8_t>(op);
        for (unsigned w = 0; w < kExtWords; ++w) {
            std::uint16_t ext = 0;
            switch (kind) {
                case 0: ext = 0x0000; break;
                case 1: ext = 0xFFFF; break;
                // Brief extension words with the bits a 68000 ignores set (scale, full format).
                case 2: ext = static_cast<std::uint16_t>(0x8F80 | ((w * 0x0300) & 0x0700) | w); break;
                case 3: ext = static_cast<std::uint16_t>(0x7000 + 0x1111 * w); break;
                // Random, first with bit 8 clear so that no exception hides a brief extension.
                case 4: ext = static_cast<std::uint16_t>(random() & 0xFEFF); break;
                default: ext = static_cast<std::uint16_t>(random()); break;
            }
            slot[2 + 2 * w] = static_cast<std::uint8_t>(ext >> 8);
            slot[3 + 2 * w] = static_cast<std::uint8_t>(ext);
        }
        for (unsigned at = 2 + 2 * kExtWords; at < kSlot; at += 2) {
            slot[at] = 0x4E;
            slot[at + 1] = 0x71;
        }
    }
    return run;
}

// Runs objdump on the image and reads, for each slot, what it made of the
// instruction at the slot's start.
bool Disassemble(const std::string& objdump, const Run& run, std::vector<Seen>& seen) {
    char path[] = "m68k_diff_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const bool written = write(fd, run.image.data(), run.image.size()) == static_cast<ssize_t>(run.image.size());
    close(fd);
    if (!written) {
        unlink(path);
        return false;
    }
    const std::string command = "'" + objdump + "' -D -z -b binary -m m68k:68000 --no-show-raw-insn " + path;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        unlink(path);
        return false;
    }
    seen.assign(kOpcodes, Seen{});
    char line[512];
    long open = -1;  // slot whose first instruction awaits its end
    while (std::fgets(line, sizeof line, pipe)) {
        char* colon = std::strchr(line, ':');
        if (!colon || colon[1] != '\t') continue;
        char* end = nullptr;
        const unsigned long address = std::strtoul(line, &end, 16);
        if (end != colon) continue;
        if (open >= 0 && seen[open].length == 0) seen[open].length = static_cast<unsigned>(address - open * kSlot);
        open = -1;
        if (address % kSlot == 0 && address / kSlot < kOpcodes) {
            Seen& s = seen[address / kSlot];
            s.started = true;
            s.text = colon + 2;
            while (!s.text.empty() && (s.text.back() == '\n' || s.text.back() == ' ')) s.text.pop_back();
            s.valid = s.text.compare(0, 6, ".short") != 0;
            open = static_cast<long>(address / kSlot);
        }
    }
    const int status = pclose(pipe);
    unlink(path);
    return status == 0;
}

// Where objdump departs from the 68000 manual, decided by the manual. Each
// exception names the cases it covers, given our decode and objdump's.
bool IndexWordHasBit8(const m68k::Instruction& in, const std::uint8_t* bytes) {
    for (unsigned k = 0; k < in.operandCount; ++k) {
        const m68k::Operand& o = in.op[k];
        if ((o.mode == m68k::Mode::AddrIndex || o.mode == m68k::Mode::PcIndex) && (bytes[o.extOffset] & 1)) return true;
    }
    return false;
}

struct Exception {
    const char* reason;
    bool (*covers)(std::uint16_t opcode, const m68k::Instruction& in, const std::uint8_t* bytes, const Seen& s);
    unsigned seen;
};
Exception kExceptions[] = {
    {"an index word with bit 8 set is a 68020 full-format extension to objdump, whatever the CPU; "
     "a 68000 ignores bit 8 and reads a brief extension word",
     [](std::uint16_t, const m68k::Instruction& in, const std::uint8_t* bytes, const Seen& s) {
         return in.valid && s.valid && s.length > in.length && IndexWordHasBit8(in, bytes);
     }, 0},
    {"objdump adds the 68881 and 68851 coprocessors to every CPU; a 68000 takes every line-F "
     "opcode as the line 1111 emulator trap",
     [](std::uint16_t opcode, const m68k::Instruction& in, const std::uint8_t*, const Seen&) {
         return (opcode & 0xF000) == 0xF000 && !in.valid;
     }, 0},
    {"objdump accepts subq.b on an address register; the 68000 manual allows only word and long there",
     [](std::uint16_t opcode, const m68k::Instruction& in, const std::uint8_t*, const Seen&) {
         return (opcode & 0xF1F8) == 0x5108 && !in.valid;
     }, 0},
    {"swbegl (4AFD) is an assembler's switch-table marker, not a 68000 instruction",
     [](std::uint16_t opcode, const m68k::Instruction& in, const std::uint8_t*, const Seen&) {
         return opcode == 0x4AFD && !in.valid;
     }, 0},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s M68K_OBJDUMP\n", argv[0]);
        return 2;
    }
    const std::string objdump = argv[1];
    const struct { const char* name; int kind; } kinds[] = {
        {"zero extension words", 0}, {"all-ones extension words", 1},
        {"brief extensions with ignored bits", 2}, {"mixed brief extensions", 3},
        {"random extension words with bit 8 clear", 4}, {"random extension words", 5},
    };
    unsigned failures = 0, excepted = 0;
    for (const auto& k : kinds) {
        const Run run = MakeRun(k.name, k.kind, static_cast<std::uint32_t>(k.kind));
        std::vector<Seen> seen;
        if (!Disassemble(objdump, run, seen)) {
            std::fprintf(stderr, "could not run %s\n", objdump.c_str());
            return 1;
        }
        unsigned runFailures = 0;
        for (unsigned op = 0; op < kOpcodes; ++op) {
            const std::uint8_t* slot = &run.image[std::size_t{op} * kSlot];
            m68k::Instruction in;
            m68k::Decode(slot, 2 + 2 * kExtWords, op * kSlot, in);
            const Seen& s = seen[op];
            const unsigned ours = in.valid ? in.length : 2;
            if (s.started && s.valid == in.valid && s.length == ours) continue;
            bool covered = false;
            for (Exception& e : kExceptions) {
                if (e.covers(static_cast<std::uint16_t>(op), in, slot, s)) {
                    ++e.seen;
                    covered = true;
                    break;
                }
            }
            if (covered) {
                ++excepted;
                continue;
            }
            if (++runFailures <= 20) {
                std::printf("%s: %04X %02X%02X %02X%02X %02X%02X %02X%02X  ours: %s len %u [%s]  objdump: %s len %u [%s]\n",
                            k.name, op, slot[2], slot[3], slot[4], slot[5], slot[6], slot[7], slot[8], slot[9],
                            in.valid ? "valid" : "invalid", ours, m68k::Disassemble(in).c_str(),
                            !s.started ? "out of step" : s.valid ? "valid" : "invalid", s.length, s.text.c_str());
            }
        }
        std::printf("%s: %u disagreements\n", k.name, runFailures);
        failures += runFailures;
    }
    std::printf("%u disagreements in all; %u cases on the documented exception list:\n", failures, excepted);
    for (const Exception& e : kExceptions) std::printf("  %u: %s\n", e.seen, e.reason);
    return failures == 0 ? 0 : 1;
}
