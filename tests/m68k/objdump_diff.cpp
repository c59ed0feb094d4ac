// Differential check of the 68000 decoder against binutils' disassembler:
// every one of the 65,536 first words, in several runs that differ only in
// the extension words that follow, must agree on validity and length, and
// each valid decode on its mnemonic, condition, size and every operand field
// (our decode is written out in objdump's syntax and compared as text).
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


// Our decode in binutils' MIT syntax, operands only, so that every operand
// field (registers, displacements, index words, addresses, immediates,
// targets, register lists) is checked against objdump's text.
std::string RegName(unsigned r) {
    static const char* const kNames[16] = {"%d0", "%d1", "%d2", "%d3", "%d4", "%d5", "%d6", "%d7",
                                           "%a0", "%a1", "%a2", "%a3", "%a4", "%a5", "%fp", "%sp"};
    return kNames[r & 15];
}

std::string Format(const char* format, long long v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string Index(const m68k::Operand& o, const std::uint8_t* bytes) {
    const unsigned scale = (bytes[o.extOffset] >> 1) & 3;
    return "," + RegName(o.indexReg + (o.indexIsAddr ? 8 : 0)) + (o.indexLong ? ":l" : ":w") +
           (scale ? Format(":%lld", 1 << scale) : "");
}

long long Signed(std::uint32_t v, m68k::Size size) {
    if (size == m68k::Size::Byte) return static_cast<std::int8_t>(v);
    if (size == m68k::Size::Word) return static_cast<std::int16_t>(v);
    return static_cast<std::int32_t>(v);
}

std::string MitOperand(const m68k::Instruction& in, const m68k::Operand& o, const std::uint8_t* bytes) {
    using m68k::Mode;
    const std::string an = RegName(o.reg + 8u);
    switch (o.mode) {
        case Mode::None: return "";
        case Mode::DataReg: return RegName(o.reg);
        case Mode::AddrReg: return an;
        case Mode::AddrInd: return an + "@";
        case Mode::PostInc: return an + "@+";
        case Mode::PreDec: return an + "@-";
        case Mode::AddrDisp: return an + Format("@(%lld)", o.disp);
        // objdump writes d16 in decimal but d8 in 64-bit hex.
        case Mode::AddrIndex: return an + Format("@(%llx", o.disp) + Index(o, bytes) + ")";
        case Mode::AbsShort:
        case Mode::AbsLong: return Format("0x%llx", o.address);
        case Mode::PcDisp: return Format("%%pc@(0x%llx)", o.address);
        case Mode::PcIndex: return Format("%%pc@(0x%llx", o.address) + Index(o, bytes) + ")";
        case Mode::Immediate: {
            // Bit numbers and the status-register forms have their own sizes.
            m68k::Size size = in.size;
            if (o.extSize == 2 && size == m68k::Size::Long) size = m68k::Size::Byte;
            if (in.op[1].mode == Mode::Ccr && in.mnemonic != m68k::Mnemonic::MoveToCcr) size = m68k::Size::Byte;
            if (in.op[1].mode == Mode::Sr || in.mnemonic == m68k::Mnemonic::Stop || in.mnemonic == m68k::Mnemonic::Link)
                size = m68k::Size::Word;
            return Format("#%lld", Signed(o.value, size));
        }
        case Mode::Quick: return Format("#%lld", static_cast<std::int32_t>(o.value));
        case Mode::Sr: return "%sr";
        case Mode::Ccr: return "%ccr";
        case Mode::Usp: return "%usp";
        case Mode::RegList: {
            if (o.value == 0) return "#0";
            std::string out;
            for (unsigned r = 0; r < 16;) {
                if (!(o.value & (1u << r))) {
                    ++r;
                    continue;
                }
                unsigned last = r;
                while (last + 1 < 16 && (o.value & (1u << (last + 1)))) ++last;
                if (!out.empty()) out += "/";
                out += RegName(r);
                if (last > r) out += "-" + RegName(last);
                r = last + 1;
            }
            return out;
        }
        case Mode::Branch: return Format("0x%llx", o.address);
    }
    return "";
}

std::string MitOperands(const m68k::Instruction& in, const std::uint8_t* bytes) {
    std::string out;
    for (unsigned k = 0; k < in.operandCount; ++k) {
        if (k) out += ",";
        out += MitOperand(in, in.op[k], bytes);
    }
    return out;
}

// objdump's mnemonic is ours, with the condition written out, plus at most
// a size letter.
bool SameMnemonic(const m68k::Instruction& in, const std::string& theirs) {
    static const char* const kConditions[16] = {"t", "f", "hi", "ls", "cc", "cs", "ne", "eq",
                                                "vc", "vs", "pl", "mi", "ge", "lt", "gt", "le"};
    std::string stem = m68k::MnemonicName(in.mnemonic);
    if (in.mnemonic == m68k::Mnemonic::Bcc) stem = std::string("b") + kConditions[in.condition];
    if (in.mnemonic == m68k::Mnemonic::DBcc) stem = std::string("db") + kConditions[in.condition];
    if (in.mnemonic == m68k::Mnemonic::Scc) stem = std::string("s") + kConditions[in.condition];
    if (theirs.compare(0, stem.size(), stem) != 0) return false;
    const std::string rest = theirs.substr(stem.size());
    if (rest.empty()) return true;
    if (rest.size() != 1) return false;
    if (in.op[0].mode == m68k::Mode::Branch) return rest == (in.op[0].extSize == 1 ? "s" : "w");
    const char letter = in.size == m68k::Size::Byte ? 'b' : in.size == m68k::Size::Word ? 'w' : 'l';
    return rest[0] == letter;
}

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
        unsigned runFailures = 0, textFailures = 0;
        for (unsigned op = 0; op < kOpcodes; ++op) {
            const std::uint8_t* slot = &run.image[std::size_t{op} * kSlot];
            m68k::Instruction in;
            m68k::Decode(slot, 2 + 2 * kExtWords, op * kSlot, in);
            const Seen& s = seen[op];
            const unsigned ours = in.valid ? in.length : 2;
            if (s.started && s.valid == in.valid && s.length == ours) {
                if (!in.valid || IndexWordHasBit8(in, slot)) continue;
                const std::size_t space = s.text.find(' ');
                const std::string mnemonic = s.text.substr(0, space);
                const std::string operands = space == std::string::npos ? "" : s.text.substr(space + 1);
                const std::string mine = MitOperands(in, slot);
                if (SameMnemonic(in, mnemonic) && operands == mine) continue;
                if (++textFailures <= 20) {
                    std::printf("%s: %04X %02X%02X %02X%02X %02X%02X %02X%02X  ours: %s [%s]  objdump: [%s]\n", k.name,
                                op, slot[2], slot[3], slot[4], slot[5], slot[6], slot[7], slot[8], slot[9],
                                m68k::Disassemble(in).c_str(), mine.c_str(), s.text.c_str());
                }
                continue;
            }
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
        std::printf("%s: %u disagreements on validity or length, %u on mnemonic or operands\n", k.name,
                    runFailures, textFailures);
        failures += runFailures + textFailures;
    }
    std::printf("%u disagreements in all; %u cases on the documented exception list:\n", failures, excepted);
    for (const Exception& e : kExceptions) std::printf("  %u: %s\n", e.seen, e.reason);
    return failures == 0 ? 0 : 1;
}
