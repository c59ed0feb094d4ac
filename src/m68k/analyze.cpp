#include "m68k/analyze.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <deque>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "m68k/decode.h"

namespace m68k {

namespace {

inline int OnesIn16(std::uint32_t bits) {
    int n = 0;
    for (bits &= 0xFFFF; bits != 0; bits &= bits - 1) ++n;
    return n;
}

// The lowest set bit, with the compiler's built-in where there is one, a
// plain loop elsewhere (MSVC), since this builds as C++17.
inline int LowestSetBit(std::uint32_t bits) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctz(bits);
#else
    int n = 0;
    while ((bits & 1u) == 0) {
        bits >>= 1;
        ++n;
    }
    return n;
#endif
}

}  // namespace

std::uint32_t SwappedAddress(std::uint32_t address) {
    switch (address) {
        case kPort1Data: return kPort2Data;
        case kPort2Data: return kPort1Data;
        case kPort1Ctrl: return kPort2Ctrl;
        case kPort2Ctrl: return kPort1Ctrl;
        default: return address;
    }
}

bool IsIoAddress(std::uint32_t address) { return (address & 0xFFFFE0u) == 0xA10000u; }

std::string IoRegisterName(std::uint32_t address) {
    if (!IsIoAddress(address)) return std::string();
    switch (address & 0x1Fu) {
        case 0x01: return "version";
        case 0x03: return "port 1 data";
        case 0x05: return "port 2 data";
        case 0x07: return "expansion data";
        case 0x09: return "port 1 control";
        case 0x0B: return "port 2 control";
        case 0x0D: return "expansion control";
        case 0x0F: case 0x11: case 0x13: return "port 1 serial";
        case 0x15: case 0x17: case 0x19: return "port 2 serial";
        case 0x1B: case 0x1D: case 0x1F: return "expansion serial";
        default: {
            static const char kDigits[] = "0123456789ABCDEF";
            std::string text = "I/O byte $A100";
            text += kDigits[(address >> 4) & 1];
            text += kDigits[address & 0xF];
            return text;
        }
    }
}

namespace {

// Flags kept per byte of the image.
constexpr std::uint8_t kStart = 1;     // an instruction starts here
constexpr std::uint8_t kCovered = 2;   // part of a reached instruction
constexpr std::uint8_t kLeader = 4;    // control can arrive here other than by falling through
constexpr std::uint8_t kConflict = 8;  // instructions overlap here
constexpr std::uint8_t kSeen = 16;     // walked in the routine being walked

// Work limits that keep a hostile image from taking unbounded time: each
// counts decoded instructions.
constexpr std::size_t kDecodeBudgetPerByte = 64;
constexpr std::size_t kMinDecodeBudget = 1u << 20;
constexpr std::size_t kMinWalkBudget = 1u << 16;
constexpr int kMaxRounds = 8;
constexpr std::size_t kMaxRoutineWalk = 1u << 16;  // instructions walked to see how a routine returns

// A switch's variable whose address is not known.
constexpr std::uint32_t kUnknownVariable = 0xFFFFFFFFu;

// Four bytes the swap counts and changes: a port address as a 32-bit literal.
bool IsPortLiteral(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    return b0 == 0 && b1 == 0xA1 && b2 == 0 && IsPadPort(0xA10000u | b3);
}

// An offset from a port constant plus an index that the swap leaves right as
// it is, seen from the image (from -> to) and from its swapped twin.
bool IdxOffsetKept(std::uint32_t from, std::uint32_t to, std::uint32_t altFrom, std::uint32_t altTo) {
    if (!IsPadPort(from) && !IsPadPort(to) && !IsPadPort(altFrom) && !IsPadPort(altTo)) return true;
    return SwappedAddress(to) - SwappedAddress(from) == to - from &&
           SwappedAddress(altTo) - SwappedAddress(altFrom) == altTo - altFrom;
}

// What is known of a register: nothing, one of a few constants, or a
// constant plus or minus an unknown index. `alt` is the same value in the
// image after the swap alone (its 32-bit port literals exchanged, nothing
// else changed). A register that paths reach with different constants holds
// the set of them (a routine called with either pad's base), up to kMaxSet;
// past that, or where a value is lost, it is unknown, and `io` remembers
// that it may hold an I/O address (an access through it cannot be told).
enum class Kind : std::uint8_t { Top, Const, Idx };

constexpr int kMaxSet = 4;

struct Value {
    Kind kind = Kind::Top;
    bool io = false;       // Top: may hold an I/O address
    std::int8_t sign = 0;  // Idx
    std::uint8_t n = 0;    // Const: constants held (1..kMaxSet), in order; Idx: 1
    std::uint32_t v = 0;   // the first (or only) constant
    std::uint32_t alt = 0;
    std::array<std::uint32_t, kMaxSet - 1> moreV{};  // the others
    std::array<std::uint32_t, kMaxSet - 1> moreAlt{};
    std::uint32_t siteC = 0;  // Idx: the constant where the index came in
    std::uint32_t siteAltC = 0;

    std::uint32_t V(int i) const { return i == 0 ? v : moreV[static_cast<std::size_t>(i - 1)]; }
    std::uint32_t Alt(int i) const { return i == 0 ? alt : moreAlt[static_cast<std::size_t>(i - 1)]; }
    void Set(int i, std::uint32_t a, std::uint32_t b) {
        if (i == 0) {
            v = a;
            alt = b;
        } else {
            moreV[static_cast<std::size_t>(i - 1)] = a;
            moreAlt[static_cast<std::size_t>(i - 1)] = b;
        }
    }
    // May it be an I/O address, now or after the swap?
    bool IoIsh() const {
        if (kind == Kind::Top) return io;
        for (int i = 0; i < n; ++i)
            if (IsIoAddress(V(i) & 0xFFFFFF) || IsIoAddress(Alt(i) & 0xFFFFFF)) return true;
        return false;
    }
    bool operator==(const Value& o) const {
        if (kind != o.kind) return false;
        if (kind == Kind::Top) return io == o.io;
        if (n != o.n || sign != o.sign || siteC != o.siteC || siteAltC != o.siteAltC) return false;
        for (int i = 0; i < n; ++i)
            if (V(i) != o.V(i) || Alt(i) != o.Alt(i)) return false;
        return true;
    }
    bool operator!=(const Value& o) const { return !(*this == o); }
};

Value Top(bool io = false) {
    Value x;
    x.io = io;
    return x;
}
Value Const(std::uint32_t v, std::uint32_t alt) {
    Value x;
    x.kind = Kind::Const;
    x.n = 1;
    x.v = v;
    x.alt = alt;
    return x;
}
// A 32-bit literal of the instruction: the swap exchanges it when it is one
// of the four port addresses.
Value Literal(std::uint32_t v) { return Const(v, SwappedAddress(v)); }
// The constant `c` with an unknown index added (sign 1) or subtracted (-1)
// here: the constant is kept as the site where the index came in.
Value Indexed(const Value& c, std::int8_t sign) {
    if (c.kind != Kind::Const || c.n != 1 || !c.IoIsh()) return Top(c.IoIsh());
    Value x = c;
    x.kind = Kind::Idx;
    x.sign = sign;
    x.siteC = c.v;
    x.siteAltC = c.alt;
    return x;
}
// Every constant held, changed by f(v, alt) -> (v, alt).
template <typename F>
Value Map(const Value& x, F f) {
    if (x.kind == Kind::Top) return x;
    Value y = x;
    for (int i = 0; i < x.n; ++i) {
        const auto [a, b] = f(x.V(i), x.Alt(i));
        y.Set(i, a, b);
    }
    if (y.n > 1) {
        // keep the set in order, so that equal sets compare equal
        for (int i = 1; i < y.n; ++i) {
            for (int j = i; j > 0 && std::make_pair(y.V(j), y.Alt(j)) < std::make_pair(y.V(j - 1), y.Alt(j - 1)); --j) {
                const std::uint32_t a = y.V(j), b = y.Alt(j);
                y.Set(j, y.V(j - 1), y.Alt(j - 1));
                y.Set(j - 1, a, b);
            }
        }
    }
    return y;
}
Value Plus(const Value& x, std::int32_t k) {
    const std::uint32_t d = static_cast<std::uint32_t>(k);
    return Map(x, [d](std::uint32_t a, std::uint32_t b) { return std::make_pair(a + d, b + d); });
}

// A value worth keeping in a set or on the stack: an I/O address, or an
// address in the image's code range (a routine called through a register).
// Other constants that differ where paths meet are forgotten, as they do not
// bear on the ports; this keeps the work and memory of large images small.
bool Worth(const Value& x, std::size_t size) {
    if (x.IoIsh()) return true;
    if (x.kind != Kind::Const) return false;
    for (int i = 0; i < x.n; ++i) {
        const std::uint32_t a = x.V(i) & 0xFFFFFF;
        if (a < 0x200 || a >= size || (a & 1) != 0 || x.V(i) != x.Alt(i)) return false;
    }
    return true;
}

// What a register holds where paths meet.
Value Join(const Value& a, const Value& b, std::size_t size) {
    if (a == b) return a;
    const bool io = a.IoIsh() || b.IoIsh();
    if (a.kind != Kind::Const || b.kind != Kind::Const || !Worth(a, size) || !Worth(b, size)) return Top(io);
    std::array<std::pair<std::uint32_t, std::uint32_t>, 2 * kMaxSet> items;
    int n = 0;
    for (int i = 0; i < a.n; ++i) items[static_cast<std::size_t>(n++)] = {a.V(i), a.Alt(i)};
    for (int i = 0; i < b.n; ++i) items[static_cast<std::size_t>(n++)] = {b.V(i), b.Alt(i)};
    std::sort(items.begin(), items.begin() + n);
    n = static_cast<int>(std::unique(items.begin(), items.begin() + n) - items.begin());
    if (n > kMaxSet) return Top(io);
    Value x;
    x.kind = Kind::Const;
    x.n = static_cast<std::uint8_t>(n);
    for (int i = 0; i < n; ++i) x.Set(i, items[static_cast<std::size_t>(i)].first, items[static_cast<std::size_t>(i)].second);
    return x;
}

// D0-D7, A0-A7, then the long words last pushed on the stack (the top
// first): a register saved with movem or move.l -(sp) and restored keeps
// its value.
constexpr int kRegs = 16;
constexpr int kStackSlots = 4;
constexpr int kSlots = kRegs + kStackSlots;
using State = std::array<Value, kSlots>;

// The State slot of a register operand.
int Slot(const Operand& op) { return (op.mode == Mode::AddrReg ? 8 : 0) + op.reg; }

bool MergeInto(State& into, const State& from, std::size_t size) {
    bool changed = false;
    for (int r = 0; r < kSlots; ++r) {
        const Value j = Join(into[r], from[r], size);
        if (j != into[r]) {
            into[r] = j;
            changed = true;
        }
    }
    return changed;
}

std::int32_t SignExtend16(std::uint32_t v) { return static_cast<std::int16_t>(v & 0xFFFF); }

struct Function {
    std::uint16_t writes = 0;
    bool clobbersAll = false;
    bool unknownExit = false;
    bool plain = true;  // comes back to the instruction after the call with the stack as it was
    std::vector<std::uint32_t> callees;
    std::vector<std::uint32_t> returns;
    std::uint16_t clobbers = 0;  // after the fixpoint over callees
};

// A block's entry state keeps only its known registers, in a shared pool:
// merging only ever forgets, so a block's values shrink in place.
struct Block {
    std::uint32_t address = 0;
    std::uint32_t pool = 0;   // first of its known values in the pool
    std::uint32_t known : 20; // which slots are known, in slot order in the pool
    std::uint32_t reached : 1;
    std::uint32_t queued : 1;
    std::uint32_t io = 0;     // which unknown slots may hold an I/O address
    Block() : known(0), reached(0), queued(0) {}
};

// The flag bytes live in pages made only where code is reached: an image is
// mostly data, and a large one must not cost memory in its own size. The
// pages are kept from one image to the next, so that a batch clears memory it
// already has instead of asking the system for fresh pages per ROM.
constexpr std::size_t kFlagPageBits = 12;
constexpr std::size_t kFlagPageSize = std::size_t{1} << kFlagPageBits;
// What the analysis may hold at once (flag pages and blocks together): past
// it the analysis stops and its report says it could not tell.
constexpr std::size_t kMemoryBudget = std::size_t{10} << 20;

std::vector<std::unique_ptr<std::uint8_t[]>>& SparePages() {
    thread_local std::vector<std::unique_ptr<std::uint8_t[]>> spare;
    return spare;
}

class Analyzer {
public:
    Analyzer(const std::uint8_t* image, std::size_t size) : image_(image), size_(size) {
        budget_ = std::max(kMinDecodeBudget, size * kDecodeBudgetPerByte);
        pageOf_.assign((size >> kFlagPageBits) + 1, nullptr);
    }
    ~Analyzer() {
        auto& spare = SparePages();
        for (auto& page : pages_) {
            if (spare.size() >= kMemoryBudget / kFlagPageSize) break;
            spare.push_back(std::move(page));
        }
    }
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    Analysis Run();

    // What deciding on rewrites in code followed only in part needs beyond
    // the report (see Analyze).
    struct Partial {
        bool lost = false;         // the swap alone loses a player, in a switch's cases or anywhere
        bool hardDoubt = false;    // a doubt other than those below (a port address kept in memory, say)
        std::vector<std::uint32_t> through;   // accesses through a register that may hold a port address
        bool throughRead = false;             // one of them a read
        std::vector<std::uint32_t> escapes;   // jumps and calls not followed with a port address in a register or saved on the stack
        std::vector<std::uint32_t> literals;  // where reached instructions hold an I/O address as a 32-bit operand
        std::vector<Rewrite> candidates;      // the rewrites needed, all of them possible and safe
        std::vector<std::uint32_t> entries;   // routines called, vector targets and a switch's cases, in order
        bool anySwitch = false;               // a switch on a variable was followed
        std::vector<std::vector<std::uint32_t>> cases;  // then what each of its cases reaches, in order
        std::vector<std::uint32_t> caseSwitch;          // the switch of each case
        std::unordered_map<std::uint32_t, std::uint32_t> variable;  // each switch's variable
        std::vector<std::uint32_t> outside;   // then the instructions reached without taking its cases, in order
    };
    Partial partial_;
    // Set before Run where only one site's value is an I/O address: then a
    // routine that calls what is not followed may hand it back all the same.
    bool wary_ = false;

private:
    bool Fetch(std::uint32_t address, Instruction& in) {
        if (address >= size_ || (address & 1) != 0) return false;
        if (budget_ == 0 || exceeded_) {
            exceeded_ = true;
            return false;
        }
        --budget_;
        if ((budget_ & 1023) == 0 && OverBudget()) return false;
        return Decode(image_ + address, size_ - address, address, in);
    }
    bool InImage(std::uint32_t address) const { return address < size_ && (address & 1) == 0; }
    // In the final pass: an I/O address written in the instruction, and a
    // port address carried into a jump or call not followed.
    void NotePartial(const State& s, const Instruction& in) {
        for (int i = 0; i < in.operandCount && i < 2; ++i) {
            const Operand& op = in.op[i];
            if ((op.mode == Mode::Immediate || op.mode == Mode::AbsLong) && op.extSize == 4 &&
                IsIoAddress(op.mode == Mode::Immediate ? op.value & 0xFFFFFF : op.address & 0xFFFFFF))
                partial_.literals.push_back(in.address + op.extOffset);
        }
        const Flow flow = FlowOf(in);
        if (flow != Flow::Call && flow != Flow::Jump) return;
        std::vector<std::uint32_t> targets;
        const bool all = TargetsOf(in.address, in, targets);
        if (all && !targets.empty() && unknownAt_.count(in.address) == 0) return;
        for (int k = 0; k < kSlots; ++k)
            if (k != 15 && s[k].IoIsh()) {
                partial_.escapes.push_back(in.address);
                return;
            }
    }
    std::uint8_t Flags(std::uint32_t address) const {
        const std::uint8_t* page = pageOf_[address >> kFlagPageBits];
        return page == nullptr ? 0 : page[address & (kFlagPageSize - 1)];
    }
    // False, setting nothing, when a new page would pass the memory budget.
    bool SetFlags(std::uint32_t address, std::uint8_t bits) {
        std::uint8_t*& page = pageOf_[address >> kFlagPageBits];
        if (page == nullptr) {
            if (!Spend(kFlagPageSize)) return false;
            auto& spare = SparePages();
            if (!spare.empty()) {
                pages_.push_back(std::move(spare.back()));
                spare.pop_back();
                std::fill(pages_.back().get(), pages_.back().get() + kFlagPageSize, std::uint8_t{0});
            } else {
                pages_.emplace_back(new std::uint8_t[kFlagPageSize]());
            }
            page = pages_.back().get();
        }
        page[address & (kFlagPageSize - 1)] |= bits;
        return true;
    }
    void ClearFlags(std::uint32_t address, std::uint8_t bits) {
        std::uint8_t* page = pageOf_[address >> kFlagPageBits];
        if (page != nullptr) page[address & (kFlagPageSize - 1)] &= static_cast<std::uint8_t>(~bits);
    }
    // What the tables grown along the way hold, with the flag pages; the
    // analysis stops once it passes the budget.
    bool OverBudget() {
        const std::size_t tables = leaders_.capacity() * 4 + blocks_.capacity() * sizeof(Block) +
                                   pool_.capacity() * sizeof(Value) + queue_.size() * 4 +
                                   (callTargets_.size() + unknownSites_.size() + resolved_.size()) * 32 +
                                   functions_.size() * 96 + accesses_.capacity() * sizeof(PortAccess) +
                                   exits_.size() * (sizeof(State) + 32) + callerLinks_ * 8;
        if (held_ + tables <= kMemoryBudget) return false;
        exceeded_ = true;
        outOfMemory_ = true;
        return true;
    }
    // Counts memory the analysis is about to hold; false (and the analysis
    // stops) past the budget.
    bool Spend(std::size_t bytes) {
        if (held_ + bytes > kMemoryBudget) {
            exceeded_ = true;
            outOfMemory_ = true;
            return false;
        }
        held_ += bytes;
        return true;
    }
    // Where a jump, call or trap goes: the instruction's own target, a trap's
    // vector, or what tracking found for a jump through a register (or a
    // table). False when not every target is known.
    bool TargetsOf(std::uint32_t pc, const Instruction& in, std::vector<std::uint32_t>& out) const {
        out.clear();
        if (in.mnemonic == Mnemonic::Trap) {
            const std::size_t vector = (32 + (in.op[0].value & 15)) * 4;
            if (vector + 4 > size_) return false;
            const std::uint32_t handler = ((std::uint32_t{image_[vector]} << 24) | (std::uint32_t{image_[vector + 1]} << 16) |
                                           (std::uint32_t{image_[vector + 2]} << 8) | image_[vector + 3]) & 0xFFFFFF;
            if (!InImage(handler)) return false;
            out.push_back(handler);
            return true;
        }
        if (in.targetKnown) {
            out.push_back(in.target & 0xFFFFFF);
            return true;
        }
        const auto r = resolved_.find(pc);
        if (r == resolved_.end()) return false;
        out = r->second;
        return unknownAt_.count(pc) == 0;
    }
    // A trap goes to its vector's routine and comes back like a call.
    static Flow FlowOf(const Instruction& in) { return in.mnemonic == Mnemonic::Trap ? Flow::Call : in.flow; }

    void MarkLeader(std::uint32_t address, std::vector<std::uint32_t>& work) {
        if (!InImage(address)) return;
        if ((Flags(address) & kLeader) == 0) {
            SetFlags(address, kLeader);
            leaders_.push_back(address);
            work.push_back(address);
        }
    }

    void Discover(std::vector<std::uint32_t> work);
    bool ReturnsPlainly(std::uint32_t entry);
    bool DeadFrom(std::uint32_t from, unsigned reg);
    std::unordered_set<std::uint32_t> ReachedOutsideSwitches();
    std::unordered_set<std::uint32_t> ReachedFrom(std::vector<std::uint32_t> work);
    bool InstructionBefore(std::uint32_t end, Instruction& out) const;
    void ReadJumpTable(std::uint32_t pc, const Instruction& in);
    void ResolveThrough(std::uint32_t pc, const Value& where);
    void WalkFunctions();
    void Propagate();
    void Transfer(State& s, const Instruction& in, bool record);
    Value EffectiveAddress(const State& s, const Operand& op, Size size) const;
    Value SourceValue(const State& s, const Operand& op, Size size) const;
    void Record(const State& s, const Instruction& in);
    void RecordOne(const State& s, const Instruction& in);
    // `soft`: a doubt that rewrites in the rest of the code may live with (see Analyze).
    void Doubt(std::uint32_t address, const std::string& why, bool soft = false) {
        doubts_.push_back({address, why});
        if (!soft) partial_.hardDoubt = true;
    }
    void RecordAccess(const State& s, const Instruction& in, const Operand& op);
    void Step(const Instruction& in, const Value& before, std::int32_t k, const Value& after);
    void IndexSite(const Instruction& in, const State& s);
    void NeedRewrite(const Instruction& in, std::uint8_t offset, const std::vector<std::uint8_t>& bytes,
                     std::uint8_t length, const std::string& text, bool alt);
    void NeedPairRewrite(const Instruction& prev, const std::string& what, const std::vector<std::uint8_t>& bytes,
                         unsigned firstLength);
    void NeedTripleRewrite(const Instruction& first, const std::string& what, const std::vector<std::uint8_t>& bytes,
                           std::array<unsigned, 3> lengths);
    void Cannot(std::uint32_t address, const std::string& why) { unsure_.push_back({address, why}); }
    void Finish(Analysis& out);
    m68k::PlainVerdict Judge(bool& strictlyLost) const;
    bool SwapKeepsCode() const;

    void FlowTo(std::uint32_t to, const State& s) {
        if (!InImage(to) || (Flags(to) & kStart) == 0) return;
        // One block per leader that starts an instruction, in address order.
        if ((Flags(to) & kLeader) == 0) return;
        const auto at = std::lower_bound(blocks_.begin(), blocks_.end(), to,
                                         [](const Block& b, std::uint32_t a) { return b.address < a; });
        if (at == blocks_.end() || at->address != to) return;
        const std::uint32_t index = static_cast<std::uint32_t>(at - blocks_.begin());
        Block& b = blocks_[index];
        bool changed;
        if (!b.reached) {
            b.reached = true;
            b.pool = static_cast<std::uint32_t>(pool_.size());
            for (int r = 0; r < kSlots; ++r) {
                // Only values that bear on the ports or on calls are carried
                // from block to block: most constants of a game do not.
                if (s[r].kind == Kind::Top || !Worth(s[r], size_)) {
                    if (s[r].IoIsh()) b.io |= 1u << r;
                    continue;
                }
                b.known = b.known | (1u << r);
                pool_.push_back(s[r]);
            }
            changed = true;
        } else {
            // Joining only ever forgets a value or grows a set in its place,
            // so a block's values stay where they are in the pool.
            changed = false;
            std::uint32_t read = b.pool;
            std::uint32_t write = b.pool;
            std::uint32_t kept = 0;
            for (int r = 0; r < kSlots; ++r) {
                const bool known = ((b.known >> r) & 1) != 0;
                const Value was = known ? pool_[read++] : Top(((b.io >> r) & 1) != 0);
                const Value j = Join(was, s[r], size_);
                if (j == was) {
                    if (known) {
                        pool_[write++] = was;
                        kept |= 1u << r;
                    }
                    continue;
                }
                changed = true;
                if (j.kind != Kind::Top) {
                    pool_[write++] = j;
                    kept |= 1u << r;
                } else {
                    if (j.io) b.io |= 1u << r;
                    // Paths meet with different I/O addresses in a register (a loop stepping it)
                    if (known && s[r].kind != Kind::Top && was.IoIsh() && r < kRegs) lostTrack_.insert(to);
                }
            }
            b.known = kept;
        }
        if (changed) Requeue(index);
    }
    void Requeue(std::uint32_t index) {
        if (!blocks_[index].queued) {
            blocks_[index].queued = true;
            queue_.push_back(index);
        }
    }

    const std::uint8_t* image_;
    std::size_t size_;
    std::vector<std::uint8_t*> pageOf_;                   // per page of the image, its flags or none
    std::vector<std::unique_ptr<std::uint8_t[]>> pages_;  // the pages made
    std::size_t held_ = 0;                                // bytes counted against the budget
    bool outOfMemory_ = false;
    std::size_t reachedBytes_ = 0;         // bytes with kCovered
    std::size_t reachedInstructions_ = 0;  // bytes with kStart
    std::size_t budget_ = 0;
    bool exceeded_ = false;

    std::vector<std::uint32_t> roots_;
    std::unordered_set<std::uint32_t> callTargets_;
    std::unordered_set<std::uint32_t> unknownSites_;     // jumps/calls whose target the code alone does not fix
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> resolved_;  // such a site -> the targets tracking found
    std::unordered_set<std::uint32_t> unknownAt_;  // such sites also reached with their register unknown
    // The same in the round before: a site reached with its register unknown
    // only while another site was not yet followed is known again once it is.
    std::unordered_set<std::uint32_t> unknownBefore_;
    // Tables indexed by a variable (a C switch on a device type or a game
    // state): which of their cases run depends on what it holds then.
    std::set<std::uint32_t> switchSites_;
    // Such a switch's variable: its address, or kUnknownVariable.
    std::unordered_map<std::uint32_t, std::uint32_t> switchVariable_;
    std::unordered_map<std::uint32_t, std::set<std::uint32_t>> callSites_;  // routine -> the calls known to reach it
    std::set<std::uint32_t> pendingCalls_;         // calls whose routines do not come back the plain way
    std::unordered_map<std::uint32_t, bool> plain_;  // routine -> comes back the plain way
    std::unordered_set<std::uint32_t> movesStack_;   // such routines that come back on a stack of their own
    std::unordered_map<std::uint32_t, Function> functions_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> returnOwners_;

    std::vector<Block> blocks_;
    // One bit per word that starts a block, and per 64 words the blocks before them.
    std::vector<std::uint32_t> leaders_;  // every address with kLeader, in the order marked
    std::vector<Value> pool_;
    std::set<std::uint32_t> lostTrack_;
    State EntryState(const Block& b) const {
        State s;
        std::uint32_t at = b.pool;
        for (int r = 0; r < kSlots; ++r) {
            if ((b.known >> r) & 1) s[r] = pool_[at++];
            else if ((b.io >> r) & 1) s[r] = Top(true);
        }
        return s;
    }

    std::deque<std::uint32_t> queue_;
    std::size_t callerLinks_ = 0;    // entries of callers_, for the budget
    std::vector<Value> savedStack_;  // the stack slots before a call, while it is followed
    std::unordered_map<std::uint32_t, std::pair<bool, State>> exits_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> callers_;
    bool newRoots_ = false;

    // Findings of the final pass.
    std::vector<PortAccess> accesses_;
    std::vector<Rewrite> rewrites_;
    std::vector<Rewrite> altRewrites_;
    std::vector<Unsure> unsure_;
    std::vector<Unsure> doubts_;  // why what the swap does cannot be told
    // Per world (the image, its swapped twin): instructions some value needs
    // left as they are, which no rewrite may then change.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keeps_[2];
};

void Analyzer::Discover(std::vector<std::uint32_t> work) {
    Instruction in;
    std::vector<std::uint32_t> targets;
    while (!work.empty()) {
        std::uint32_t pc = work.back();
        work.pop_back();
        while (InImage(pc)) {
            if ((Flags(pc) & kStart) != 0) break;  // decoded before
            if (!Fetch(pc, in)) break;
            if (!SetFlags(pc, kStart)) break;
            ++reachedInstructions_;
            for (std::uint32_t i = 0; i < in.length && pc + i < size_; ++i) {
                if ((Flags(pc + i) & kCovered) != 0 && (i != 0 || (Flags(pc + i) & kStart) == 0))
                    SetFlags(pc + i, kConflict);
                if (i != 0 && (Flags(pc + i) & kStart) != 0) SetFlags(pc + i, kConflict);
                if ((Flags(pc + i) & kCovered) == 0) ++reachedBytes_;
                SetFlags(pc + i, kCovered);
            }
            const std::uint32_t next = pc + in.length;
            if (!in.targetKnown && (in.flow == Flow::Call || in.flow == Flow::Jump) && resolved_.count(pc) == 0)
                ReadJumpTable(pc, in);
            const bool all = TargetsOf(pc, in, targets);
            switch (FlowOf(in)) {
                case Flow::Next: pc = next; continue;
                case Flow::Branch:
                case Flow::Jump:
                    for (std::uint32_t t : targets) MarkLeader(t, work);
                    if (!all || targets.empty()) unknownSites_.insert(pc);
                    break;
                case Flow::CondBranch:
                    for (std::uint32_t t : targets) MarkLeader(t, work);
                    MarkLeader(next, work);
                    break;
                case Flow::Call:
                    for (std::uint32_t t : targets) {
                        if (!InImage(t)) continue;
                        MarkLeader(t, work);
                        callTargets_.insert(t);
                        callSites_[t].insert(pc);
                    }
                    if (!all || targets.empty()) {
                        // Where the call goes is not known: what follows is
                        // taken as code, as it is after nearly every call.
                        unknownSites_.insert(pc);
                        MarkLeader(next, work);
                    } else {
                        // Code after the call only where the routine comes
                        // back to it (text after a call is not code).
                        bool plain = true;
                        for (std::uint32_t t : targets) plain = plain && ReturnsPlainly(t);
                        if (plain) MarkLeader(next, work);
                        else pendingCalls_.insert(pc);
                    }
                    break;
                case Flow::Return:
                case Flow::Exception: break;
            }
            break;
        }
    }
}

namespace {

// Bytes an instruction pushes on the stack (negative: pops), for the walk
// that checks that a routine comes back the plain way. False when it moves
// the stack pointer in a way not followed, or touches the return address.
bool StackEffect(const Instruction& in, std::int32_t& depth, std::int32_t& linkDepth) {
    if (in.mnemonic == Mnemonic::MoveToSr || in.mnemonic == Mnemonic::AndiToSr || in.mnemonic == Mnemonic::OriToSr ||
        in.mnemonic == Mnemonic::EoriToSr || in.flow != Flow::Next || in.mnemonic == Mnemonic::Trap)
        return true;
    const std::int32_t unit = in.size == Size::Long ? 4 : 2;
    bool explained = false;
    for (int i = 0; i < in.operandCount && i < 2; ++i) {
        const Operand& op = in.op[i];
        if (op.reg != 7) continue;
        std::int32_t count = 1;
        if (in.mnemonic == Mnemonic::Movem) count = OnesIn16(in.op[1 - i].value);
        if (op.mode == Mode::PreDec) {
            depth += unit * count;
            explained = true;
        } else if (op.mode == Mode::PostInc) {
            depth -= unit * count;
            if (depth < 0) return false;  // pops the return address
            explained = true;
        } else if ((op.mode == Mode::AddrInd || op.mode == Mode::AddrDisp) && (op.access & (kRead | kWrite)) != 0) {
            const std::int32_t at = op.mode == Mode::AddrDisp ? op.disp : 0;
            if (at > depth - 4 && at < depth + 4) return false;  // reads or writes the return address
        }
    }
    const Operand& src = in.op[0];
    const Operand& dst = in.op[1];
    const bool toSp = in.operandCount == 2 && dst.mode == Mode::AddrReg && dst.reg == 7;
    switch (in.mnemonic) {
        case Mnemonic::Pea: depth += 4; return true;
        case Mnemonic::Link:
            linkDepth = depth;
            depth += 4 - SignExtend16(dst.value);
            return true;
        case Mnemonic::Unlk:
            if (linkDepth < 0) return false;
            depth = linkDepth;
            linkDepth = -1;
            return true;
        case Mnemonic::Addq:
        case Mnemonic::Subq:
            if (!toSp) break;
            depth += in.mnemonic == Mnemonic::Addq ? -static_cast<std::int32_t>(src.value) : static_cast<std::int32_t>(src.value);
            return depth >= 0;
        case Mnemonic::Adda:
        case Mnemonic::Suba:
            if (!toSp || src.mode != Mode::Immediate) break;
            {
                const std::int32_t k = in.size == Size::Word ? SignExtend16(src.value) : static_cast<std::int32_t>(src.value);
                depth += in.mnemonic == Mnemonic::Adda ? -k : k;
            }
            return depth >= 0;
        case Mnemonic::Lea:
            if (!toSp || src.mode != Mode::AddrDisp || src.reg != 7) break;
            depth -= src.disp;
            return depth >= 0;
        default: break;
    }
    if (explained) return true;
    return (in.writes & kStackPointerBit) == 0;
}

}  // namespace

// The instruction that ends at `end` and falls through to it, when the code
// reached has one there.
bool Analyzer::InstructionBefore(std::uint32_t end, Instruction& out) const {
    if ((Flags(end) & kLeader) != 0) return false;  // something else may lead here
    for (std::uint32_t length = 2; length <= 10 && length <= end; length += 2) {
        const std::uint32_t at = end - length;
        if ((Flags(at) & kStart) == 0) continue;
        if (Decode(image_ + at, size_ - at, at, out) && out.length == length && out.flow == Flow::Next) return true;
    }
    return false;
}

// A jump or call through a table read with a PC-relative index, where the
// code bounds the index just before: `andi #m,Dn` or `cmpi #n,Dn; bhi/bcc`,
// then the index scaled by add Dn,Dn or lsl #1/#2, then either the table's
// word offsets (move.w T(pc,Dn.w),Dn; jsr/jmp T(pc,Dn.w)), its long addresses
// (movea.l T(pc,Dn.w),An; jsr/jmp (An)), or the table itself as code
// (jmp T(pc,Dn.w) into a row of branches). Its targets become the site's.
void Analyzer::ReadJumpTable(std::uint32_t pc, const Instruction& in) {
    const Operand& via = in.op[0];
    Instruction load;
    if (!InstructionBefore(pc, load)) return;
    enum class Entries { Offsets, Addresses, Code } entries;
    std::uint32_t table = 0;
    int index = -1;
    bool indexWord = true;
    std::uint32_t loadedAt = pc;
    if (via.mode == Mode::PcIndex && !via.indexIsAddr && load.mnemonic == Mnemonic::Move && load.size == Size::Word &&
        load.op[0].mode == Mode::PcIndex && load.op[0].address == via.address && !load.op[0].indexIsAddr &&
        load.op[0].indexReg == via.indexReg && load.op[1].mode == Mode::DataReg && load.op[1].reg == via.indexReg &&
        !via.indexLong) {
        entries = Entries::Offsets;
        table = via.address;
        index = via.indexReg;
        indexWord = !load.op[0].indexLong;
        loadedAt = load.address;
    } else if (via.mode == Mode::AddrInd && (load.mnemonic == Mnemonic::Movea || load.mnemonic == Mnemonic::Move) &&
               load.size == Size::Long && load.op[0].mode == Mode::PcIndex && !load.op[0].indexIsAddr &&
               load.op[1].mode == Mode::AddrReg && load.op[1].reg == via.reg) {
        entries = Entries::Addresses;
        table = load.op[0].address;
        index = load.op[0].indexReg;
        indexWord = !load.op[0].indexLong;
        loadedAt = load.address;
    } else if (via.mode == Mode::PcIndex && !via.indexIsAddr && in.flow == Flow::Jump) {
        entries = Entries::Code;
        table = via.address;
        index = via.indexReg;
        indexWord = !via.indexLong;
    } else {
        return;
    }
    (void)indexWord;
    // Back from the load: the scaling, then the bound.
    std::uint32_t scale = 1;
    std::uint32_t count = 0;
    std::uint32_t at = loadedAt;
    Instruction prev;
    // The index loaded from a variable or another data register (moveq #0,Dn;
    // move.b var,Dn), as a C switch on a byte or word compiles: the bound
    // then compares that variable or register itself.
    bool fromMemory = false;
    Operand variable;
    Size variableSize = Size::None;
    for (int steps = 0; steps < 4 && count == 0 && !fromMemory && InstructionBefore(at, prev); ++steps) {
        at = prev.address;
        const bool onIndex = prev.operandCount == 2 && prev.op[1].mode == Mode::DataReg && prev.op[1].reg == index;
        if (!onIndex) {
            if ((prev.writes & DataRegBit(static_cast<unsigned>(index))) != 0) return;
            continue;
        }
        if (prev.mnemonic == Mnemonic::Move && (prev.size == Size::Byte || prev.size == Size::Word) &&
            (prev.op[0].mode == Mode::AbsLong || prev.op[0].mode == Mode::AbsShort || prev.op[0].mode == Mode::AddrInd ||
             (prev.op[0].mode == Mode::DataReg && prev.op[0].reg != index))) {
            Instruction clear;
            if (!InstructionBefore(at, clear) || clear.mnemonic != Mnemonic::Moveq || clear.op[0].value != 0 ||
                clear.op[1].reg != index)
                return;
            at = clear.address;
            fromMemory = true;
            variable = prev.op[0];
            variableSize = prev.size;
            break;
        }
        if ((prev.mnemonic == Mnemonic::Add) && prev.op[0].mode == Mode::DataReg && prev.op[0].reg == index) {
            scale *= 2;
        } else if (prev.mnemonic == Mnemonic::Lsl && prev.op[0].mode == Mode::Quick && prev.op[0].value <= 3) {
            scale <<= prev.op[0].value;
        } else if (prev.mnemonic == Mnemonic::Andi && prev.op[0].mode == Mode::Immediate && prev.op[0].value < 256) {
            count = prev.op[0].value + 1;  // every value up to the mask (a superset of those the mask lets through)
        } else {
            return;
        }
    }
    if (count == 0) {
        // cmpi #n,Dn; bhi/bcc past the table just before the scaling
        // (the branch ends a block, so the instruction after it is a leader)
        Instruction branch;
        Instruction compare;
        if (at < 4) return;
        const std::uint32_t b = at >= 4 && (Flags(at - 4) & kStart) != 0 ? at - 4 : at - 2;
        if ((Flags(b) & kStart) == 0 || !Decode(image_ + b, size_ - b, b, branch) || b + branch.length != at ||
            branch.mnemonic != Mnemonic::Bcc || (branch.condition != 2 && branch.condition != 4))  // bhi, bcc
            return;
        if (!InstructionBefore(b, compare) || compare.mnemonic != Mnemonic::Cmpi || compare.op[0].value >= 256)
            return;
        if (fromMemory ? compare.size != variableSize || compare.op[1].mode != variable.mode ||
                             compare.op[1].address != variable.address || compare.op[1].reg != variable.reg
                       : compare.op[1].mode != Mode::DataReg || compare.op[1].reg != index)
            return;
        count = compare.op[0].value + (branch.condition == 2 ? 1 : 0);
        if (fromMemory) {
            // The variable's address: written in the compare, or loaded by lea just before it.
            std::uint32_t known = kUnknownVariable;
            Instruction load;
            if (variable.mode == Mode::AbsLong || variable.mode == Mode::AbsShort)
                known = variable.address & 0xFFFFFF;
            else if (variable.mode == Mode::AddrInd && InstructionBefore(compare.address, load) &&
                     load.mnemonic == Mnemonic::Lea && load.op[0].mode == Mode::AbsLong &&
                     load.op[1].reg == variable.reg)
                known = load.op[0].address & 0xFFFFFF;
            switchVariable_[pc] = known;
        }
    }
    if (count == 0 || count > 256) return;
    std::vector<std::uint32_t> list;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t slot = table + i * scale;
        std::uint32_t target = 0;
        if (entries == Entries::Code) {
            target = slot;
        } else if (entries == Entries::Offsets) {
            if (slot + 2 > size_) return;
            target = table + static_cast<std::uint32_t>(SignExtend16((std::uint32_t{image_[slot]} << 8) | image_[slot + 1]));
        } else {
            if (slot + 4 > size_) return;
            target = ((std::uint32_t{image_[slot]} << 24) | (std::uint32_t{image_[slot + 1]} << 16) |
                      (std::uint32_t{image_[slot + 2]} << 8) | image_[slot + 3]) & 0xFFFFFF;
        }
        if (!InImage(target)) return;  // not a table after all
        if (std::find(list.begin(), list.end(), target) == list.end()) list.push_back(target);
    }
    resolved_[pc] = list;
    if (fromMemory) switchSites_.insert(pc);
}

// The instructions reached from the vectors without taking a case of a
// switch on a variable.
std::unordered_set<std::uint32_t> Analyzer::ReachedOutsideSwitches() {
    return ReachedFrom(std::vector<std::uint32_t>(roots_.begin(), roots_.end()));
}

// The instructions reached from those given without taking a case of a
// switch on a variable.
std::unordered_set<std::uint32_t> Analyzer::ReachedFrom(std::vector<std::uint32_t> work) {
    std::unordered_set<std::uint32_t> seen;
    std::vector<std::uint32_t> targets;
    Instruction in;
    while (!work.empty()) {
        std::uint32_t pc = work.back();
        work.pop_back();
        while (InImage(pc) && (Flags(pc) & kStart) != 0 && seen.insert(pc).second) {
            if (!Decode(image_ + pc, size_ - pc, pc, in)) break;
            const std::uint32_t next = pc + in.length;
            const bool all = TargetsOf(pc, in, targets);
            if (switchSites_.count(pc) != 0) targets.clear();
            const Flow flow = FlowOf(in);
            for (std::uint32_t t : targets) work.push_back(t);
            if (flow == Flow::Next) {
                pc = next;
                continue;
            }
            if (flow == Flow::CondBranch) work.push_back(next);
            if (flow == Flow::Call) {
                bool plain = all && !targets.empty();
                for (std::uint32_t t : targets) plain = plain && ReturnsPlainly(t);
                if (plain || !all || targets.empty()) work.push_back(next);
            }
            break;
        }
    }
    return seen;
}

// Whether a routine comes back to the instruction after its call with the
// stack as it was: a walk of its instructions (past its own calls, taken to
// come back) that finds no pop or use of its return address and an rts at
// the depth it started. Decided once per routine.
bool Analyzer::ReturnsPlainly(std::uint32_t entry) {
    const auto known = plain_.find(entry);
    if (known != plain_.end()) return known->second;
    bool plain = true;
    std::vector<std::uint32_t> touched;
    // A routine may also move the stack and take its return address along
    // (start-up code that clears RAM: move.l (sp),Dn; movea.l #top,sp;
    // move.l Dn,-(sp); rts): it comes back after the call, the caller's
    // stack forgotten.
    struct Item {
        std::uint32_t pc;
        std::int32_t depth;
        std::int32_t linkDepth;
        int returnIn = -1;          // the data register holding the return address
        bool awaitingPush = false;  // the stack moved, the return address not yet pushed on it
        bool readReturn = false;    // the return address read, and not yet pushed on a new stack
    };
    bool moved = false;
    std::vector<Item> work{Item{entry, 0, -1}};
    std::vector<std::uint32_t> targets;
    Instruction in;
    std::size_t left = kMaxRoutineWalk;
    while (!work.empty() && plain) {
        Item item = work.back();
        work.pop_back();
        std::uint32_t pc = item.pc;
        while (plain && InImage(pc) && (Flags(pc) & kSeen) == 0) {
            if (left == 0 || !Fetch(pc, in)) {
                plain = false;  // not known to come back
                break;
            }
            --left;
            if (!SetFlags(pc, kSeen)) {
                plain = false;
                break;
            }
            touched.push_back(pc);
            const Operand& src = in.op[0];
            const Operand& dst = in.op[1];
            bool touchesStack = (in.writes & kStackPointerBit) != 0 || in.flow != Flow::Next;
            for (int i = 0; i < in.operandCount && i < 2; ++i)
                touchesStack = touchesStack || (IsMemory(in.op[i].mode) && in.op[i].mode != Mode::PcDisp &&
                                                in.op[i].mode != Mode::PcIndex && in.op[i].reg == 7);
            if (item.awaitingPush) {
                if (in.mnemonic == Mnemonic::Move && in.size == Size::Long && src.mode == Mode::DataReg &&
                    src.reg == item.returnIn && dst.mode == Mode::PreDec && dst.reg == 7) {
                    item.awaitingPush = false;
                    item.readReturn = false;
                    item.depth = 0;
                    item.returnIn = -1;
                    moved = true;
                } else if (touchesStack) {
                    plain = false;
                }
            } else if (in.mnemonic == Mnemonic::Move && in.size == Size::Long && src.mode == Mode::AddrInd &&
                       src.reg == 7 && dst.mode == Mode::DataReg && item.depth == 0 && item.linkDepth < 0) {
                item.returnIn = dst.reg;
                item.readReturn = true;
            } else if (item.returnIn >= 0 && in.operandCount == 2 && dst.mode == Mode::AddrReg && dst.reg == 7 &&
                       (in.mnemonic == Mnemonic::Movea || in.mnemonic == Mnemonic::Lea) && src.reg != 7 &&
                       (src.mode == Mode::Immediate || src.mode == Mode::AbsLong || src.mode == Mode::AbsShort)) {
                item.awaitingPush = true;
            } else {
                if (item.returnIn >= 0 && (in.writes & DataRegBit(static_cast<unsigned>(item.returnIn))) != 0)
                    item.returnIn = -1;
                if (!StackEffect(in, item.depth, item.linkDepth)) plain = false;
            }
            const bool all = TargetsOf(pc, in, targets);
            bool goOn = false;
            switch (FlowOf(in)) {
                case Flow::Next:
                case Flow::Call: goOn = true; break;
                case Flow::Branch:
                case Flow::Jump:
                    for (std::uint32_t t : targets)
                        if (InImage(t))
                            work.push_back(Item{t, item.depth, item.linkDepth, item.returnIn, item.awaitingPush,
                                                item.readReturn});
                    if (item.readReturn && (!all || targets.empty())) plain = false;
                    break;
                case Flow::CondBranch:
                    for (std::uint32_t t : targets)
                        work.push_back(Item{t, item.depth, item.linkDepth, item.returnIn, item.awaitingPush, item.readReturn});
                    goOn = true;
                    break;
                case Flow::Return:
                    // A return address read but left where it was may have served to read what follows the call.
                    if (item.depth != 0 || item.awaitingPush || item.readReturn || in.mnemonic == Mnemonic::Rtr)
                        plain = false;
                    break;
                case Flow::Exception: break;
            }
            if (!goOn) break;
            pc += in.length;
        }
    }
    for (std::uint32_t t : touched) ClearFlags(t, kSeen);
    plain_.emplace(entry, plain);
    if (plain && moved) movesStack_.insert(entry);
    return plain;
}

// Which registers each called routine may change, where it returns, and
// whether it comes back the plain way.
void Analyzer::WalkFunctions() {
    functions_.clear();
    returnOwners_.clear();
    // Instructions seen in the walk of one routine carry kSeen, cleared after
    // each walk through the list of what was set.
    std::vector<std::uint32_t> touched;
    auto test = [&](std::uint32_t pc) { return (Flags(pc) & kSeen) != 0; };
    Instruction in;
    std::vector<std::uint32_t> targets;
    struct Item {
        std::uint32_t pc;
        std::int32_t depth;
        std::int32_t linkDepth;
    };
    std::vector<Item> work;
    // Routines that run into each other (calls into the middle of code, or
    // data read as calls) would each walk the same long stretch and keep
    // what they saw: real code walks each instruction about once, so more
    // than a word's worth per image word is given up on, in bounded time
    // and memory, like any other analysis that runs out of budget.
    std::size_t walkLeft = size_ / 2 + kMinWalkBudget;
    for (std::uint32_t entry : callTargets_) {
        if (exceeded_) break;
        Function f;
        for (std::uint32_t t : touched) ClearFlags(t, kSeen);
        touched.clear();
        work.assign(1, Item{entry, 0, -1});
        while (!work.empty()) {
            Item item = work.back();
            work.pop_back();
            std::uint32_t pc = item.pc;
            std::int32_t depth = item.depth;
            std::int32_t linkDepth = item.linkDepth;
            while (InImage(pc) && (Flags(pc) & kStart) != 0) {
                if (test(pc)) break;
                if (walkLeft == 0) {
                    exceeded_ = true;
                    break;
                }
                --walkLeft;
                SetFlags(pc, kSeen);
                touched.push_back(pc);
                if (!Fetch(pc, in)) {
                    f.clobbersAll = true;
                    break;
                }
                f.writes |= in.writes;
                if (!StackEffect(in, depth, linkDepth)) f.plain = false;
                const std::uint32_t next = pc + in.length;
                const bool all = TargetsOf(pc, in, targets);
                bool goOn = false;
                switch (FlowOf(in)) {
                    case Flow::Next: goOn = true; break;
                    case Flow::Branch:
                    case Flow::Jump:
                        for (std::uint32_t t : targets)
                            if (InImage(t)) work.push_back(Item{t, depth, linkDepth});
                        if (!all || targets.empty()) f.clobbersAll = f.unknownExit = true;
                        break;
                    case Flow::CondBranch:
                        for (std::uint32_t t : targets) work.push_back(Item{t, depth, linkDepth});
                        goOn = true;
                        break;
                    case Flow::Call:
                        for (std::uint32_t t : targets)
                            if (InImage(t)) f.callees.push_back(t);
                        if (!all || targets.empty()) f.clobbersAll = true;
                        goOn = true;
                        break;
                    case Flow::Return:
                        if (depth != 0 || in.mnemonic == Mnemonic::Rtr) f.plain = false;
                        f.returns.push_back(pc);
                        break;
                    case Flow::Exception: break;
                }
                if (!goOn) break;
                pc = next;
            }
        }
        for (std::uint32_t r : f.returns) returnOwners_[r].push_back(entry);
        f.clobbers = f.clobbersAll ? 0xFFFF : f.writes;
        functions_.emplace(entry, std::move(f));
    }
    for (std::uint32_t t : touched) ClearFlags(t, kSeen);
    // What a routine may change includes what its callees may: spread along
    // the calls from callee to caller until nothing moves.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> callersOf;
    std::vector<std::uint32_t> pending;
    for (auto& [entry, f] : functions_) {
        pending.push_back(entry);
        for (std::uint32_t callee : f.callees) {
            callersOf[callee].push_back(entry);
            if (functions_.count(callee) == 0) f.clobbers = 0xFFFF;
        }
    }
    while (!pending.empty()) {
        const std::uint32_t callee = pending.back();
        pending.pop_back();
        const std::uint16_t c = functions_[callee].clobbers;
        auto it = callersOf.find(callee);
        if (it == callersOf.end()) continue;
        for (std::uint32_t caller : it->second) {
            Function& f = functions_[caller];
            if ((f.clobbers | c) != f.clobbers) {
                f.clobbers |= c;
                pending.push_back(caller);
            }
        }
    }
}

Value Analyzer::EffectiveAddress(const State& s, const Operand& op, Size size) const {
    switch (op.mode) {
        case Mode::AbsShort: return Const(op.address, op.address);
        case Mode::AbsLong: return Literal(op.address);
        case Mode::PcDisp: return Const(op.address, op.address);
        case Mode::AddrInd:
        case Mode::PostInc: return s[8 + op.reg];
        case Mode::PreDec: {
            std::int32_t step = size == Size::Long ? 4 : size == Size::Word ? 2 : (op.reg == 7 ? 2 : 1);
            return Plus(s[8 + op.reg], -step);
        }
        case Mode::AddrDisp: return Plus(s[8 + op.reg], op.disp);
        case Mode::AddrIndex: {
            const Value& base = s[8 + op.reg];
            const Value& index = s[(op.indexIsAddr ? 8 : 0) + op.indexReg];
            if (base.kind == Kind::Const && index.kind == Kind::Const && index.n == 1 && index.v == index.alt) {
                const std::int32_t i = op.indexLong ? static_cast<std::int32_t>(index.v) : SignExtend16(index.v);
                return Plus(base, i + op.disp);
            }
            if (base.kind == Kind::Const && index.kind == Kind::Top && !index.io) return Indexed(Plus(base, op.disp), 1);
            return Top(base.IoIsh() || index.IoIsh());
        }
        default: return Top();
    }
}

Value Analyzer::SourceValue(const State& s, const Operand& op, Size size) const {
    switch (op.mode) {
        case Mode::DataReg:
        case Mode::AddrReg: {
            const Value& x = s[Slot(op)];
            if (size == Size::Long) return x;
            if (size == Size::Word && x.kind == Kind::Const)
                return Map(x, [](std::uint32_t a, std::uint32_t b) {
                    return std::make_pair(static_cast<std::uint32_t>(SignExtend16(a)), static_cast<std::uint32_t>(SignExtend16(b)));
                });
            return Top(x.IoIsh());
        }
        case Mode::Immediate:
            if (size == Size::Long) return Literal(op.value);
            if (size == Size::Word)
                return Const(static_cast<std::uint32_t>(SignExtend16(op.value)),
                             static_cast<std::uint32_t>(SignExtend16(op.value)));
            return Top();
        case Mode::Quick: return Const(op.value, op.value);
        default: return Top();
    }
}

namespace {

// Instructions whose register destination is only written, not read first.
bool OnlyWritesDestination(Mnemonic m) {
    switch (m) {
        case Mnemonic::Move: case Mnemonic::Movea: case Mnemonic::Moveq: case Mnemonic::Lea:
        case Mnemonic::Clr: case Mnemonic::Scc: case Mnemonic::MoveFromSr: case Mnemonic::Movem:
        case Mnemonic::MoveUsp: return true;
        default: return false;
    }
}

bool IsStackPush(const Operand& op) { return op.mode == Mode::PreDec && op.reg == 7; }
bool IsStackPop(const Operand& op) { return op.mode == Mode::PostInc && op.reg == 7; }

void Push(State& s, const Value& v, std::size_t size) {
    for (int i = kSlots - 1; i > kRegs; --i) s[i] = s[i - 1];
    s[kRegs] = Worth(v, size) ? v : Top();
}
Value Pop(State& s) {
    const Value top = s[kRegs];
    for (int i = kRegs; i + 1 < kSlots; ++i) s[i] = s[i + 1];
    s[kSlots - 1] = Top(false);
    return top;
}
// The stack moved in a way not followed: what was saved is unknown (and may
// still hold an I/O address).
void ForgetStack(State& s) {
    for (int i = kRegs; i < kSlots; ++i) s[i] = Top(s[i].IoIsh());
}

}  // namespace

// Applies one instruction to what is known of the registers; with `record`,
// also notes its port accesses, steps and index sites.
void Analyzer::Transfer(State& s, const Instruction& in, bool record) {
    if (record) Record(s, in);
    // The values worked out below are read from the state before the
    // instruction and put in once what it may write is forgotten: no copy of
    // the whole state per instruction.
    const State& before = s;
    int setReg[2] = {-1, -1};
    Value setValue[2];
    auto set = [&](int r, const Value& v) {
        const int i = setReg[0] < 0 ? 0 : 1;
        setReg[i] = r;
        setValue[i] = v;
    };
    const Operand& src = in.op[0];
    const Operand& dst = in.op[1];
    const bool dstIsReg = in.operandCount == 2 && (dst.mode == Mode::DataReg || dst.mode == Mode::AddrReg);
    // Registers saved on the stack and taken back keep their values (the
    // pops are put in last, over what the instruction writes).
    bool stackDone = false;
    int popInto = -1;      // move.l (sp)+,Rn
    bool popMovem = false;  // movem.l (sp)+,list
    if (in.mnemonic == Mnemonic::Movem && in.size == Size::Long && IsStackPush(dst)) {
        for (int r = kRegs - 1; r >= 0; --r)
            if ((src.value >> r) & 1) Push(s, s[r], size_);
        stackDone = true;
    } else if (in.mnemonic == Mnemonic::Movem && in.size == Size::Long && IsStackPop(src)) {
        popMovem = true;
        stackDone = true;
    } else if ((in.mnemonic == Mnemonic::Move || in.mnemonic == Mnemonic::Movea) && in.size == Size::Long &&
               IsStackPush(dst) && src.mode != Mode::PreDec && src.mode != Mode::PostInc) {
        Push(s, in.operandCount == 2 ? SourceValue(before, src, Size::Long) : Top(), size_);
        stackDone = true;
    } else if ((in.mnemonic == Mnemonic::Move || in.mnemonic == Mnemonic::Movea) && in.size == Size::Long &&
               IsStackPop(src) && dstIsReg) {
        popInto = Slot(dst);
        stackDone = true;
    } else if (in.mnemonic == Mnemonic::Pea) {
        Push(s, EffectiveAddress(before, src, Size::Long), size_);
        stackDone = true;
    }
    switch (in.mnemonic) {
        case Mnemonic::Lea:
            set(Slot(dst), EffectiveAddress(before, src, Size::Long));
            break;
        case Mnemonic::Movea:
        case Mnemonic::Move:
            if (dstIsReg && (in.mnemonic == Mnemonic::Movea || in.size == Size::Long) && !IsStackPop(src)) {
                set(Slot(dst), SourceValue(before, src, in.size));
            }
            break;
        case Mnemonic::Moveq: set(Slot(dst), Const(src.value, src.value)); break;
        case Mnemonic::Clr:
            if (src.mode == Mode::DataReg && in.size == Size::Long) set(src.reg, Const(0, 0));
            break;
        case Mnemonic::Exg: {
            const int a = Slot(src), b = Slot(dst);
            set(a, before[b]);
            set(b, before[a]);
            break;
        }
        case Mnemonic::Addq:
        case Mnemonic::Subq: {
            if (!dstIsReg || (dst.mode == Mode::DataReg && in.size != Size::Long)) break;
            const int r = Slot(dst);
            const std::int32_t k = static_cast<std::int32_t>(src.value) * (in.mnemonic == Mnemonic::Subq ? -1 : 1);
            set(r, Plus(before[r], k));
            break;
        }
        case Mnemonic::Adda:
        case Mnemonic::Suba:
        case Mnemonic::Add:
        case Mnemonic::Sub:
        case Mnemonic::Addi:
        case Mnemonic::Subi: {
            if (!dstIsReg) break;
            const bool onAddr = dst.mode == Mode::AddrReg;
            if (!onAddr && in.size == Size::Word) {
                // a word-sized sum of known numbers (an index doubled with add.w): the upper word stays
                const Value a = before[Slot(dst)];
                const Value b = src.mode == Mode::Immediate ? Const(src.value, src.value) : SourceValue(before, src, Size::Long);
                if (a.kind == Kind::Const && a.n == 1 && a.v == a.alt && b.kind == Kind::Const && b.n == 1 && b.v == b.alt) {
                    const bool minus = in.mnemonic == Mnemonic::Sub || in.mnemonic == Mnemonic::Subi;
                    const std::uint32_t low = (minus ? a.v - b.v : a.v + b.v) & 0xFFFF;
                    const std::uint32_t sum = (a.v & 0xFFFF0000u) | low;
                    set(Slot(dst), Const(sum, sum));
                }
                break;
            }
            if (!onAddr && in.size != Size::Long) break;
            const int r = Slot(dst);
            const bool subtract = in.mnemonic == Mnemonic::Suba || in.mnemonic == Mnemonic::Sub || in.mnemonic == Mnemonic::Subi;
            const Size opSize = onAddr ? in.size : Size::Long;
            Value add = SourceValue(before, src, opSize);
            const Value& old = before[r];
            if (add.kind == Kind::Const && add.n == 1 && old.kind != Kind::Top) {
                if (add.v != add.alt) {
                    // a port literal added to something: the swap changes the sum
                    if (old.kind == Kind::Const) {
                        const std::uint32_t av = add.v, aa = add.alt;
                        set(r, Map(old, [=](std::uint32_t a, std::uint32_t b) {
                                return std::make_pair(subtract ? a - av : a + av, subtract ? b - aa : b + aa);
                            }));
                    }
                    break;
                }
                const std::int32_t k = static_cast<std::int32_t>(add.v);
                set(r, Plus(old, subtract ? -k : k));
            } else if (add.kind == Kind::Const && old.kind == Kind::Top && !old.io && !subtract) {
                // constant plus an unknown index
                set(r, Indexed(add, 1));
            } else if (add.kind == Kind::Top && !add.io && old.kind == Kind::Const && onAddr) {
                set(r, Indexed(old, subtract ? -1 : 1));
            } else if (add.kind == Kind::Top && !add.io && old.kind == Kind::Idx && onAddr && old.sign == (subtract ? -1 : 1)) {
                set(r, old);  // more of the index (a pad's number counted twice)
            }
            break;
        }
        default: break;
    }
    // Whatever the instruction may write is unknown unless worked out above;
    // it may hold an I/O address when it was worked out from one.
    bool fromIo = false;
    for (int i = 0; i < in.operandCount && i < 2; ++i) {
        const Operand& op = in.op[i];
        if ((op.mode == Mode::DataReg || op.mode == Mode::AddrReg) && before[Slot(op)].IoIsh()) fromIo = true;
    }
    const bool keepsOld = !OnlyWritesDestination(in.mnemonic);
    for (std::uint16_t w = in.writes; w != 0; w = static_cast<std::uint16_t>(w & (w - 1))) {
        const int r = LowestSetBit(w);
        s[r] = Top(fromIo || (keepsOld && s[r].IoIsh()));
    }
    for (int i = 0; i < 2; ++i)
        if (setReg[i] >= 0) s[setReg[i]] = setValue[i];
    if (popInto >= 0) s[popInto] = Pop(s);
    if (popMovem) {
        for (int r = 0; r < kRegs; ++r)
            if ((dst.value >> r) & 1) s[r] = Pop(s);
    }
    s[15] = Top();
    // Any other move of the stack pointer (calls and returns are the flow's)
    if (!stackDone && (in.writes & kStackPointerBit) != 0 && in.flow == Flow::Next && in.mnemonic != Mnemonic::MoveToSr &&
        in.mnemonic != Mnemonic::AndiToSr && in.mnemonic != Mnemonic::OriToSr && in.mnemonic != Mnemonic::EoriToSr &&
        in.mnemonic != Mnemonic::Trap)
        ForgetStack(s);
}

void Analyzer::Propagate() {
    unknownBefore_.swap(unknownAt_);
    unknownAt_.clear();
    blocks_.clear();
    pool_.clear();
    lostTrack_.clear();
    // The blocks in address order, from the leaders marked (never a pass over
    // the whole image: most of a ROM is data).
    std::sort(leaders_.begin(), leaders_.end());
    leaders_.erase(std::unique(leaders_.begin(), leaders_.end()), leaders_.end());
    std::size_t count = 0;
    for (std::uint32_t a : leaders_) count += (Flags(a) & kStart) != 0 ? 1 : 0;
    blocks_.reserve(count);
    for (std::uint32_t a : leaders_) {
        if ((Flags(a) & kStart) == 0) continue;
        blocks_.emplace_back();
        blocks_.back().address = a;
    }
    queue_.clear();
    exits_.clear();
    callers_.clear();
    callerLinks_ = 0;
    newRoots_ = false;
    State entry;
    for (std::uint32_t r : roots_) FlowTo(r, entry);
    Instruction in;
    std::vector<std::uint32_t> targets;
    while (!queue_.empty() && !exceeded_) {
        const std::uint32_t index = queue_.front();
        queue_.pop_front();
        blocks_[index].queued = false;
        State s = EntryState(blocks_[index]);
        std::uint32_t pc = blocks_[index].address;
        bool first = true;
        while (InImage(pc)) {
            if (!first && (Flags(pc) & kLeader) != 0) {
                FlowTo(pc, s);
                break;
            }
            first = false;
            if ((Flags(pc) & kStart) == 0 || !Fetch(pc, in)) break;
            // A jump or call through a register goes where the register points.
            if (!in.targetKnown && (in.flow == Flow::Call || in.flow == Flow::Jump) &&
                (in.op[0].mode == Mode::AddrInd || in.op[0].mode == Mode::AddrDisp))
                ResolveThrough(pc, EffectiveAddress(s, in.op[0], Size::Long));
            const bool isCall = FlowOf(in) == Flow::Call;
            if (isCall) savedStack_.assign(s.begin() + kRegs, s.end());
            Transfer(s, in, false);
            const std::uint32_t next = pc + in.length;
            const bool all = TargetsOf(pc, in, targets);
            bool goOn = false;
            switch (FlowOf(in)) {
                case Flow::Next: goOn = true; break;
                case Flow::Branch:
                case Flow::Jump:
                case Flow::CondBranch:
                    for (std::uint32_t t : targets) FlowTo(t, s);
                    if (in.flow == Flow::CondBranch) FlowTo(next, s);
                    break;
                case Flow::Call: {
                    // The routine starts with the return address pushed; the
                    // caller's saved values are its own again after the return.
                    State callee = s;
                    Push(callee, Top(), size_);
                    if (in.mnemonic == Mnemonic::Trap) Push(callee, Top(), size_);
                    for (std::uint32_t t : targets) FlowTo(t, callee);
                    bool known = all && !targets.empty();
                    for (std::uint32_t t : targets) known = known && functions_.count(t) != 0;
                    State after = s;
                    for (int k = kRegs; k < kSlots; ++k) after[k] = savedStack_[static_cast<std::size_t>(k - kRegs)];
                    for (std::uint32_t t : targets)
                        if (movesStack_.count(t) != 0) ForgetStack(after);
                    if (!known) {
                        // Anything may have changed: a register that held an
                        // I/O address may still hold one, or not.
                        for (int k = 0; k < kRegs; ++k) after[k] = Top(s[k].IoIsh());
                        FlowTo(next, after);
                        break;
                    }
                    bool waiting = false;
                    bool firstExit = true;
                    State merged;
                    for (std::uint32_t t : targets) {
                        const Function& fn = functions_.find(t)->second;
                        State x = after;
                        if (fn.unknownExit || fn.returns.empty() || fn.clobbers == 0xFFFF) {
                            // Where one site's value is followed alone, what the routine
                            // leaves at its returns counts too (it may hand that value back).
                            const State* exit = nullptr;
                            if (wary_ && !fn.returns.empty()) {
                                auto& callers = callers_[t];
                                if (callers.empty() || callers.back() != index) {
                                    callers.push_back(index);
                                    ++callerLinks_;
                                }
                                auto e = exits_.find(t);
                                if (e != exits_.end() && e->second.first) exit = &e->second.second;
                            }
                            for (int k = 0; k < kRegs; ++k)
                                if ((fn.clobbers >> k) & 1)
                                    x[k] = Top(s[k].IoIsh() || (exit != nullptr && (*exit)[k].IoIsh()));
                        } else {
                            auto& callers = callers_[t];
                            if (callers.empty() || callers.back() != index) {
                                callers.push_back(index);  // a repeat further back is harmless: a queued block is queued once
                                ++callerLinks_;
                            }
                            auto e = exits_.find(t);
                            if (e == exits_.end() || !e->second.first) {
                                waiting = true;  // comes back once the routine's end is reached
                                continue;
                            }
                            for (int k = 0; k < kRegs; ++k)
                                if ((fn.clobbers >> k) & 1) x[k] = e->second.second[k];
                        }
                        x[15] = Top();
                        if (firstExit) merged = x;
                        else MergeInto(merged, x, size_);
                        firstExit = false;
                    }
                    if (!waiting && !firstExit) FlowTo(next, merged);
                    break;
                }
                case Flow::Return: {
                    auto owners = returnOwners_.find(pc);
                    if (owners == returnOwners_.end()) break;
                    for (std::uint32_t fn : owners->second) {
                        auto& e = exits_[fn];
                        bool changed;
                        if (!e.first) {
                            e.first = true;
                            e.second = s;
                            changed = true;
                        } else {
                            changed = MergeInto(e.second, s, size_);
                        }
                        if (changed) {
                            for (std::uint32_t c : callers_[fn]) Requeue(c);
                        }
                    }
                    break;
                }
                case Flow::Exception: break;
            }
            if (!goOn) break;
            pc = next;
        }
    }
}

// A jump or call through a register: its known values are its targets; an
// unknown value leaves the site unfollowed.
void Analyzer::ResolveThrough(std::uint32_t pc, const Value& where) {
    if (where.kind == Kind::Const) {
        auto& list = resolved_[pc];
        for (int i = 0; i < where.n; ++i) {
            const std::uint32_t t = where.V(i) & 0xFFFFFF;
            if (where.V(i) != where.Alt(i) || !InImage(t)) {
                if (unknownAt_.insert(pc).second && unknownBefore_.count(pc) == 0) newRoots_ = true;
                continue;
            }
            if (std::find(list.begin(), list.end(), t) == list.end()) {
                list.push_back(t);
                newRoots_ = true;
            }
        }
    } else if (resolved_.count(pc) != 0 && unknownAt_.insert(pc).second) {
        if (unknownBefore_.count(pc) == 0) newRoots_ = true;
    } else {
        unknownAt_.insert(pc);
    }
}

void Analyzer::NeedRewrite(const Instruction& in, std::uint8_t offset, const std::vector<std::uint8_t>& bytes,
                           std::uint8_t length, const std::string& text, bool alt) {
    Rewrite w;
    w.address = in.address + offset;
    w.length = length;
    for (std::uint8_t i = 0; i < length; ++i) {
        w.before[i] = image_[w.address + i];
        w.after[i] = bytes[i];
    }
    w.text = text;
    (alt ? altRewrites_ : rewrites_).push_back(w);
}

// The 8 bytes from `prev` on become two instructions, the first `firstLength`
// long; an index site turns round in the image and in its swapped twin alike.
void Analyzer::NeedPairRewrite(const Instruction& prev, const std::string& what, const std::vector<std::uint8_t>& bytes,
                               unsigned firstLength) {
    Instruction a;
    Instruction b;
    Decode(bytes.data(), firstLength, 0, a);
    Decode(bytes.data() + firstLength, 8 - firstLength, 0, b);
    const std::string text = Disassemble(prev) + "; " + what + " -> " + Disassemble(a) + "; " + Disassemble(b);
    NeedRewrite(prev, 0, bytes, 8, text, false);
    NeedRewrite(prev, 0, bytes, 8, text, true);
}

// The 10 bytes from `first` on become three instructions of the lengths given.
void Analyzer::NeedTripleRewrite(const Instruction& first, const std::string& what, const std::vector<std::uint8_t>& bytes,
                                 std::array<unsigned, 3> lengths) {
    std::string text = Disassemble(first) + "; " + what + " ->";
    unsigned at = 0;
    for (unsigned i = 0; i < 3; ++i) {
        Instruction n;
        Decode(bytes.data() + at, lengths[i], 0, n);
        text += std::string(i == 0 ? " " : "; ") + Disassemble(n);
        at += lengths[i];
    }
    NeedRewrite(first, 0, bytes, 10, text, false);
    NeedRewrite(first, 0, bytes, 10, text, true);
}

// A register moved by a constant: after the rewrite and the swap, it must
// move from the swapped start to the swapped end.
void Analyzer::Step(const Instruction& in, const Value& before, std::int32_t k, const Value& after) {
    if (before.kind == Kind::Idx) {
        // The index's sign flips with its site's rewrite; a step from there is
        // kept only where the swap does not move it (control from data, +6).
        if (!IdxOffsetKept(before.v, after.v, before.alt, after.alt))
            Cannot(in.address, Disassemble(in) + ": a step from a port address plus an index");
        return;
    }
    for (int world = 0; world < 2; ++world) {
        const bool alt = world == 1;
        const std::uint32_t from = alt ? before.alt : before.v;
        const std::uint32_t to = alt ? after.alt : after.v;
        const std::int32_t want = static_cast<std::int32_t>(SwappedAddress(to) - SwappedAddress(from));
        if ((!IsPadPort(from) && !IsPadPort(to)) || want == k) {
            keeps_[world].push_back({in.address, in.length});
            continue;
        }
        const std::string what = Disassemble(in);
        switch (in.mnemonic) {
            case Mnemonic::Addq:
            case Mnemonic::Subq: {
                if (want == 0 || want < -8 || want > 8) {
                    Cannot(in.address, what + ": needs a step of " + std::to_string(want) + ", beyond addq/subq");
                    break;
                }
                std::uint16_t op = static_cast<std::uint16_t>(in.opcode & ~0x0F00u);
                const std::uint32_t mag = static_cast<std::uint32_t>(want < 0 ? -want : want);
                op |= static_cast<std::uint16_t>((mag & 7) << 9);
                if (want < 0) op |= 0x0100;
                Instruction n = in;
                n.mnemonic = want < 0 ? Mnemonic::Subq : Mnemonic::Addq;
                n.op[0].value = mag;
                NeedRewrite(in, 0, {static_cast<std::uint8_t>(op >> 8), static_cast<std::uint8_t>(op)}, 2,
                            what + " -> " + Disassemble(n), alt);
                break;
            }
            case Mnemonic::Lea: {
                const std::int32_t d = in.op[0].disp + (want - k);
                if (in.op[0].mode != Mode::AddrDisp || d < -32768 || d > 32767) {
                    Cannot(in.address, what + ": its displacement cannot be changed");
                    break;
                }
                Instruction n = in;
                n.op[0].disp = d;
                NeedRewrite(in, in.op[0].extOffset, {static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d)},
                            2, what + " -> " + Disassemble(n), alt);
                break;
            }
            default: {
                // adda/suba/add/sub/addi/subi with an immediate
                const Operand& src = in.op[0];
                const bool subtract = in.mnemonic == Mnemonic::Suba || in.mnemonic == Mnemonic::Sub ||
                                      in.mnemonic == Mnemonic::Subi;
                const std::int32_t imm = subtract ? -want : want;
                if (src.mode != Mode::Immediate || src.extSize == 0) {
                    Cannot(in.address, what + ": cannot be changed");
                    break;
                }
                if (src.extSize == 2 && (imm < -32768 || imm > 32767)) {
                    Cannot(in.address, what + ": the new step does not fit");
                    break;
                }
                std::vector<std::uint8_t> bytes;
                for (int i = src.extSize - 1; i >= 0; --i)
                    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(imm) >> (8 * i)));
                Instruction n = in;
                n.op[0].value = static_cast<std::uint32_t>(imm) & (src.extSize == 2 ? 0xFFFFu : 0xFFFFFFFFu);
                NeedRewrite(in, src.extOffset, bytes, src.extSize, what + " -> " + Disassemble(n), alt);
                break;
            }
        }
    }
}

void Analyzer::RecordAccess(const State& s, const Instruction& in, const Operand& op) {
    if (!IsMemory(op.mode) || (op.access & (kRead | kWrite)) == 0) return;
    if (op.mode == Mode::PcDisp || op.mode == Mode::PcIndex) return;
    const Value ea = EffectiveAddress(s, op, in.size);
    if (ea.kind == Kind::Top) {
        if (ea.io) {
            Doubt(in.address, Disassemble(in) + ": goes through a register that may hold a port address (not followed)", true);
            partial_.through.push_back(in.address);
            if ((op.access & kRead) != 0) partial_.throughRead = true;
        }
        return;
    }
    const bool io = IsIoAddress(ea.v) || IsIoAddress(ea.alt);
    if (!io) return;
    PortAccess a;
    if ((op.access & kWrite) != 0 && &op == &in.op[1] && in.mnemonic == Mnemonic::Move) {
        const Value x = in.op[0].mode == Mode::Immediate ? Const(in.op[0].value, in.op[0].value)
                                                         : SourceValue(s, in.op[0], Size::Long);
        if (x.kind == Kind::Const && x.n == 1 && x.v == x.alt) {
            a.valueKnown = true;
            a.value = x.v & (in.size == Size::Byte ? 0xFFu : in.size == Size::Word ? 0xFFFFu : 0xFFFFFFFFu);
        }
    }
    a.address = in.address;
    a.read = (op.access & kRead) != 0;
    a.write = (op.access & kWrite) != 0;
    a.baseReg = op.reg;
    a.target = ea.v & 0xFFFFFF;
    a.targetAfterSwap = ea.alt & 0xFFFFFF;
    if (op.mode == Mode::AbsShort || op.mode == Mode::AbsLong) {
        a.form = AccessForm::Absolute;
    } else if (ea.kind == Kind::Idx) {
        a.form = AccessForm::Indexed;
        a.indexSign = ea.sign;
        a.secondTarget = (ea.v + static_cast<std::uint32_t>(2 * ea.sign)) & 0xFFFFFF;
        a.secondTargetAfterSwap = (ea.alt + static_cast<std::uint32_t>(2 * ea.sign)) & 0xFFFFFF;
        if (op.mode == Mode::AddrIndex && s[8 + op.reg].kind == Kind::Const &&
            (IsPadPort(ea.v) || IsPadPort(ea.alt) || IsPadPort(s[8 + op.reg].v) || IsPadPort(s[8 + op.reg].alt)))
            Cannot(in.address, Disassemble(in) + ": the index is added by the addressing mode");
        else if (IsPadPort(ea.v) || IsPadPort(ea.alt)) {
            if (!IsPadPort(ea.siteC) && !IsPadPort(ea.siteAltC))
                Cannot(in.address, Disassemble(in) + ": the index is added to a constant that is no port address");
        }
    } else {
        a.form = AccessForm::Based;
    }
    // A displacement from a known base moves with the swap of its ends.
    if (op.mode == Mode::AddrDisp && s[8 + op.reg].kind == Kind::Idx) {
        const Value& base = s[8 + op.reg];
        if (!IdxOffsetKept(base.v, base.v + static_cast<std::uint32_t>(op.disp), base.alt,
                           base.alt + static_cast<std::uint32_t>(op.disp)))
            Cannot(in.address, Disassemble(in) + ": a displacement from a port address plus an index");
    } else if (op.mode == Mode::AddrDisp && s[8 + op.reg].kind == Kind::Const) {
        const Value& base = s[8 + op.reg];
        for (int world = 0; world < 2; ++world) {
            const bool alt = world == 1;
            const std::uint32_t from = alt ? base.alt : base.v;
            const std::uint32_t to = from + static_cast<std::uint32_t>(op.disp);
            const std::int32_t want = static_cast<std::int32_t>(SwappedAddress(to) - SwappedAddress(from));
            if ((!IsPadPort(from) && !IsPadPort(to)) || want == op.disp) {
                keeps_[world].push_back({in.address, in.length});
                continue;
            }
            if (want < -32768 || want > 32767) {
                Cannot(in.address, Disassemble(in) + ": the displacement does not fit");
                continue;
            }
            Instruction n = in;
            for (int i = 0; i < 2; ++i)
                if (&in.op[i] == &op) n.op[i].disp = want;
            NeedRewrite(in, op.extOffset, {static_cast<std::uint8_t>(want >> 8), static_cast<std::uint8_t>(want)}, 2,
                        Disassemble(in) + " -> " + Disassemble(n), alt);
        }
    }
    if ((op.mode == Mode::PostInc || op.mode == Mode::PreDec) && (IsPadPort(ea.v) || IsPadPort(ea.alt)))
        Cannot(in.address, Disassemble(in) + ": the register steps past a port by itself");
    accesses_.push_back(a);
}

// Where an index joins a port constant: the form is turned round so that the
// index is subtracted where it was added and the other way round; the swap
// then lets index 0 reach the other pad and index 2 (the second pad) the first.
// Whether data register `reg` and the condition codes are dead from `from`
// on: on every path the code may take, each is written whole before it is
// read. Calls to known routines that come back the plain way are followed;
// an rts with no call followed goes back after every known call of the
// routines it ends, when every call and jump in the code reached is followed.
// Anything else (a jump or call not known, a trap, rte, a routine entered
// otherwise than by a known call) counts as a use, and so does too long a
// search.
bool Analyzer::DeadFrom(std::uint32_t from, unsigned reg) {
    // The register's low word and its high word apart: a word written is
    // enough before a byte or word of it is read.
    constexpr std::uint8_t kLow = 1, kNzvc = 2, kX = 4, kHigh = 8, kReg = kLow | kHigh;
    struct Path {
        std::uint32_t pc;
        std::uint8_t live;
        std::vector<std::uint32_t> returns;
    };
    std::vector<Path> work{{from, static_cast<std::uint8_t>(kReg | kNzvc | kX), {}}};
    std::set<std::tuple<std::uint32_t, std::uint8_t, std::vector<std::uint32_t>>> seen;
    std::unordered_set<std::uint32_t> rootSet(roots_.begin(), roots_.end());
    int steps = 0;
    Instruction in;
    while (!work.empty()) {
        Path p = std::move(work.back());
        work.pop_back();
        while (p.live != 0) {
            if (++steps > 20000) return false;
            if (!seen.insert({p.pc, p.live, p.returns}).second) break;
            if (!InImage(p.pc) || (Flags(p.pc) & kStart) == 0 || !Decode(image_ + p.pc, size_ - p.pc, p.pc, in))
                return false;
            std::uint8_t reads = 0;
            std::uint8_t writes = 0;
            const bool wholeRead = in.mnemonic == Mnemonic::Swap || in.mnemonic == Mnemonic::Divu ||
                                   in.mnemonic == Mnemonic::Divs || in.mnemonic == Mnemonic::Exg;
            const bool bitOp = in.mnemonic == Mnemonic::Btst || in.mnemonic == Mnemonic::Bchg ||
                               in.mnemonic == Mnemonic::Bclr || in.mnemonic == Mnemonic::Bset;
            const bool lowBit = bitOp && in.op[0].mode == Mode::Immediate && (in.op[0].value & 31) < 16;
            const std::uint8_t sized = (in.size == Size::Long && !lowBit) || wholeRead ? kReg : kLow;
            for (int i = 0; i < in.operandCount && i < 2; ++i) {
                const Operand& o = in.op[i];
                if (o.mode == Mode::DataReg && o.reg == reg) {
                    if ((o.access & kRead) != 0) reads |= sized;
                    else if ((o.access & kWrite) != 0 && in.size != Size::Byte) writes |= sized;
                }
                if ((o.mode == Mode::AddrIndex || o.mode == Mode::PcIndex) && !o.indexIsAddr && o.indexReg == reg)
                    reads |= o.indexLong ? kReg : kLow;
                if (o.mode == Mode::RegList && (o.value & DataRegBit(reg)) != 0) {
                    if ((o.access & kRead) != 0) reads |= sized;
                    else writes |= kReg;  // movem loads sign-extend words: the whole register
                }
            }
            bool readsNzvc = false;
            bool readsX = false;
            bool setsNzvc = false;
            bool setsX = false;
            const bool toAddrReg = in.operandCount == 2 && in.op[1].mode == Mode::AddrReg;
            switch (in.mnemonic) {
                case Mnemonic::Bcc: readsNzvc = true; break;
                case Mnemonic::DBcc:
                case Mnemonic::Scc: readsNzvc = in.condition >= 2; break;
                case Mnemonic::Addx: case Mnemonic::Subx: case Mnemonic::Negx: case Mnemonic::Abcd:
                case Mnemonic::Sbcd: case Mnemonic::Nbcd: case Mnemonic::Roxl: case Mnemonic::Roxr:
                case Mnemonic::MoveFromSr: case Mnemonic::AndiToCcr: case Mnemonic::OriToCcr:
                case Mnemonic::EoriToCcr: case Mnemonic::AndiToSr: case Mnemonic::OriToSr: case Mnemonic::EoriToSr:
                case Mnemonic::Trapv:
                    readsNzvc = readsX = true;
                    break;
                case Mnemonic::MoveToCcr: case Mnemonic::MoveToSr: setsNzvc = setsX = true; break;
                case Mnemonic::Move: case Mnemonic::Moveq: case Mnemonic::Tst: case Mnemonic::And: case Mnemonic::Andi:
                case Mnemonic::Or: case Mnemonic::Ori: case Mnemonic::Eor: case Mnemonic::Eori: case Mnemonic::Not:
                case Mnemonic::Clr: case Mnemonic::Ext: case Mnemonic::Swap: case Mnemonic::Muls: case Mnemonic::Mulu:
                case Mnemonic::Cmp: case Mnemonic::Cmpa: case Mnemonic::Cmpi: case Mnemonic::Cmpm: case Mnemonic::Tas:
                case Mnemonic::Rol: case Mnemonic::Ror:
                    setsNzvc = true;
                    break;
                case Mnemonic::Add: case Mnemonic::Addi: case Mnemonic::Sub: case Mnemonic::Subi: case Mnemonic::Neg:
                    setsNzvc = setsX = true;
                    break;
                case Mnemonic::Addq: case Mnemonic::Subq: setsNzvc = setsX = !toAddrReg; break;
                case Mnemonic::Asl: case Mnemonic::Asr: case Mnemonic::Lsl: case Mnemonic::Lsr:
                    setsNzvc = true;
                    setsX = in.operandCount == 1 || in.op[0].mode == Mode::Quick;  // a count in a register may be 0
                    break;
                case Mnemonic::Trap: case Mnemonic::Rte: case Mnemonic::Rtr: case Mnemonic::Stop: case Mnemonic::Reset:
                case Mnemonic::Illegal: case Mnemonic::Invalid:
                    return false;
                default: break;
            }
            if ((reads & p.live) != 0 || (readsNzvc && (p.live & kNzvc) != 0) || (readsX && (p.live & kX) != 0))
                return false;
            p.live &= static_cast<std::uint8_t>(~writes);
            if (setsNzvc) p.live &= static_cast<std::uint8_t>(~kNzvc);
            if (setsX) p.live &= static_cast<std::uint8_t>(~kX);
            if (p.live == 0) break;
            const std::uint32_t next = p.pc + in.length;
            switch (in.flow) {
                case Flow::Next: p.pc = next; continue;
                case Flow::Branch: p.pc = in.target; continue;
                case Flow::CondBranch: work.push_back({in.target, p.live, p.returns}); p.pc = next; continue;
                case Flow::Jump:
                    if (!in.targetKnown) return false;
                    p.pc = in.target;
                    continue;
                case Flow::Call:
                    if (!in.targetKnown || p.returns.size() >= 8 || !ReturnsPlainly(in.target)) return false;
                    p.returns.push_back(next);
                    p.pc = in.target;
                    continue;
                case Flow::Return: {
                    if (in.mnemonic != Mnemonic::Rts) return false;
                    if (!p.returns.empty()) {
                        p.pc = p.returns.back();
                        p.returns.pop_back();
                        continue;
                    }
                    // Back to every known caller of the routines this rts ends;
                    // a call or jump not followed anywhere may be another caller.
                    for (std::uint32_t site : unknownSites_)
                        if (resolved_.count(site) == 0 || unknownAt_.count(site) != 0) return false;
                    const auto owners = returnOwners_.find(p.pc);
                    if (owners == returnOwners_.end() || owners->second.empty()) return false;
                    for (std::uint32_t fn : owners->second) {
                        const auto sites = callSites_.find(fn);
                        if (rootSet.count(fn) != 0 || sites == callSites_.end() || sites->second.empty() ||
                            resolved_.count(fn) != 0)
                            return false;
                        for (std::uint32_t site : sites->second) {
                            Instruction call;
                            if (!Decode(image_ + site, size_ - site, site, call)) return false;
                            work.push_back({site + call.length, p.live, {}});
                        }
                    }
                    break;
                }
                default: return false;
            }
            break;
        }
    }
    return true;
}

void Analyzer::IndexSite(const Instruction& in, const State& s) {
    const Operand& src = in.op[0];
    const Operand& dst = in.op[1];
    if (in.operandCount != 2 || (dst.mode != Mode::AddrReg && dst.mode != Mode::DataReg)) return;
    const Value& base = s[Slot(dst)];
    if (base.kind == Kind::Const ? !(IsPadPort(base.v) || IsPadPort(base.alt))
                                 : !(src.mode == Mode::Immediate && IsPadPort(src.value)))
        return;  // no port constant meets an index here
    const std::string what = Disassemble(in);
    auto isFallthroughOnly = [&](std::uint32_t a) { return (Flags(a) & kLeader) == 0; };

    const bool regSource = src.mode == Mode::DataReg || src.mode == Mode::AddrReg;
    const int srcIndex = Slot(src);
    if ((in.mnemonic == Mnemonic::Adda || in.mnemonic == Mnemonic::Suba) && regSource &&
        s[srcIndex].kind == Kind::Top && base.kind == Kind::Const && dst.mode == Mode::AddrReg) {
        // The loader just before, if it is one, decides the pair.
        Instruction prev;
        bool adjacent = false;
        bool prevIsLea = false;
        if (in.address >= 6 && (Flags(in.address - 6) & kStart) != 0 && isFallthroughOnly(in.address) &&
            Decode(image_ + in.address - 6, 6, in.address - 6, prev) && prev.length == 6 &&
            prev.op[1].mode == Mode::AddrReg && prev.op[1].reg == dst.reg &&
            ((prev.mnemonic == Mnemonic::Lea && prev.op[0].mode == Mode::AbsLong) ||
             (prev.mnemonic == Mnemonic::Movea && prev.size == Size::Long && prev.op[0].mode == Mode::Immediate))) {
            adjacent = true;
            prevIsLea = prev.mnemonic == Mnemonic::Lea;
        }
        if (adjacent && prevIsLea && in.mnemonic == Mnemonic::Suba && in.size == Size::Long &&
            src.mode == Mode::DataReg) {
            // lea (C).l,An; suba.l Dn,An; suba.l Dn,An  ->  add.l Dn,Dn; addi.l #C,Dn; movea.l Dn,An
            // (the reverse of the rewrite above), where Dn and the condition codes are dead after it
            Instruction again;
            const std::uint32_t after = in.address + 2;
            if (after + 2 <= size_ && (Flags(after) & kStart) != 0 && isFallthroughOnly(after) &&
                Decode(image_ + after, 2, after, again) && again.opcode == in.opcode && DeadFrom(after + 2, src.reg)) {
                const std::uint16_t add = static_cast<std::uint16_t>(0xD080 | (src.reg << 9) | src.reg);
                const std::uint16_t addi = static_cast<std::uint16_t>(0x0680 | src.reg);
                const std::uint16_t movea = static_cast<std::uint16_t>(0x2040 | (dst.reg << 9) | src.reg);
                std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(add >> 8), static_cast<std::uint8_t>(add),
                                                   static_cast<std::uint8_t>(addi >> 8), static_cast<std::uint8_t>(addi)};
                for (int i = 2; i < 6; ++i) bytes.push_back(image_[prev.address + i]);
                bytes.push_back(static_cast<std::uint8_t>(movea >> 8));
                bytes.push_back(static_cast<std::uint8_t>(movea));
                NeedTripleRewrite(prev, what + "; " + Disassemble(again), bytes, {2, 6, 2});
                return;
            }
        }
        if (adjacent && !prevIsLea && in.mnemonic == Mnemonic::Suba) {
            // movea.l #C,An; suba Xn,An; suba Xn,An  ->  movea Xn,An; adda Xn,An; adda.l #C,An
            // (the index counted twice, as gcc makes a pad's address of its number)
            Instruction again;
            const std::uint32_t after = in.address + 2;
            if (after + 2 <= size_ && (Flags(after) & kStart) != 0 && isFallthroughOnly(after) &&
                Decode(image_ + after, 2, after, again) && again.opcode == in.opcode) {
                const std::uint16_t movea = static_cast<std::uint16_t>(
                    (in.size == Size::Word ? 0x3040 : 0x2040) | (dst.reg << 9) | (src.mode == Mode::AddrReg ? 8 : 0) | src.reg);
                const std::uint16_t addaIndex = static_cast<std::uint16_t>(in.opcode ^ 0x4000);  // suba -> adda, same operands
                const std::uint16_t adda = static_cast<std::uint16_t>(0xD1FC | (dst.reg << 9));
                std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(movea >> 8), static_cast<std::uint8_t>(movea),
                                                   static_cast<std::uint8_t>(addaIndex >> 8), static_cast<std::uint8_t>(addaIndex),
                                                   static_cast<std::uint8_t>(adda >> 8), static_cast<std::uint8_t>(adda)};
                for (int i = 2; i < 6; ++i) bytes.push_back(image_[prev.address + i]);
                NeedTripleRewrite(prev, what + "; " + Disassemble(again), bytes, {2, 2, 6});
                return;
            }
        }
        if (adjacent && !prevIsLea) {
            if (in.mnemonic == Mnemonic::Adda) {
                Cannot(prev.address, Disassemble(prev) + "; " + what + ": no same-length form subtracts the index");
                return;
            }
            // movea.l #C,An; suba Xn,An  ->  movea Xn,An; adda.l #C,An
            const std::uint16_t movea = static_cast<std::uint16_t>(
                (in.size == Size::Word ? 0x3040 : 0x2040) | (dst.reg << 9) | (src.mode == Mode::AddrReg ? 8 : 0) | src.reg);
            const std::uint16_t adda = static_cast<std::uint16_t>(0xD1FC | (dst.reg << 9));
            std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(movea >> 8), static_cast<std::uint8_t>(movea),
                                               static_cast<std::uint8_t>(adda >> 8), static_cast<std::uint8_t>(adda)};
            for (int i = 2; i < 6; ++i) bytes.push_back(image_[prev.address + i]);
            NeedPairRewrite(prev, what, bytes, 2);
            return;
        }
        // The index counted twice (adda Xn,An; adda Xn,An): turning one round
        // would cancel the other, and the pair as a whole has no twin here.
        {
            Instruction again;
            const std::uint32_t after = in.address + 2;
            if (after + 2 <= size_ && (Flags(after) & kStart) != 0 && isFallthroughOnly(after) &&
                Decode(image_ + after, 2, after, again) && again.opcode == in.opcode) {
                Cannot(in.address, what + "; " + Disassemble(again) +
                                       ": the index is counted twice, in a form that cannot be turned round");
                return;
            }
        }
        // adda <-> suba on its own (the base loaded elsewhere, or by lea just before)
        const std::uint16_t op = static_cast<std::uint16_t>(in.opcode ^ 0x4000);  // 0xD... <-> 0x9...
        Instruction n;
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(op >> 8), static_cast<std::uint8_t>(op)};
        Decode(bytes, 2, in.address, n);
        NeedRewrite(in, 0, {bytes[0], bytes[1]}, 2, what + " -> " + Disassemble(n), false);
        NeedRewrite(in, 0, {bytes[0], bytes[1]}, 2, what + " -> " + Disassemble(n), true);
        return;
    }
    // adda.l #C,An with An unknown: the pair movea Xn,An; adda.l #C,An
    if (in.mnemonic == Mnemonic::Adda && in.size == Size::Long && src.mode == Mode::Immediate &&
        base.kind == Kind::Top && IsPadPort(src.value) && dst.mode == Mode::AddrReg) {
        Instruction prev;
        if (in.address >= 2 && (Flags(in.address - 2) & kStart) != 0 && isFallthroughOnly(in.address) &&
            Decode(image_ + in.address - 2, 2, in.address - 2, prev) && prev.mnemonic == Mnemonic::Movea &&
            prev.length == 2 && prev.op[1].reg == dst.reg &&
            (prev.op[0].mode == Mode::DataReg || prev.op[0].mode == Mode::AddrReg) &&
            !(prev.op[0].mode == Mode::AddrReg && prev.op[0].reg == dst.reg) &&
            s[Slot(prev.op[0])].kind == Kind::Top) {
            // movea Xn,An; adda.l #C,An  ->  movea.l #C,An; suba Xn,An
            const std::uint16_t movea = static_cast<std::uint16_t>(0x207C | (dst.reg << 9));
            const std::uint16_t suba = static_cast<std::uint16_t>(
                (prev.size == Size::Word ? 0x90C0 : 0x91C0) | (dst.reg << 9) |
                (prev.op[0].mode == Mode::AddrReg ? 8 : 0) | prev.op[0].reg);
            std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(movea >> 8), static_cast<std::uint8_t>(movea)};
            for (int i = 2; i < 6; ++i) bytes.push_back(image_[in.address + i]);
            bytes.push_back(static_cast<std::uint8_t>(suba >> 8));
            bytes.push_back(static_cast<std::uint8_t>(suba));
            NeedPairRewrite(prev, what, bytes, 6);
            return;
        }
        // movea Xn,An; adda Xn,An; adda.l #C,An  ->  movea.l #C,An; suba Xn,An; suba Xn,An
        // (the form gcc makes of (vu8*)C + port * 2)
        Instruction first;
        Instruction second;
        if (in.address >= 4 && (Flags(in.address - 4) & kStart) != 0 && (Flags(in.address - 2) & kStart) != 0 &&
            isFallthroughOnly(in.address) && isFallthroughOnly(in.address - 2) &&
            Decode(image_ + in.address - 4, 2, in.address - 4, first) && first.mnemonic == Mnemonic::Movea &&
            Decode(image_ + in.address - 2, 2, in.address - 2, second) && second.mnemonic == Mnemonic::Adda &&
            first.op[1].reg == dst.reg && second.op[1].reg == dst.reg && first.size == second.size &&
            (first.op[0].mode == Mode::DataReg || first.op[0].mode == Mode::AddrReg) &&
            first.op[0].mode == second.op[0].mode && first.op[0].reg == second.op[0].reg &&
            !(first.op[0].mode == Mode::AddrReg && first.op[0].reg == dst.reg)) {
            const std::uint16_t movea = static_cast<std::uint16_t>(0x207C | (dst.reg << 9));
            const std::uint16_t suba = static_cast<std::uint16_t>(second.opcode ^ 0x4000);  // adda -> suba, same operands
            std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(movea >> 8), static_cast<std::uint8_t>(movea)};
            for (int i = 2; i < 6; ++i) bytes.push_back(image_[in.address + i]);
            for (int i = 0; i < 2; ++i) {
                bytes.push_back(static_cast<std::uint8_t>(suba >> 8));
                bytes.push_back(static_cast<std::uint8_t>(suba));
            }
            NeedTripleRewrite(first, Disassemble(second) + "; " + what, bytes, {6, 2, 2});
            return;
        }
        Cannot(in.address, what + ": the index is added to a port address in a form that cannot be turned round");
        return;
    }
    // add.l Dn,Dn; addi.l #C,Dn; movea.l Dn,An  ->  lea (C).l,An; suba.l Dn,An; suba.l Dn,An
    // where Dn and the condition codes are dead after it (Dn then keeps the index)
    if (in.mnemonic == Mnemonic::Addi && in.size == Size::Long && dst.mode == Mode::DataReg &&
        src.mode == Mode::Immediate && IsPadPort(src.value) && base.kind != Kind::Const && in.address >= 2) {
        Instruction doubling;
        Instruction move;
        const std::uint32_t at = in.address;
        if ((Flags(at - 2) & kStart) != 0 && isFallthroughOnly(at) && at + 8 <= size_ && (Flags(at + 6) & kStart) != 0 &&
            isFallthroughOnly(at + 6) && Decode(image_ + at - 2, 2, at - 2, doubling) &&
            doubling.mnemonic == Mnemonic::Add && doubling.size == Size::Long && doubling.op[0].mode == Mode::DataReg &&
            doubling.op[0].reg == dst.reg && doubling.op[1].mode == Mode::DataReg && doubling.op[1].reg == dst.reg &&
            Decode(image_ + at + 6, 2, at + 6, move) && move.mnemonic == Mnemonic::Movea && move.size == Size::Long &&
            move.op[0].mode == Mode::DataReg && move.op[0].reg == dst.reg) {
            if (!DeadFrom(at + 8, dst.reg)) {
                Cannot(at, what + ": the index is added to a port address in a data register, which (or the "
                           "condition codes) the code uses after it");
                return;
            }
            const std::uint16_t lea = static_cast<std::uint16_t>(0x41F9 | (move.op[1].reg << 9));
            const std::uint16_t suba = static_cast<std::uint16_t>(0x91C0 | (move.op[1].reg << 9) | dst.reg);
            std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(lea >> 8), static_cast<std::uint8_t>(lea)};
            for (int i = 2; i < 6; ++i) bytes.push_back(image_[at + i]);
            for (int i = 0; i < 2; ++i) {
                bytes.push_back(static_cast<std::uint8_t>(suba >> 8));
                bytes.push_back(static_cast<std::uint8_t>(suba));
            }
            NeedTripleRewrite(doubling, what + "; " + Disassemble(move), bytes, {6, 2, 2});
            return;
        }
    }
    // Any other way of adding a port constant to an unknown value
    if ((in.mnemonic == Mnemonic::Addi || in.mnemonic == Mnemonic::Add || in.mnemonic == Mnemonic::Adda) &&
        src.mode == Mode::Immediate && in.size == Size::Long && IsPadPort(src.value) && base.kind != Kind::Const) {
        Cannot(in.address, what + ": the index is added to a port address in a form that cannot be turned round");
    }
}

void Analyzer::Record(const State& s, const Instruction& in) {
    // The registers read here that hold more than one constant: each
    // combination of their values is recorded on its own.
    int slots[4];
    int count = 0;
    auto note = [&](int r) {
        if (s[r].kind != Kind::Const || s[r].n < 2) return;
        for (int i = 0; i < count; ++i)
            if (slots[i] == r) return;
        if (count < 4) slots[count++] = r;
    };
    for (int i = 0; i < in.operandCount && i < 2; ++i) {
        const Operand& op = in.op[i];
        if (op.mode == Mode::DataReg || op.mode == Mode::AddrReg) note(Slot(op));
        if (op.mode >= Mode::AddrInd && op.mode <= Mode::AddrIndex) note(8 + op.reg);
        if (op.mode == Mode::AddrIndex || op.mode == Mode::PcIndex) note((op.indexIsAddr ? 8 : 0) + op.indexReg);
    }
    if (count == 0) {
        RecordOne(s, in);
        return;
    }
    int total = 1;
    for (int i = 0; i < count; ++i) total *= s[slots[i]].n;
    State t = s;
    for (int combo = 0; combo < total; ++combo) {
        int c = combo;
        for (int i = 0; i < count; ++i) {
            const Value& x = s[slots[i]];
            const int k = c % x.n;
            c /= x.n;
            t[slots[i]] = Const(x.V(k), x.Alt(k));
        }
        RecordOne(t, in);
    }
}

void Analyzer::RecordOne(const State& s, const Instruction& in) {
    for (int i = 0; i < in.operandCount && i < 2; ++i) RecordAccess(s, in, in.op[i]);
    // A port address put in memory (other than saved on the stack) may be
    // read back anywhere: what the code does with it cannot be told.
    if (in.operandCount == 2 && IsMemory(in.op[1].mode) && !IsStackPush(in.op[1]) &&
        (in.op[1].access & kWrite) != 0) {
        bool io = false;
        if (in.mnemonic == Mnemonic::Movem) {
            for (int r = 0; r < kRegs; ++r)
                if (((in.op[0].value >> r) & 1) != 0 && s[r].IoIsh()) io = true;
        } else if ((in.mnemonic == Mnemonic::Move || in.mnemonic == Mnemonic::Movea) && in.size == Size::Long) {
            io = SourceValue(s, in.op[0], Size::Long).IoIsh();
        }
        if (io) Doubt(in.address, Disassemble(in) + ": a port address is kept in memory");
    }
    const Operand& src = in.op[0];
    const Operand& dst = in.op[1];
    const bool dstIsReg = in.operandCount == 2 && (dst.mode == Mode::DataReg || dst.mode == Mode::AddrReg);
    if (in.mnemonic == Mnemonic::Lea && src.mode == Mode::AddrIndex) {
        const Value ea = EffectiveAddress(s, src, Size::Long);
        if (ea.kind == Kind::Idx && (IsIoAddress(ea.v) || IsIoAddress(ea.alt)))
            Cannot(in.address, Disassemble(in) + ": the index is added by the addressing mode");
    }
    if (!dstIsReg) return;
    State after = s;
    Transfer(after, in, false);
    const int r = Slot(dst);
    const Value& was = s[r];
    const Value& now = after[r];
    switch (in.mnemonic) {
        case Mnemonic::Addq:
        case Mnemonic::Subq:
            if (was.kind != Kind::Top && now.kind != Kind::Top)
                Step(in, was, static_cast<std::int32_t>(now.v - was.v), now);
            break;
        case Mnemonic::Lea:
            if (src.mode == Mode::AddrDisp && s[8 + src.reg].kind != Kind::Top)
                Step(in, s[8 + src.reg], src.disp, now);
            break;
        case Mnemonic::Adda:
        case Mnemonic::Suba:
        case Mnemonic::Add:
        case Mnemonic::Sub:
        case Mnemonic::Addi:
        case Mnemonic::Subi:
            if ((src.mode == Mode::Immediate || SourceValue(s, src, in.size).kind == Kind::Const) &&
                was.kind != Kind::Top && now.kind != Kind::Top && now.v - was.v == now.alt - was.alt)
                Step(in, was, static_cast<std::int32_t>(now.v - was.v), now);
            else if (now.kind == Kind::Const && now.n == 1 && (IsPadPort(now.v) || IsPadPort(now.alt)) &&
                     now.alt != SwappedAddress(now.v))
                // a port literal added to a known number: the swap moves the sum elsewhere
                Cannot(in.address, Disassemble(in) + ": after the swap the sum is not the other pad's address");
            else
                IndexSite(in, s);
            break;
        default: break;
    }
}

bool SameOrMovedPatterns(const std::uint8_t* image, std::size_t size, const Rewrite& w) {
    // The swap counts and changes 00 A1 00 xx; a rewrite may carry one of its
    // own along, but must not make or break one with its neighbours.
    const std::size_t lo = w.address >= 3 ? w.address - 3 : 0;
    const std::size_t hi = std::min<std::size_t>(size, std::size_t{w.address} + w.length + 3);
    auto at = [&](std::size_t i, bool after) {
        if (i >= w.address && i < std::size_t{w.address} + w.length) return (after ? w.after : w.before)[i - w.address];
        return image[i];
    };
    auto count = [&](bool after, std::vector<std::size_t>& where) {
        for (std::size_t i = lo; i + 3 < hi; ++i) {
            if (IsPortLiteral(at(i, after), at(i + 1, after), at(i + 2, after), at(i + 3, after))) where.push_back(i);
        }
    };
    std::vector<std::size_t> a;
    std::vector<std::size_t> b;
    count(false, a);
    count(true, b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool inside = a[i] >= w.address && a[i] + 4 <= std::size_t{w.address} + w.length &&
                            b[i] >= w.address && b[i] + 4 <= std::size_t{w.address} + w.length;
        if (a[i] != b[i] && !inside) return false;
    }
    return true;
}

// True when the swap alone changes nothing in the reached code but 32-bit
// port literals: then the swapped image is read the same way, with only
// those values exchanged, and what is found for one holds for the other.
bool Analyzer::SwapKeepsCode() const {
    for (std::size_t p = 0; p + 3 < size_; ++p) {
        if (!IsPortLiteral(image_[p], image_[p + 1], image_[p + 2], image_[p + 3])) continue;
        const std::uint8_t b3 = image_[p + 3];
        if (p + 3 < 256 && p + 3 >= 4) {
            // A vector's bytes: the swap may move an entry point.
            const std::size_t v = (p + 3) / 4 * 4;
            std::uint32_t a = 0;
            for (std::size_t i = v; i < v + 4; ++i) a = (a << 8) | image_[i];
            const std::uint32_t shift = static_cast<std::uint32_t>(8 * (v + 3 - (p + 3)));
            const std::uint32_t other = (a & ~(0xFFu << shift)) | (std::uint32_t{SwappedAddress(0xA10000u | b3) & 0xFFu} << shift);
            if (InImage(a & 0xFFFFFF) || InImage(other & 0xFFFFFF)) return false;
        }
        if ((Flags(p + 3) & kCovered) == 0) continue;
        bool literal = false;
        for (std::size_t back = 0; back <= 10 && back <= p + 3 && !literal; back += 1) {
            const std::size_t at = p + 3 - back;
            if ((Flags(at) & kStart) == 0) continue;
            Instruction in;
            if (!Decode(image_ + at, size_ - at, static_cast<std::uint32_t>(at), in)) continue;
            for (int i = 0; i < in.operandCount && i < 2; ++i) {
                const Operand& op = in.op[i];
                if (op.extSize == 4 && (op.mode == Mode::AbsLong || op.mode == Mode::Immediate) &&
                    at + op.extOffset == p)
                    literal = true;
            }
        }
        if (!literal) return false;
    }
    return true;
}

// What the swap alone does to the pads, from the accesses found: each
// access of a pad's register must reach the other pad's (both players kept,
// exchanged) or the same one (left as they were), all alike; a control
// register written with a value must get it at the other pad's. A loss seen
// is told even where other places cannot be; otherwise any doubt makes it
// unsure.
m68k::PlainVerdict Analyzer::Judge(bool& strictlyLost) const {
    bool lost = false;
    bool swapped = false;
    bool same = false;
    bool any = false;
    // A pad register stored with a value the code fixes is judged by what
    // each register gets; one value stored to both pads' registers of a kind
    // (the same value to every port, as start-up code does) does not tell
    // the players apart. Strictly, every pad access must move alike: that is
    // what the rewrites give, and what a second pass must see to undo them.
    bool strictMiss = false;
    bool strictSwapped = false;
    bool strictSame = false;
    auto isStore = [](const PortAccess& a) { return a.valueKnown && a.write && !a.read; };
    std::set<std::pair<std::uint32_t, std::uint32_t>> stored;  // before the swap
    std::set<std::pair<std::uint32_t, std::uint32_t>> got;     // after it
    for (const PortAccess& a : accesses_) {
        if (!isStore(a)) continue;
        auto note = [&](std::uint32_t t, std::uint32_t u) {
            stored.insert({t, a.value});
            got.insert({u, a.value});
        };
        note(a.target, a.targetAfterSwap);
        if (a.form == AccessForm::Indexed) note(a.secondTarget, a.secondTargetAfterSwap);
    }
    auto toEveryPad = [&](std::uint32_t t, std::uint32_t value) {
        return stored.count({t, value}) != 0 && stored.count({SwappedAddress(t), value}) != 0;
    };
    bool storesKept = true;
    bool storesSame = true;
    for (const PortAccess& a : accesses_) {
        auto judge = [&](std::uint32_t t, std::uint32_t u) {
            if (!IsPadPort(t)) return;
            any = true;
            const bool store = isStore(a);
            if (store) {
                if (!toEveryPad(t, a.value)) {
                    storesKept = storesKept && got.count({SwappedAddress(t), a.value}) != 0;
                    storesSame = storesSame && got.count({t, a.value}) != 0;
                }
                if (u == SwappedAddress(t)) strictSwapped = true;
                else if (u == t) strictSame = true;
                else strictMiss = true;
                return;
            }
            if (u == SwappedAddress(t)) swapped = true;
            else if (u == t) same = true;
            else lost = true;
        };
        judge(a.target, a.targetAfterSwap);
        if (a.form == AccessForm::Indexed) judge(a.secondTarget, a.secondTargetAfterSwap);
    }
    if (!storesKept && !(storesSame && !swapped)) lost = true;
    strictlyLost = lost || strictMiss || ((swapped || strictSwapped) && (same || strictSame));
    if (lost) return m68k::PlainVerdict::Lost;
    // Some pad accesses trade places and others stay: whether one pad then
    // drives both players depends on where each reading goes, which is not followed.
    if (!doubts_.empty() || (swapped && same)) return m68k::PlainVerdict::Unsure;
    return any ? m68k::PlainVerdict::Kept : m68k::PlainVerdict::NoAccess;
}

void Analyzer::Finish(Analysis& out) {
    // Rewrites of the image and of its swapped twin must both be possible and
    // safe, or none is made: then a second run on the result does the exact reverse.
    auto settle = [&](std::vector<Rewrite>& list, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& keeps) {
        std::sort(list.begin(), list.end(), [](const Rewrite& a, const Rewrite& b) { return a.address < b.address; });
        std::vector<Rewrite> unique;
        for (const Rewrite& w : list) {
            bool kept = false;
            for (const auto& [at, length] : keeps)
                kept = kept || (w.address < at + length && at < w.address + w.length);
            if (kept) {
                Cannot(w.address, w.text + ": the same instruction serves another value that must stay as it is");
                continue;
            }
            if (!unique.empty() && unique.back().address == w.address && unique.back().length == w.length &&
                unique.back().after == w.after)
                continue;
            if (!unique.empty() && unique.back().address + unique.back().length > w.address) {
                Cannot(w.address, w.text + ": overlaps another rewrite");
                continue;
            }
            bool ok = std::size_t{w.address} + w.length <= size_;
            for (std::uint32_t i = 0; ok && i < w.length; ++i) {
                const std::uint8_t f = Flags(w.address + i);
                if ((f & kCovered) == 0 || (f & kConflict) != 0) ok = false;
            }
            if (!ok) {
                Cannot(w.address, w.text + ": its bytes are shared with other code");
                continue;
            }
            if (!SameOrMovedPatterns(image_, size_, w)) {
                Cannot(w.address, w.text + ": would make or break a port address pattern");
                continue;
            }
            unique.push_back(w);
        }
        list.swap(unique);
    };
    settle(rewrites_, keeps_[0]);
    settle(altRewrites_, keeps_[1]);
    std::sort(unsure_.begin(), unsure_.end(), [](const Unsure& a, const Unsure& b) {
        return a.address != b.address ? a.address < b.address : a.reason < b.reason;
    });
    unsure_.erase(std::unique(unsure_.begin(), unsure_.end(),
                              [](const Unsure& a, const Unsure& b) { return a.address == b.address && a.reason == b.reason; }),
                  unsure_.end());
    if (exceeded_) {
        out.stoppedEarly = outOfMemory_ ? "it reached its memory limit" : "it reached its work limit";
        Doubt(0, "the analysis gave up before the end of the code (" + out.stoppedEarly + ")");
    }
    // Code not reached may hold pad code where a jump was not followed, or a
    // call not known to come back: I/O addresses in bytes not reached say so.
    std::size_t unfollowed = 0;
    for (std::uint32_t site : unknownSites_)
        if (resolved_.count(site) == 0 || unknownAt_.count(site) != 0) ++unfollowed;
    if ((unfollowed != 0 || !pendingCalls_.empty()) && !exceeded_) {
        for (std::size_t p = 0; p + 3 < size_; ++p) {
            if (image_[p] != 0 || image_[p + 1] != 0xA1 || image_[p + 2] != 0 || !IsPadPort(0xA10000u | image_[p + 3]))
                continue;
            if ((Flags(static_cast<std::uint32_t>(p)) & kCovered) != 0) continue;
            Doubt(static_cast<std::uint32_t>(p),
                  std::string("a port address in code not reached, past ") +
                      (unfollowed != 0 ? "a jump not followed" : "a call that does not come back the plain way"),
                  unfollowed != 0);
            break;
        }
    }
    bool strictlyLost = false;
    out.verdict = Judge(strictlyLost);
    // Told alike of an image and of what the rewrites and the swap make of it.
    partial_.lost = strictlyLost;
    partial_.entries.assign(callTargets_.begin(), callTargets_.end());
    partial_.entries.insert(partial_.entries.end(), roots_.begin(), roots_.end());
    for (std::uint32_t site : switchSites_) {
        const auto cases = resolved_.find(site);
        if (cases != resolved_.end())
            partial_.entries.insert(partial_.entries.end(), cases->second.begin(), cases->second.end());
    }
    std::sort(partial_.entries.begin(), partial_.entries.end());
    partial_.anySwitch = !switchSites_.empty();
    if (partial_.anySwitch && strictlyLost && !wary_) {
        const std::unordered_set<std::uint32_t> outside = ReachedOutsideSwitches();
        partial_.outside.assign(outside.begin(), outside.end());
        std::sort(partial_.outside.begin(), partial_.outside.end());
        for (std::uint32_t site : switchSites_) {
            const auto cases = resolved_.find(site);
            if (cases == resolved_.end()) continue;
            for (std::uint32_t target : cases->second) {
                const std::unordered_set<std::uint32_t> reached = ReachedFrom({target});
                partial_.cases.emplace_back(reached.begin(), reached.end());
                std::sort(partial_.cases.back().begin(), partial_.cases.back().end());
                partial_.caseSwitch.push_back(site);
            }
            const auto variable = switchVariable_.find(site);
            partial_.variable[site] = variable == switchVariable_.end() ? kUnknownVariable : variable->second;
        }
    }
    if (out.verdict == PlainVerdict::Lost && !switchSites_.empty()) {
        // A loss seen only in the cases of a switch on a variable (SGDK's
        // pad code picks a reader by the device found on each port) holds
        // only if such a case runs: the analysis cannot tell.
        const std::unordered_set<std::uint32_t> outside = ReachedOutsideSwitches();
        std::vector<PortAccess> all = accesses_;
        accesses_.erase(std::remove_if(accesses_.begin(), accesses_.end(),
                                       [&](const PortAccess& a) { return outside.count(a.address) == 0; }),
                        accesses_.end());
        bool strictlyOutside = false;
        const bool lostOutside = Judge(strictlyOutside) == PlainVerdict::Lost;
        accesses_.swap(all);
        if (!lostOutside) {
            Doubt(*switchSites_.begin(),
                  "a player is lost only in cases of a switch on a variable, which may not run (a device type, say)", true);
            out.verdict = PlainVerdict::Unsure;
            strictlyLost = false;
        }
    }
    if ((!rewrites_.empty() || !altRewrites_.empty()) && !SwapKeepsCode())
        unsure_.push_back({0, "the swap changes reached code other than port addresses"});
    // What is needed here and in the swapped twin must agree, or a second
    // run on the twin would rewrite what this one leaves.
    if (rewrites_.empty() != altRewrites_.empty())
        unsure_.push_back({0, "the rewrites needed before and after the swap do not match"});
    if (unsure_.empty() && partial_.lost) partial_.candidates = rewrites_;
    // A register not followed counts only in the cases of a switch on a
    // variable: there the other cases (another device's reader, say) do not
    // run with the case rewritten, while code that runs anyway may read the
    // same pad as a rewritten site. (Where a site's value goes is told apart.)
    if (!partial_.through.empty()) {
        if (switchSites_.empty()) {
            partial_.hardDoubt = true;
        } else {
            const std::unordered_set<std::uint32_t> outside = ReachedOutsideSwitches();
            for (std::uint32_t at : partial_.through) partial_.hardDoubt = partial_.hardDoubt || outside.count(at) != 0;
        }
    }
    std::sort(accesses_.begin(), accesses_.end(), [](const PortAccess& a, const PortAccess& b) { return a.address < b.address; });
    std::sort(doubts_.begin(), doubts_.end(), [](const Unsure& a, const Unsure& b) {
        return a.address != b.address ? a.address < b.address : a.reason < b.reason;
    });
    doubts_.erase(std::unique(doubts_.begin(), doubts_.end(),
                              [](const Unsure& a, const Unsure& b) { return a.address == b.address && a.reason == b.reason; }),
                  doubts_.end());
    out.accesses = std::move(accesses_);
    out.lostTrack.assign(lostTrack_.begin(), lostTrack_.end());
    out.doubts = std::move(doubts_);
    // Rewrites only where the swap alone loses a player, or moves the pads'
    // accesses unlike each other (an image the rewrites made looks so), and
    // everything the code does with the ports is known; what could not be
    // rewritten matters only then.
    if (out.verdict == PlainVerdict::Lost || (strictlyLost && out.verdict != PlainVerdict::Unsure)) {
        if (!out.doubts.empty()) unsure_.push_back({0, "the code's use of the ports is not known everywhere (see above)"});
        out.unsure = std::move(unsure_);
        if (out.unsure.empty()) out.rewrites = std::move(rewrites_);
    }
}

Analysis Analyzer::Run() {
    Analysis out;
    out.imageSize = size_;
    if (size_ < 8) return out;
    // Vector 0 is the stack pointer; the others point at code.
    std::unordered_set<std::uint32_t> entries;
    for (std::size_t v = 1; v < 64 && v * 4 + 4 <= size_; ++v) {
        const std::uint32_t a = ((std::uint32_t{image_[v * 4]} << 24) | (std::uint32_t{image_[v * 4 + 1]} << 16) |
                                 (std::uint32_t{image_[v * 4 + 2]} << 8) | image_[v * 4 + 3]) & 0xFFFFFF;
        if (InImage(a) && a >= 8) entries.insert(a);
    }
    roots_.assign(entries.begin(), entries.end());
    std::sort(roots_.begin(), roots_.end());
    out.entryPoints = roots_.size();

    std::vector<std::uint32_t> work;
    for (std::uint32_t r : roots_) MarkLeader(r, work);
    Discover(work);
    for (int round = 0; round < kMaxRounds && !exceeded_; ++round) {
        WalkFunctions();
        Propagate();
        if (!newRoots_) break;
        // Targets found through registers: discover from them and go again.
        work.clear();
        for (const auto& [site, list] : resolved_) {
            Instruction in;
            const bool call = Decode(image_ + site, size_ - site, site, in) && in.flow == Flow::Call;
            for (std::uint32_t target : list) {
                MarkLeader(target, work);
                if (call) {
                    callTargets_.insert(target);
                    callSites_[target].insert(site);
                }
            }
        }
        Discover(work);
    }
    // Final pass with the settled states.
    Instruction in;
    for (const Block& b : blocks_) {
        if (!b.reached) continue;
        State s = EntryState(b);
        std::uint32_t pc = b.address;
        bool first = true;
        while (InImage(pc)) {
            if (!first && (Flags(pc) & kLeader) != 0) break;
            first = false;
            if ((Flags(pc) & kStart) == 0 || !Decode(image_ + pc, size_ - pc, pc, in)) break;
            NotePartial(s, in);
            Transfer(s, in, true);
            if (!(in.flow == Flow::Next)) break;
            pc += in.length;
        }
    }
    out.reachedBytes = reachedBytes_;
    out.reachedInstructions = reachedInstructions_;
    for (std::uint32_t site : unknownSites_)
        if (resolved_.count(site) == 0 || unknownAt_.count(site) != 0) ++out.unfollowedJumps;
    out.budgetExceeded = exceeded_;
    Finish(out);
    return out;
}

}  // namespace

// Where the code is not followed everywhere, no rewrite is made at first.
// But a rewrite of an index site (movea.l d0,a0; adda.l #$A10003,a0 and its
// kin) changes nothing but the value the site gives its register: when that
// value, and whatever is worked out from it, reaches only accesses that are
// known (never a register access not followed, a jump or call not followed,
// nor memory), the site can be turned round on its own and the rest of the
// code behaves as after the swap alone. To see where a site's value goes, the
// code is read again with every other I/O address in its instructions made
// an ordinary number: then only that site's value can be an I/O address.
// The sites are told apart the same way in the image and in its swapped twin
// (a second pass makes the same choice and gives the bytes back).
Analysis Analyze(const std::uint8_t* image, std::size_t size) {
    Analysis out;
    Analyzer::Partial partial;
    {
        Analyzer analyzer(image, size);
        out = analyzer.Run();
        partial = std::move(analyzer.partial_);
    }
    constexpr std::size_t kMaxSites = 32;
    if (!out.rewrites.empty() || out.doubts.empty() || out.budgetExceeded || !partial.lost || partial.hardDoubt ||
        partial.candidates.empty())
        return out;
    std::sort(partial.literals.begin(), partial.literals.end());
    partial.literals.erase(std::unique(partial.literals.begin(), partial.literals.end()), partial.literals.end());
    // Each rewrite must hold exactly one of those I/O addresses: its site's.
    std::vector<std::uint32_t> siteOf;
    std::vector<std::uint32_t> sites;
    for (const Rewrite& w : partial.candidates) {
        std::uint32_t found = 0;
        int count = 0;
        for (std::uint32_t at : partial.literals)
            if (at >= w.address && at + 4 <= std::uint32_t{w.address} + w.length) {
                found = at;
                ++count;
            }
        if (count != 1) return out;
        siteOf.push_back(found);
        if (std::find(sites.begin(), sites.end(), found) == sites.end()) sites.push_back(found);
    }
    if (sites.size() > kMaxSites) return out;
    std::vector<std::uint8_t> plain;
    try {
        plain.assign(image, image + size);
    } catch (const std::bad_alloc&) {
        return out;
    }
    // An ordinary number in place of each I/O address: a RAM-like one, no
    // I/O address and no routine of the image, so it is forgotten like
    // any other number.
    auto blank = [&](std::uint32_t at) {
        plain[at + 1] = 0xE0;
        plain[at + 2] = 0x00;
    };
    for (std::uint32_t at : partial.literals)
        if (std::size_t{at} + 4 <= size) blank(at);
    // A site is named by the first instruction of its rewrite.
    auto named = [&](std::uint32_t site) -> std::uint32_t {
        for (std::size_t i = 0; i < siteOf.size(); ++i)
            if (siteOf[i] == site) return partial.candidates[i].address;
        return site;
    };
    std::set<std::uint32_t> clean;
    std::set<std::uint32_t> reads;  // sites whose value is read through (a pad's data, say)
    for (std::uint32_t site : sites) {
        std::copy(image + site, image + site + 4, plain.begin() + site);
        Analyzer alone(plain.data(), size);
        alone.wary_ = true;
        const Analysis seen = alone.Run();
        const Analyzer::Partial& p = alone.partial_;
        for (const PortAccess& access : seen.accesses)
            if (access.read) reads.insert(site);
        if (p.throughRead) reads.insert(site);
        if (!seen.budgetExceeded && !p.hardDoubt && p.through.empty() && p.escapes.empty()) clean.insert(site);
        else
            out.sitesLeft.push_back({named(site), "its value reaches a place the analysis cannot follow"});
        blank(site);
    }
    // A routine (or a switch's case) with one site left alone keeps all its
    // sites as they are: a pad's control and data registers reached from two
    // sites go together.
    auto routineOf = [&](std::uint32_t at) -> std::uint32_t {
        const auto it = std::upper_bound(partial.entries.begin(), partial.entries.end(), at);
        return it == partial.entries.begin() ? 0 : *(it - 1);
    };
    std::set<std::uint32_t> leftRoutines;
    for (std::uint32_t site : sites)
        if (clean.count(site) == 0) leftRoutines.insert(routineOf(site));
    for (std::uint32_t site : sites)
        if (clean.count(site) != 0 && leftRoutines.count(routineOf(site)) != 0) {
            clean.erase(site);
            out.sitesLeft.push_back({named(site), "a site of the same routine is left as the swap leaves it"});
        }
    std::sort(out.sitesLeft.begin(), out.sitesLeft.end(),
              [](const Unsure& a, const Unsure& b) { return a.address < b.address; });
    // A pad read from a site left as it is may be the one a rewritten site
    // reads in other frames. That cannot be where each runs only in cases
    // of switches on variables, no case reaches both, and two switches that
    // reach them are on two variables told apart (a port's device each, as
    // SGDK has it): the variable picks one case, and while it holds, the same
    // one each frame. Otherwise nothing is rewritten. Control registers a site
    // left only writes to do not read a player's pad.
    auto inside = [&](std::uint32_t at) {
        return partial.anySwitch && !std::binary_search(partial.outside.begin(), partial.outside.end(), at);
    };
    auto reaches = [&](std::size_t c, std::uint32_t at) {
        return std::binary_search(partial.cases[c].begin(), partial.cases[c].end(), at);
    };
    auto apart = [&](std::uint32_t left, std::uint32_t rewritten) {
        if (!inside(left) || !inside(rewritten)) return false;
        for (std::size_t c = 0; c < partial.cases.size(); ++c) {
            if (!reaches(c, left)) continue;
            if (reaches(c, rewritten)) return false;
            for (std::size_t d = 0; d < partial.cases.size(); ++d) {
                if (!reaches(d, rewritten) || partial.caseSwitch[d] == partial.caseSwitch[c]) continue;
                const std::uint32_t one = partial.variable[partial.caseSwitch[c]];
                const std::uint32_t two = partial.variable[partial.caseSwitch[d]];
                if (one == kUnknownVariable || one == two) return false;
            }
        }
        return true;
    };
    for (std::uint32_t left : sites) {
        if (clean.count(left) != 0 || reads.count(left) == 0) continue;
        for (std::uint32_t kept : sites) {
            if (clean.count(kept) == 0 || reads.count(kept) == 0 || apart(named(left), named(kept))) continue;
            out.sitesLeft.push_back({named(kept), "a pad read here and one read from a site left as the swap leaves "
                                                  "it may be the same player's: nothing is rewritten"});
            return out;
        }
    }
    for (std::size_t i = 0; i < partial.candidates.size(); ++i)
        if (clean.count(siteOf[i]) != 0) out.rewrites.push_back(partial.candidates[i]);
    if (out.rewrites.empty()) return out;
    out.unsure.clear();
    bool onlySwitch = true;
    for (const Unsure& d : out.doubts)
        onlySwitch = onlySwitch && d.reason.find("only in cases of a switch") != std::string::npos;
    out.rewritesPartial = !onlySwitch || !out.sitesLeft.empty();
    return out;
}

Analysis FailedAnalysis(std::size_t size, const std::string& why) {
    Analysis out;
    out.imageSize = size;
    out.budgetExceeded = true;
    out.stoppedEarly = why;
    out.unsure.push_back({0, "the analysis failed (" + why + ")"});
    return out;
}

bool ApplyRewrites(std::uint8_t* image, std::size_t size, const std::vector<Rewrite>& rewrites) {
    for (const Rewrite& w : rewrites) {
        if (std::size_t{w.address} + w.length > size) return false;
        if (!std::equal(w.before.begin(), w.before.begin() + w.length, image + w.address)) return false;
    }
    for (const Rewrite& w : rewrites) std::copy(w.after.begin(), w.after.begin() + w.length, image + w.address);
    return true;
}

}  // namespace m68k
