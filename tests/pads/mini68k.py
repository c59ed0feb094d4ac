"""A small 68000 interpreter for the pad test programs: the integer
instructions they and their rewrites use, byte-exact from the image, with the
console's pads, the I/O registers and the work RAM around it.

Enough of the machine to tell which pad drives which player: a data
register of a pad reads its buttons (TH high: 0 TH C B Right Left Down Up,
a pressed button 0), the expansion port reads nothing plugged in, control
registers read back what was written, and every read and write of the I/O
block is counted. Anything outside the subset, or outside the ROM, RAM and
I/O, stops the run with a reason.
"""

IO_FIRST, IO_LAST = 0xA10000, 0xA1001F
VERSION = 0xA10001
PAD_DATA = {0xA10003: 1, 0xA10005: 2}
CONTROLS = (0xA10009, 0xA1000B, 0xA1000D)
RAM = 0xFF0000
B_BUTTON = 0x10


class Stop(Exception):
    """The program left the subset or the memory map."""


MASK = {1: 0xFF, 2: 0xFFFF, 4: 0xFFFFFFFF}
SIGN = {1: 0x80, 2: 0x8000, 4: 0x80000000}


def sext(value, size):
    value &= MASK[size]
    return value - (MASK[size] + 1) if value & SIGN[size] else value


class Machine:
    def __init__(self, image, frame_counter):
        self.rom = bytes(image)
        self.ram = bytearray(0x10000)
        self.d = [0] * 8
        self.a = [0] * 8
        self.pc = 0
        self.x = self.n = self.z = self.v = self.c = 0
        self.sr_high = 0x27
        self.pressed = set()          # pads (1, 2) whose B is held
        self.controls = {}
        self.reads = {}
        self.writes = {}
        self.frame_counter = frame_counter
        self.frame_done = False

    # -- memory ----------------------------------------------------------
    def _byte(self, address):
        address &= 0xFFFFFF
        if address < len(self.rom):
            return self.rom[address]
        if address >= RAM:
            return self.ram[address - RAM]
        if IO_FIRST <= address <= IO_LAST:
            if address & 1 == 0:
                return 0
            self.reads[address] = self.reads.get(address, 0) + 1
            if address in PAD_DATA:
                return 0x7F & ~(B_BUTTON if PAD_DATA[address] in self.pressed else 0)
            if address == VERSION:
                return 0xA0
            if address == 0xA10007:
                return 0x7F
            return self.controls.get(address, 0)
        raise Stop(f"read of {address:06X}")

    def _set_byte(self, address, value):
        address &= 0xFFFFFF
        if address >= RAM:
            self.ram[address - RAM] = value & 0xFF
            if address - RAM in (self.frame_counter, self.frame_counter + 1):
                self.frame_done = True
            return
        if IO_FIRST <= address <= IO_LAST:
            if address & 1:
                self.writes[address] = self.writes.get(address, 0) + 1
                self.controls[address] = value & 0xFF
            return
        raise Stop(f"write of {address:06X}")

    def read(self, address, size):
        if size > 1 and address & 1:
            raise Stop(f"odd address {address:06X}")
        address &= 0xFFFFFF
        if address + size <= len(self.rom):
            return int.from_bytes(self.rom[address:address + size], "big")
        if address >= RAM and address + size <= RAM + 0x10000:
            return int.from_bytes(self.ram[address - RAM:address - RAM + size], "big")
        value = 0
        for i in range(size):
            value = (value << 8) | self._byte(address + i)
        return value

    def write(self, address, size, value):
        if size > 1 and address & 1:
            raise Stop(f"odd address {address:06X}")
        for i in range(size):
            self._set_byte(address + i, value >> (8 * (size - 1 - i)))

    def fetch(self):
        pc = self.pc
        self.pc = pc + 2
        if pc + 2 <= len(self.rom) and not pc & 1:
            return (self.rom[pc] << 8) | self.rom[pc + 1]
        return self.read(pc, 2)

    def fetch_long(self):
        high = self.fetch()
        return (high << 16) | self.fetch()

    def push(self, size, value):
        self.a[7] = (self.a[7] - size) & MASK[4]
        self.write(self.a[7], size, value)

    def pop(self, size):
        value = self.read(self.a[7], size)
        self.a[7] = (self.a[7] + size) & MASK[4]
        return value

    # -- effective addresses ---------------------------------------------
    def _index(self, ext):
        reg = (ext >> 12) & 7
        value = self.a[reg] if ext & 0x8000 else self.d[reg]
        value = value if ext & 0x800 else sext(value, 2)
        return value + sext(ext, 1)

    def ea(self, mode, reg, size):
        """('d', n), ('a', n), ('m', address) or ('i', value)."""
        if mode == 0:
            return ("d", reg)
        if mode == 1:
            return ("a", reg)
        if mode == 2:
            return ("m", self.a[reg])
        if mode == 3:
            at = self.a[reg]
            self.a[reg] = (at + (2 if reg == 7 and size == 1 else size)) & MASK[4]
            return ("m", at)
        if mode == 4:
            self.a[reg] = (self.a[reg] - (2 if reg == 7 and size == 1 else size)) & MASK[4]
            return ("m", self.a[reg])
        if mode == 5:
            return ("m", (self.a[reg] + sext(self.fetch(), 2)) & MASK[4])
        if mode == 6:
            return ("m", (self.a[reg] + self._index(self.fetch())) & MASK[4])
        if reg == 0:
            return ("m", sext(self.fetch(), 2) & MASK[4])
        if reg == 1:
            return ("m", self.fetch_long())
        if reg == 2:
            base = self.pc
            return ("m", (base + sext(self.fetch(), 2)) & MASK[4])
        if reg == 3:
            base = self.pc
            return ("m", (base + self._index(self.fetch())) & MASK[4])
        if reg == 4:
            if size == 4:
                return ("i", self.fetch_long())
            return ("i", self.fetch() & MASK[size])
        raise Stop(f"addressing mode 7.{reg}")

    def get(self, place, size):
        kind, at = place
        if kind == "d":
            return self.d[at] & MASK[size]
        if kind == "a":
            return self.a[at] & MASK[size]
        if kind == "i":
            return at
        return self.read(at, size)

    def put(self, place, size, value):
        kind, at = place
        value &= MASK[size]
        if kind == "d":
            self.d[at] = (self.d[at] & ~MASK[size] & MASK[4]) | value
        elif kind == "a":
            self.a[at] = sext(value, size) & MASK[4]
        elif kind == "m":
            self.write(at, size, value)
        else:
            raise Stop("write to an immediate")

    # -- flags -----------------------------------------------------------
    def logic_flags(self, value, size):
        value &= MASK[size]
        self.n = int(bool(value & SIGN[size]))
        self.z = int(value == 0)
        self.v = self.c = 0

    def add_flags(self, a, b, result, size, subtract):
        m, s = MASK[size], SIGN[size]
        r = result & m
        self.n = int(bool(r & s))
        self.z = int(r == 0)
        if subtract:       # result = b - a
            self.c = int((a & m) > (b & m))
            self.v = int(bool(((b ^ a) & (b ^ r)) & s))
        else:
            self.c = int((a & m) + (b & m) > m)
            self.v = int(bool((~(a ^ b) & (a ^ r)) & s))

    def condition(self, cc):
        n, z, v, c = self.n, self.z, self.v, self.c
        return [True, False, not c and not z, c or z, not c, c, not z, z,
                not v, v, not n, n, n == v, n != v, not z and n == v, z or n != v][cc]

    @property
    def sr(self):
        return (self.sr_high << 8) | (self.x << 4) | (self.n << 3) | (self.z << 2) | (self.v << 1) | self.c

    @sr.setter
    def sr(self, value):
        self.sr_high = (value >> 8) & 0xFF
        self.x, self.n, self.z, self.v, self.c = ((value >> 4) & 1, (value >> 3) & 1, (value >> 2) & 1,
                                                  (value >> 1) & 1, value & 1)

    # -- instructions ----------------------------------------------------
    def step(self):
        at = self.pc
        op = self.fetch()
        top = op >> 12
        mode, reg = (op >> 3) & 7, op & 7
        if top in (1, 2, 3):                                  # move, movea
            size = {1: 1, 3: 2, 2: 4}[top]
            value = self.get(self.ea(mode, reg, size), size)
            dmode, dreg = (op >> 6) & 7, (op >> 9) & 7
            if dmode == 1:
                self.a[dreg] = sext(value, size) & MASK[4]
            else:
                self.put(self.ea(dmode, dreg, size), size, value)
                self.logic_flags(value, size)
        elif top == 7 and not op & 0x100:                     # moveq
            value = sext(op, 1) & MASK[4]
            self.d[(op >> 9) & 7] = value
            self.logic_flags(value, 4)
        elif top == 6:                                        # bra, bsr, bcc
            base = self.pc
            disp = sext(op, 1) if op & 0xFF else sext(self.fetch(), 2)
            cc = (op >> 8) & 15
            if cc == 1:
                self.push(4, self.pc)
                self.pc = (base + disp) & MASK[4]
            elif self.condition(cc):
                self.pc = (base + disp) & MASK[4]
        elif top == 5:
            size_bits = (op >> 6) & 3
            if size_bits == 3:
                if mode != 1:
                    raise Stop(f"scc at {at:X}")
                base = self.pc                                # dbcc
                disp = sext(self.fetch(), 2)
                if not self.condition((op >> 8) & 15):
                    count = (self.d[reg] - 1) & 0xFFFF
                    self.d[reg] = (self.d[reg] & 0xFFFF0000) | count
                    if count != 0xFFFF:
                        self.pc = (base + disp) & MASK[4]
                return
            size = (1, 2, 4)[size_bits]
            quick = ((op >> 9) & 7) or 8
            subtract = bool(op & 0x100)
            if mode == 1:                                     # whole register, no flags
                self.a[reg] = (self.a[reg] + (-quick if subtract else quick)) & MASK[4]
                return
            place = self.ea(mode, reg, size)
            old = self.get(place, size)
            result = old - quick if subtract else old + quick
            self.put(place, size, result)
            self.add_flags(quick, old, result, size, subtract)
            self.x = self.c
        elif top in (9, 13, 11, 12, 8):                      # sub, add, cmp, and, or
            self.arith(op, top, mode, reg, at)
        elif top == 0:
            self.immediate(op, mode, reg, at)
        elif top == 4:
            self.misc(op, mode, reg, at)
        else:
            raise Stop(f"opcode {op:04X} at {at:X}")

    def arith(self, op, top, mode, reg, at):
        dn = (op >> 9) & 7
        opmode = (op >> 6) & 7
        if opmode in (3, 7):                                  # adda, suba, cmpa
            size = 2 if opmode == 3 else 4
            value = sext(self.get(self.ea(mode, reg, size), size), size)
            if top == 13:
                self.a[dn] = (self.a[dn] + value) & MASK[4]
            elif top == 9:
                self.a[dn] = (self.a[dn] - value) & MASK[4]
            elif top == 11:
                self.add_flags(value, self.a[dn], self.a[dn] - value, 4, True)
            else:
                raise Stop(f"opcode {op:04X} at {at:X}")
            return
        size = (1, 2, 4)[opmode & 3]
        if top in (8, 12):                                    # or, and
            place = self.ea(mode, reg, size)
            if opmode & 4:
                result = self.get(place, size)
                result = result | self.d[dn] if top == 8 else result & self.d[dn]
                self.put(place, size, result)
            else:
                result = self.get(place, size)
                result = result | self.d[dn] if top == 8 else result & self.d[dn]
                self.put(("d", dn), size, result)
            self.logic_flags(result, size)
            return
        if top == 11:
            if opmode & 4:
                raise Stop(f"eor/cmpm at {at:X}")
            value = self.get(self.ea(mode, reg, size), size)
            self.add_flags(value, self.d[dn], self.d[dn] - value, size, True)
            return
        subtract = top == 9
        if opmode & 4:                                        # Dn op ea -> ea
            place = self.ea(mode, reg, size)
            if mode in (0, 1):
                raise Stop(f"addx/subx at {at:X}")
            a, b = self.d[dn] & MASK[size], self.get(place, size)
        else:                                                 # ea op Dn -> Dn
            a = self.get(self.ea(mode, reg, size), size)
            place, b = ("d", dn), self.d[dn] & MASK[size]
        result = b - a if subtract else b + a
        self.put(place, size, result)
        self.add_flags(a, b, result, size, subtract)
        self.x = self.c

    def immediate(self, op, mode, reg, at):
        if op & 0x100:
            raise Stop(f"dynamic bit operation at {at:X}")
        kind = (op >> 9) & 7
        if kind == 4:                                         # btst/bchg/bclr/bset #
            bit = self.fetch() & 0xFF
            which = (op >> 6) & 3
            size = 4 if mode == 0 else 1
            place = self.ea(mode, reg, size)
            value = self.get(place, size)
            bit %= 32 if size == 4 else 8
            self.z = int(not value & (1 << bit))
            if which:
                value = [None, value ^ (1 << bit), value & ~(1 << bit), value | (1 << bit)][which]
                self.put(place, size, value)
            return
        size_bits = (op >> 6) & 3
        if size_bits == 3:
            raise Stop(f"opcode {op:04X} at {at:X}")
        size = (1, 2, 4)[size_bits]
        imm = self.fetch_long() if size == 4 else self.fetch() & MASK[size]
        if mode == 7 and reg == 4:
            if kind == 1 and size == 1:                       # andi to ccr
                self.sr = (self.sr & 0xFF00) | (self.sr & imm & 0xFF)
                return
            raise Stop(f"immediate to sr at {at:X}")
        place = self.ea(mode, reg, size)
        value = self.get(place, size)
        if kind in (0, 1, 5):                                 # ori, andi, eori
            result = [value | imm, value & imm, None, None, None, value ^ imm][kind]
            self.put(place, size, result)
            self.logic_flags(result, size)
        elif kind in (2, 3):                                  # subi, addi
            result = value - imm if kind == 2 else value + imm
            self.put(place, size, result)
            self.add_flags(imm, value, result, size, kind == 2)
            self.x = self.c
        elif kind == 6:                                       # cmpi
            self.add_flags(imm, value, value - imm, size, True)
        else:
            raise Stop(f"opcode {op:04X} at {at:X}")

    def misc(self, op, mode, reg, at):
        if op == 0x4E71:                                      # nop
            return
        if op == 0x4E75:                                      # rts
            self.pc = self.pop(4)
            return
        if op == 0x4E73:                                      # rte
            self.sr = self.pop(2)
            self.pc = self.pop(4)
            return
        if op & 0xFFF0 == 0x4E40:                             # trap
            self.push(4, self.pc)
            self.push(2, self.sr)
            self.pc = self.read(0x80 + 4 * (op & 15), 4)
            return
        if op & 0xFF80 == 0x4E80:                             # jsr, jmp
            place = self.ea(mode, reg, 4)
            if place[0] != "m" or mode in (3, 4):
                raise Stop(f"jump at {at:X}")
            if not op & 0x40:
                self.push(4, self.pc)
            self.pc = place[1]
            return
        if op & 0xF1C0 == 0x41C0:                             # lea
            place = self.ea(mode, reg, 4)
            if place[0] != "m":
                raise Stop(f"lea at {at:X}")
            self.a[(op >> 9) & 7] = place[1]
            return
        if op & 0xFB80 == 0x4880 and mode >= 2:               # movem
            self.movem(op, mode, reg)
            return
        if op & 0xFFB8 == 0x4880:                             # ext.w, ext.l
            size = 4 if op & 0x40 else 2
            value = sext(self.d[reg], size // 2) & MASK[size]
            self.put(("d", reg), size, value)
            self.logic_flags(value, size)
            return
        size_bits = (op >> 6) & 3
        if op & 0xF900 == 0x4000 and size_bits != 3:          # negx, clr, neg, not
            size = (1, 2, 4)[size_bits]
            place = self.ea(mode, reg, size)
            value = self.get(place, size)
            kind = (op >> 9) & 3
            if kind == 1:
                result = 0
            elif kind == 3:
                result = ~value
            else:
                raise Stop(f"neg at {at:X}")
            self.put(place, size, result)
            self.logic_flags(result, size)
            return
        if op & 0xFF00 == 0x4A00 and size_bits != 3:          # tst
            size = (1, 2, 4)[size_bits]
            self.logic_flags(self.get(self.ea(mode, reg, size), size), size)
            return
        raise Stop(f"opcode {op:04X} at {at:X}")

    def movem(self, op, mode, reg):
        size = 4 if op & 0x40 else 2
        mask = self.fetch()
        to_memory = not op & 0x400
        if to_memory and mode == 4:
            # The mask runs from A7 (bit 0) down to D0 (bit 15).
            for i in range(16):
                if mask & (1 << i):
                    r = 15 - i
                    value = self.a[r - 8] if r >= 8 else self.d[r]
                    self.a[reg] = (self.a[reg] - size) & MASK[4]
                    self.write(self.a[reg], size, value)
            return
        place = self.ea(mode, reg, size) if mode != 3 else ("m", self.a[reg])
        at = place[1]
        for r in range(16):
            if mask & (1 << r):
                if to_memory:
                    self.write(at, size, self.a[r - 8] if r >= 8 else self.d[r])
                else:
                    value = sext(self.read(at, size), size) & MASK[4]
                    if r >= 8:
                        self.a[r - 8] = value
                    else:
                        self.d[r] = value if size == 4 else (self.d[r] & 0xFFFF0000) | (value & 0xFFFF)
                at += size
        if mode == 3:
            self.a[reg] = at & MASK[4]


def play(image, frames, watch, main_loop, frame_counter=4, budget=20000):
    """Runs the image from its reset vector, frame after frame. frames is a
    list of the pads held in each frame; a frame ends when the program
    writes its frame counter (a RAM offset). Returns (the RAM words at the
    addresses in watch after each frame, reads, writes, the writes made
    before the program first reached main_loop) or raises Stop."""
    m = Machine(image, frame_counter)
    m.a[7] = m.read(0, 4)
    m.pc = m.read(4, 4)
    words = []
    start_writes = None
    for held in frames:
        m.pressed = set(held)
        m.frame_done = False
        for _ in range(budget):
            if start_writes is None and m.pc == main_loop:
                start_writes = dict(m.writes)
            m.step()
            if m.frame_done:
                break
        else:
            raise Stop(f"no frame end in {budget} instructions (at {m.pc:X})")
        words.append(tuple(m.read(address, 2) for address in watch))
    return words, m.reads, m.writes, start_writes
