"""Encodes the few 68000 instructions the random pad programs are made of,
each with its source text, into a flat image at a fixed origin. Every
instruction has one size (branches are always .w), so two passes place the
labels."""


def w(value):
    return (value & 0xFFFF).to_bytes(2, "big")


def long(value):
    return (value & 0xFFFFFFFF).to_bytes(4, "big")


class Asm:
    def __init__(self, origin):
        self.origin = origin
        self.items = []     # (text, size, encode(pc, labels) -> bytes) or a label name

    def label(self, name):
        self.items.append(name)

    def op(self, text, size, encode):
        self.items.append((text, size, encode))

    def fixed(self, text, data):
        data = bytes(data)
        self.op(text, len(data), lambda pc, labels: data)

    def assemble(self):
        labels, pc = {}, self.origin
        for item in self.items:
            if isinstance(item, str):
                labels[item] = pc
            else:
                pc += item[1]
        code, lines, pc = bytearray(), [], self.origin
        for item in self.items:
            if isinstance(item, str):
                lines.append(f"{item}:")
                continue
            text, size, encode = item
            data = encode(pc, labels)
            if len(data) != size:
                raise ValueError(f"{text}: {len(data)} bytes, not {size}")
            code += data
            lines.append(f"  {pc:04X}  {text}")
            pc += size
        return bytes(code), labels, "\n".join(lines)

    # -- instructions ------------------------------------------------------
    def lea_abs(self, addr, an):
        self.fixed(f"lea (${addr:X}).l,a{an}", w(0x41F9 | an << 9) + long(addr))

    def movea_imm(self, addr, an):
        self.fixed(f"movea.l #${addr:X},a{an}", w(0x207C | an << 9) + long(addr))

    def lea_disp(self, disp, src, dst):
        self.fixed(f"lea {disp}(a{src}),a{dst}", w(0x41E8 | dst << 9 | src) + w(disp))

    def addq_a(self, k, an, subtract=False, size="w"):
        bits = 0x5048 if size == "w" else 0x5088
        self.fixed(f"{'subq' if subtract else 'addq'}.{size} #{k},a{an}",
                   w(bits | (0x100 if subtract else 0) | (k & 7) << 9 | an))

    def addq_d(self, k, dn, size="w"):
        bits = {"w": 0x40, "l": 0x80}[size]
        self.fixed(f"addq.{size} #{k},d{dn}", w(0x5000 | (k & 7) << 9 | bits | dn))

    def adda_imm_w(self, k, an):
        self.fixed(f"adda.w #{k},a{an}", w(0xD0FC | an << 9) + w(k))

    def adda_imm_l(self, k, an):
        self.fixed(f"adda.l #${k:X},a{an}", w(0xD1FC | an << 9) + long(k))

    def adda_d(self, dn, an, size):
        self.fixed(f"adda.{size} d{dn},a{an}", w((0xD0C0 if size == "w" else 0xD1C0) | an << 9 | dn))

    def movea_d(self, dn, an, size):
        self.fixed(f"movea.{size} d{dn},a{an}", w((0x3040 if size == "w" else 0x2040) | an << 9 | dn))

    def movea_a(self, src, dst):
        self.fixed(f"movea.l a{src},a{dst}", w(0x2048 | dst << 9 | src))

    def moveq(self, k, dn):
        self.fixed(f"moveq #{k},d{dn}", w(0x7000 | dn << 9 | (k & 0xFF)))

    def move_d(self, src, dst, size="l"):
        self.fixed(f"move.{size} d{src},d{dst}", w((0x2000 if size == "l" else 0x3000) | dst << 9 | src))

    def add_d(self, src, dst, size):
        self.fixed(f"add.{size} d{src},d{dst}", w((0xD040 if size == "w" else 0xD080) | dst << 9 | src))

    def addi_l(self, k, dn):
        self.fixed(f"addi.l #${k:X},d{dn}", w(0x0680 | dn) + long(k))

    def read_ind(self, an, dn, disp=0):
        if disp:
            self.fixed(f"move.b {disp}(a{an}),d{dn}", w(0x1028 | dn << 9 | an) + w(disp))
        else:
            self.fixed(f"move.b (a{an}),d{dn}", w(0x1010 | dn << 9 | an))

    def read_abs(self, addr, dn):
        self.fixed(f"move.b (${addr:X}).l,d{dn}", w(0x1039 | dn << 9) + long(addr))

    def write_ind(self, value, an):
        self.fixed(f"move.b #${value:X},(a{an})", w(0x10BC | an << 9) + w(value))

    def write_abs(self, value, addr):
        self.fixed(f"move.b #${value:X},(${addr:X}).l", w(0x13FC) + w(value) + long(addr))

    def buttons(self, dn):
        self.fixed(f"not.b d{dn}", w(0x4600 | dn))
        self.fixed(f"andi.w #$3F,d{dn}", w(0x0240 | dn) + w(0x3F))

    def store_abs(self, dn, addr):
        self.fixed(f"move.w d{dn},(${addr:X}).l", w(0x33C0 | dn) + long(addr))

    def store_ind(self, dn, an, post=False):
        self.fixed(f"move.w d{dn},(a{an}){'+' if post else ''}", w((0x30C0 if post else 0x3080) | an << 9 | dn))

    def branch(self, kind, target):
        base = {"bra": 0x6000, "bsr": 0x6100, "bne": 0x6600, "beq": 0x6700, "blo": 0x6500, "bhi": 0x6200}[kind]
        self.op(f"{kind}.w {target}", 4, lambda pc, labels: w(base) + w(labels[target] - (pc + 2)))

    def dbra(self, dn, target):
        self.op(f"dbra d{dn},{target}", 4, lambda pc, labels: w(0x51C8 | dn) + w(labels[target] - (pc + 2)))

    def lea_pc(self, target, an):
        self.op(f"lea {target}(pc),a{an}", 4,
                lambda pc, labels: w(0x41FA | an << 9) + w(labels[target] - (pc + 2)))

    def cmpi_w(self, k, dn):
        self.fixed(f"cmpi.w #{k},d{dn}", w(0x0C40 | dn) + w(k))

    def cmpi_b_ind(self, k, an):
        self.fixed(f"cmpi.b #{k},(a{an})", w(0x0C10 | an) + w(k))

    def move_w_abs(self, addr, dn):
        self.fixed(f"move.w (${addr:X}).l,d{dn}", w(0x3039 | dn << 9) + long(addr))

    def switch_jump(self, table):
        # move.w table(pc,d0.l),d0; jmp table(pc,d0.w), as GCC makes a switch
        def indexed(first, index_long):
            def encode(pc, labels):
                disp = labels[table] - (pc + 2)
                if not -128 <= disp < 128:
                    raise ValueError(f"{table} out of reach of a d8(pc,d0)")
                return w(first) + w((0x0800 if index_long else 0) | (disp & 0xFF))
            return encode
        self.op(f"move.w {table}(pc,d0.l),d0", 4, indexed(0x303B, True))
        self.op(f"jmp {table}(pc,d0.w)", 4, indexed(0x4EFB, False))

    def btst_abs(self, bit, addr):
        self.fixed(f"btst #{bit},(${addr:X}).l", w(0x0839) + w(bit) + long(addr))

    def addq_abs(self, k, addr):
        self.fixed(f"addq.w #{k},(${addr:X}).l", w(0x5079 | (k & 7) << 9) + long(addr))

    def movem_push(self, an):
        self.fixed(f"movem.l a{an},-(sp)", w(0x48E7) + w(1 << (7 - an)))

    def movem_pop(self, an):
        self.fixed(f"movem.l (sp)+,a{an}", w(0x4CDF) + w(1 << (8 + an)))

    def jsr_ind(self, an):
        self.fixed(f"jsr (a{an})", w(0x4E90 | an))

    def jmp_ind(self, an):
        self.fixed(f"jmp (a{an})", w(0x4ED0 | an))

    def trap0(self):
        self.fixed("trap #0", w(0x4E40))

    def rts(self):
        self.fixed("rts", w(0x4E75))

    def rte(self):
        self.fixed("rte", w(0x4E73))

    def nop(self):
        self.fixed("nop", w(0x4E71))

    def movea_pop(self, an):
        self.fixed(f"movea.l (sp)+,a{an}", w(0x205F | an << 9))

    def text(self, data):
        data = bytes(data)
        if len(data) % 2:
            data += b"\0"
        self.fixed(".ascii " + repr(data.decode("latin-1")), data)

    def table_jump(self, table):
        # move.w table(pc,d0.w),d0; jsr table(pc,d0.w)
        def indexed(first):
            def encode(pc, labels):
                disp = labels[table] - (pc + 2)
                if not -128 <= disp < 128:
                    raise ValueError(f"{table} out of reach of a d8(pc,d0.w)")
                return w(first) + w(disp & 0xFF)
            return encode
        self.op(f"move.w {table}(pc,d0.w),d0", 4, indexed(0x303B))
        self.op(f"jsr {table}(pc,d0.w)", 4, indexed(0x4EBB))

    def offset(self, table, target):
        self.op(f".word {target}-{table}", 2, lambda pc, labels: w(labels[target] - labels[table]))

    def move_a_abs(self, an, addr):
        self.fixed(f"move.l a{an},(${addr:X}).l", w(0x23C8 | an) + long(addr))

    def movea_abs(self, addr, an):
        self.fixed(f"movea.l (${addr:X}).l,a{an}", w(0x2079 | an << 9) + long(addr))

    def frame_index(self, addr):
        # d0 = the frame counter's second bit (0 or 2): two frames of each
        # routine in turn, so that a routine sees odd and even frames both and
        # its own tests of the lowest bit take either way.
        self.fixed(f"move.w (${addr:X}).l,d0", w(0x3039) + long(addr))
        self.fixed("andi.w #2,d0", w(0x0240) + w(2))
        self.fixed("nop", w(0x4E71))

    def skip_text_return(self):
        # The routine after a call with inline text: returns past the text's
        # zero byte, to the even address after it.
        self.movea_pop(6)
        self.label("skip_text_loop")
        self.fixed("tst.b (a6)+", w(0x4A1E))
        self.branch("bne", "skip_text_loop")
        self.fixed("move.l a6,d1", w(0x220E))
        self.fixed("addq.l #1,d1", w(0x5281))
        self.fixed("andi.b #$FE,d1", w(0x0201) + w(0xFE))
        self.fixed("movea.l d1,a6", w(0x2C41))
        self.jmp_ind(6)
