"""Random two-pad programs against joyvert-cli: --both-players is never worse
than the plain swap, and --inspect's verdict says what the plain swap does
(or that it cannot tell).

    python3 tests/pads/random_pad_programs.py [--count N] [--seed S] [--show I]

Each program is a small cartridge image whose frame routine reads pad 1 into
player 1's word and pad 2 into player 2's, in one to three blocks (each with
words of its own), built at random from the ways games reach their pads:
absolute addresses; a base register moved on by addq, lea, adda.w #2 or
adda.w dN, or read at 2(An), loaded in place or by a called routine, read in
place or by a routine shared by every caller, kept over a call by movem or
over jsr (An) to routines that leave it; a base from the version register; an
index plus a port address (SGDK's movea.l d,a; adda.l d,a; adda.l #port,a, its
word-sized variant, movea.w after add.w, addi.l on a data register) inline, in
a loop over both ports or in a routine called for each; SGDK's start-up that
steps one base through all three ports; a register that held a port and is
pointed at RAM by trap #0, by jsr (An) with two targets (one kept in RAM) or
by a call; text after a call whose callee returns past it; SGDK's switch on a
device byte, its case that runs reading both pads one of those ways, another
case (never run) keeping an index form's register over a call through a
pointer; all of it wrapped
at random in branches on the frame counter, in called routines and behind a
PC-relative jump table. The images are patched by joyvert-cli in three
folders at once (--inspect, the plain swap, --both-players, and a second
--both-players pass) and run, as built and patched, in a small interpreter
(mini68k.py) that holds button B on one pad and then the other.

Program I of seed S is the same on every run: --show I prints it. A failing
program is printed with its source and what each run showed.

JOYVERT_CLI names the command line program (default: the native build's).
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from asm68k import Asm  # noqa: E402
import mini68k  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
CLI = os.environ.get("JOYVERT_CLI", os.path.join(ROOT, "build", "native", "src", "cli", "joyvert-cli"))

VERSION, PORT1, PORT2 = 0xA10001, 0xA10003, 0xA10005
CTRL1, CTRL2 = 0xA10009, 0xA1000B
PORT = {1: PORT1, 2: PORT2}
FRAMES = 0xFF0004
POINTER = 0xFF0010       # a call target kept in RAM
CALLBACK = 0xFF0014      # a call target set at run time (never, here: its call never runs)
DEVICE = 0xFF0018        # the byte a switch picks a block's reader by: always 1
# Each block of pad code keeps its own pair of player words: a later block
# does not hide what an earlier one read.
WORDS = 0xFF0020


def player_words(block):
    return {1: WORDS + 4 * block, 2: WORDS + 4 * block + 2}
CODE = 0x200

# The pads held in each frame: two idle, four with pad 1's B, one idle, four
# with pad 2's (four of each, for code that alternates between frames, and for
# the jump table's routines, each taken two frames in turn: every routine sees
# each pad in an odd and in an even frame).
SCHEDULE = [(), (), (1,), (1,), (1,), (1,), (), (2,), (2,), (2,), (2,)]
AS_BUILT = {1: {1}, 2: {2}}
SWAPPED = {1: {2}, 2: {1}}


class Program:
    """Builds one random program; .image, .source."""

    def __init__(self, rng):
        self.rng = rng
        self.asm = Asm(CODE)
        self.routines = []     # emitters of routines placed after the main code
        self.count = 0
        self.trap_reg = None
        self.trap_words = None
        self.players = None       # the current block's player words
        self.text_routine = False
        self.read_routines = {}   # base register -> its read routine, shared by every caller
        self.build()

    def fresh(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def routine(self, stem, emit):
        """A routine made by emit(), placed after the main code; its label."""
        name = self.fresh(stem)

        def place():
            self.asm.label(name)
            emit()
            self.asm.rts()
        self.routines.append(place)
        return name

    # -- the pieces ----------------------------------------------------------
    def base_reg(self):
        return self.rng.randrange(5)      # a0-a4; a5 points at player words, a6 is the text routine's

    def index_reg(self):
        return self.rng.randrange(1, 5)   # d1-d4; d0 takes the buttons

    def store(self, player, dn=0):
        self.asm.buttons(dn)
        self.asm.store_abs(dn, self.players[player])

    def load(self, addr, an):
        """addr into an, in place or by a called routine."""
        how = self.rng.choice(["lea", "movea", "callee"])
        if how == "lea":
            self.asm.lea_abs(addr, an)
        elif how == "movea":
            self.asm.movea_imm(addr, an)
        else:
            self.asm.branch("bsr", self.routine("load_base", lambda: self.asm.lea_abs(addr, an)))

    def read_at(self, an, player, disp=0):
        """Reads the register at disp(an) into player's word, in place or in
        a routine called with the base."""
        if disp == 0 and self.rng.random() < 0.3:
            if an not in self.read_routines:
                def body():
                    self.asm.read_ind(an, 0)
                    self.asm.buttons(0)
                self.read_routines[an] = self.routine("read_base", body)
            self.asm.branch("bsr", self.read_routines[an])
            self.asm.store_abs(0, self.players[player])
        else:
            self.asm.read_ind(an, 0, disp)
            self.store(player)

    def single(self, player):
        """One pad into its player's word."""
        kind = self.rng.choice(["absolute", "base", "index"])
        if kind == "absolute":
            self.asm.read_abs(PORT[player], 0)
            self.store(player)
        elif kind == "base":
            an = self.base_reg()
            self.load(PORT[player], an)
            self.read_at(an, player)
        else:
            dn, an = self.index_reg(), self.base_reg()
            self.asm.moveq(player - 1, dn)
            self.index_form(self.rng.choice(INDEX_FORMS), dn, an, PORT1)
            self.read_at(an, player)

    def index_form(self, form, dn, an, constant):
        """an = constant + dn * 2, the ways compilers write it (dn may change)."""
        a = self.asm
        if form == "sgdk":
            a.movea_d(dn, an, "l")
            a.adda_d(dn, an, "l")
            a.adda_imm_l(constant, an)
        elif form == "sgdk_word":
            a.movea_d(dn, an, "w")
            a.adda_d(dn, an, "w")
            a.adda_imm_l(constant, an)
        elif form == "movea_w":
            a.add_d(dn, dn, "w")
            a.movea_d(dn, an, "w")
            a.adda_imm_l(constant, an)
        else:
            a.add_d(dn, dn, "l")
            a.addi_l(constant, dn)
            a.movea_d(dn, an, "l")

    def pair_base(self):
        """A base register from one pad's data register to the other's."""
        a, rng = self.asm, self.rng
        first = rng.choice([1, 2])
        second = 3 - first
        delta = 2 if first == 1 else -2
        an = self.base_reg()
        self.load(PORT[first], an)
        kept = rng.choices(["no call", "movem", "jsr"], [5, 2, 1])[0]
        if kept == "movem":
            # Kept on the stack over a call that takes the register.
            a.movem_push(an)
            a.branch("bsr", self.routine("take_reg", lambda: a.lea_abs(POINTER, an)))
            a.movem_pop(an)
        elif kept == "jsr":
            # Kept in the register over jsr (An) with two targets that leave it be.
            target = rng.choice([r for r in range(5) if r != an])
            other = self.fresh("one_target")
            a.lea_pc(self.routine("leave_reg", a.nop), target)
            a.btst_abs(0, FRAMES + 1)
            a.branch("beq", other)
            a.lea_pc(self.routine("leave_reg", lambda: a.moveq(0, 7)), target)
            a.label(other)
            a.jsr_ind(target)
        self.read_at(an, first)
        step = rng.choice(["addq", "lea", "adda_imm", "adda_reg", "disp"])
        if step == "disp":
            self.read_at(an, second, delta)
            return
        if step == "addq":
            a.addq_a(2, an, subtract=delta < 0)
        elif step == "lea":
            a.lea_disp(delta, an, an)
        elif step == "adda_imm":
            a.adda_imm_w(delta, an)
        else:
            dn = self.index_reg()
            a.moveq(delta, dn)
            a.adda_d(dn, an, "w")
        self.read_at(an, second)

    def pair_loop(self):
        """One base stepped over both pads in a dbra loop."""
        a = self.asm
        an = self.rng.randrange(5)
        a.lea_abs(PORT1, an)
        a.lea_abs(self.players[1], 5)
        a.moveq(1, 7)
        top = self.fresh("loop")
        a.label(top)
        a.read_ind(an, 0)
        a.buttons(0)
        a.store_ind(0, 5, post=True)
        step = self.rng.choice(["addq", "lea", "adda_imm"])
        if step == "addq":
            a.addq_a(2, an)
        elif step == "lea":
            a.lea_disp(2, an, an)
        else:
            a.adda_imm_w(2, an)
        a.dbra(7, top)

    def pair_version(self):
        """A base from the version register: no port address is written."""
        a = self.asm
        an, dn = self.base_reg(), self.index_reg()
        a.lea_abs(VERSION, an)
        a.moveq(2, dn)
        a.adda_d(dn, an, "w")
        self.read_at(an, 1)
        a.addq_a(2, an)
        self.read_at(an, 2)

    def pair_index(self):
        """An index form over both pads: in a loop or a routine called for each."""
        a, rng = self.asm, self.rng
        form = rng.choice(INDEX_FORMS)
        dn, an = self.index_reg(), self.base_reg()
        control = rng.random() < 0.5
        if rng.random() < 0.5:
            a.moveq(0, dn)
            a.lea_abs(self.players[1], 5)
            top = self.fresh("ports")
            a.label(top)
            work = dn
            if form in ("movea_w", "addi"):
                work = 6 if dn != 6 else 7
                if control:
                    a.move_d(dn, work)
                    self.index_form(form, work, an, CTRL1)
                    a.write_ind(0x40, an)
                a.move_d(dn, work)
            elif control:
                self.index_form(form, work, an, CTRL1)
                a.write_ind(0x40, an)
            self.index_form(form, work, an, PORT1)
            a.read_ind(an, 0)
            a.buttons(0)
            a.store_ind(0, 5, post=True)
            a.addq_d(1, dn)
            a.cmpi_w(2, dn)
            a.branch("blo", top)
        else:
            def body():
                if control:
                    a.move_d(0, 6)
                    self.index_form(form, 6, an, CTRL1)
                    a.write_ind(0x40, an)
                self.index_form(form, 0, an, PORT1)
                a.read_ind(an, 0)
                a.buttons(0)
            read_pad = self.routine("read_pad", body)
            for player in rng.sample([1, 2], 2):
                a.moveq(player - 1, 0)
                a.branch("bsr", read_pad)
                a.store_abs(0, self.players[player])

    def pair_taken(self):
        """Pad 1 read through a base register, pad 2 by its address; then the
        register is pointed at the player words by trap #0, jsr (An) or a call."""
        a, rng = self.asm, self.rng
        words = self.players[1]
        # One trap handler, for the player words of one block.
        ways = ["trap", "jsr", "jsr_ram", "bsr"] if self.trap_words in (None, words) else ["jsr", "jsr_ram", "bsr"]
        how = rng.choice(ways)
        if how == "trap":
            if self.trap_reg is None:
                self.trap_reg, self.trap_words = self.base_reg(), words
            an = self.trap_reg
        else:
            an = self.base_reg()
        self.load(PORT1, an)
        a.read_ind(an, 5)
        a.buttons(5)
        a.read_abs(PORT2, 6)
        a.buttons(6)
        if how == "trap":
            a.trap0()
        elif how == "bsr":
            a.branch("bsr", self.routine("words", lambda: a.lea_abs(words, an)))
        else:
            target = rng.choice([r for r in range(5) if r != an])
            by_lea = self.routine("words", lambda: a.lea_abs(words, an))
            by_movea = self.routine("words", lambda: a.movea_imm(words, an))
            other = self.fresh("one_target")
            a.lea_pc(by_lea, target)
            a.btst_abs(0, FRAMES + 1)
            a.branch("beq", other)
            a.lea_pc(by_movea, target)
            a.label(other)
            if how == "jsr_ram":
                a.move_a_abs(target, POINTER)
                a.movea_abs(POINTER, target)
            a.jsr_ind(target)
        a.store_ind(5, an)
        a.addq_a(2, an)
        a.store_ind(6, an)

    def pair_switch(self):
        """SGDK's switch on a device byte, bound by cmpi.b #2,(a0) on the byte
        it then reads through (a0): case 1, the one that runs, reads both pads
        another way; case 2, never run, reads them through an index form whose
        register is kept across a call through a pointer in RAM; case 0 reads
        nothing."""
        a, rng = self.asm, self.rng
        table, one, two, done = (self.fresh(stem) for stem in ("cases", "device1", "device2", "switched"))
        a.lea_abs(DEVICE + self.rng.randrange(2), 0)
        a.cmpi_b_ind(2, 0)
        a.branch("bhi", done)
        a.moveq(0, 0)
        a.read_ind(0, 0)
        a.add_d(0, 0, "l")
        a.switch_jump(table)
        a.label(table)
        for case in (done, one, two):
            a.offset(table, case)
        a.label(one)
        kind = rng.choices(["singles", "base", "index", "taken"], [3, 3, 4, 1])[0]
        if kind == "singles":
            for player in rng.sample([1, 2], 2):
                self.single(player)
        else:
            getattr(self, "pair_" + kind)()
        a.branch("bra", done)
        a.label(two)
        dn, an = self.index_reg(), self.base_reg()
        target = rng.choice([r for r in range(5) if r != an])
        for player in (1, 2):
            a.move_w_abs(FRAMES, dn)
            self.index_form(rng.choice(INDEX_FORMS), dn, an, PORT1)
            a.movea_abs(CALLBACK, target)
            a.jsr_ind(target)
            a.read_ind(an, 0)
            self.store(player)
        a.label(done)

    def both(self):
        """Code that reads pad 1 into player 1 and pad 2 into player 2."""
        kind = self.rng.choices(["singles", "base", "loop", "version", "index", "taken", "switch"],
                                [3, 4, 1, 1, 3, 2, 2])[0]
        if kind == "singles":
            for player in self.rng.sample([1, 2], 2):
                self.single(player)
        else:
            getattr(self, "pair_" + kind)()

    def block(self, number):
        """both(), into block number's player words, possibly in a routine
        or in both arms of a branch on the frame counter; possibly followed
        by a call with inline text."""
        a, rng = self.asm, self.rng
        self.players = players = player_words(number)
        wrap = rng.choices(["none", "branch", "call"], [3, 2, 1])[0]
        if wrap == "branch":
            other, join = self.fresh("odd"), self.fresh("join")
            a.btst_abs(0, FRAMES + 1)
            a.branch("bne", other)
            self.both()
            a.branch("bra", join)
            a.label(other)
            self.both()
            a.label(join)
        elif wrap == "call":
            def body():
                self.players = players   # placed later, among the routines
                self.both()
            a.branch("bsr", self.routine("block", body))
        else:
            self.both()
        if rng.random() < 0.15:
            self.text_routine = True
            a.branch("bsr", "print")
            a.text(rng.choice([b"THE END", b"TH", b"PLAYER 2", b"T" * 5 + b"H", b"GAME OVER"]) + b"\0")

    def pads(self):
        """The routine a frame calls: its blocks."""
        for number in range(self.blocks):
            self.block(number)
        self.asm.rts()

    def build(self):
        a, rng = self.asm, self.rng
        self.blocks = rng.choice([1, 1, 2, 3])
        a.label("Start")
        a.write_abs(1, DEVICE)
        a.write_abs(1, DEVICE + 1)
        if rng.random() < 0.5:
            for addr in (PORT1, PORT2, CTRL1, CTRL2):
                a.write_abs(0x40, addr)
        else:
            # SGDK's start-up: one value to the three control registers, then
            # to the three data registers, through a base moved on by pb += 2.
            an = self.base_reg()
            for first in (CTRL1, PORT1):
                a.movea_imm(first, an)
                a.write_ind(0x40, an)
                for _ in range(2):
                    a.addq_a(2, an, size="l")
                    a.write_ind(0x40, an)
        a.label("MainLoop")
        if rng.random() < 0.2:
            # Two frame routines behind a jump table, two frames of each in turn.
            a.branch("bra", "dispatch")
            a.label("jobs")
            a.offset("jobs", "pads_even")
            a.offset("jobs", "pads_odd")
            a.label("dispatch")
            a.frame_index(FRAMES)
            a.table_jump("jobs")
            tail = ["pads_even", "pads_odd"]
        else:
            a.branch("bsr", "pads")
            tail = ["pads"]
        a.addq_abs(1, FRAMES)
        a.branch("bra", "MainLoop")
        for name in tail:
            a.label(name)
            self.pads()
        while self.routines:
            self.routines.pop(0)()
        if self.trap_reg is not None:
            a.label("Trap0")
            a.lea_abs(self.trap_words, self.trap_reg)
            a.rte()
        if self.text_routine:
            a.label("print")
            a.skip_text_return()
        a.label("Halt")
        a.branch("bra", "Halt")
        code, labels, self.source = a.assemble()
        self.main_loop = labels["MainLoop"]
        size = max(0x400, (CODE + len(code) + 0xFF) & ~0xFF)
        image = bytearray(size)
        image[0:4] = (0x00FFFE00).to_bytes(4, "big")
        image[4:8] = labels["Start"].to_bytes(4, "big")
        for vector in range(2, 64):
            image[4 * vector:4 * vector + 4] = labels["Halt"].to_bytes(4, "big")
        if "Trap0" in labels:
            image[0x80:0x84] = labels["Trap0"].to_bytes(4, "big")
        header = b"SEGA MEGA DRIVE (C)JOYV 2026.DEC" + b"RANDOM PAD PROGRAM".ljust(96) + b"GM 00000000-00"
        image[0x100:0x100 + len(header)] = header
        image[0x1A0:0x1A4] = (0).to_bytes(4, "big")
        image[0x1A4:0x1A8] = (size - 1).to_bytes(4, "big")
        image[CODE:CODE + len(code)] = code
        total = sum(int.from_bytes(image[i:i + 2], "big") for i in range(0x200, size, 2)) & 0xFFFF
        image[0x18E:0x190] = total.to_bytes(2, "big")
        self.image = bytes(image)


INDEX_FORMS = ["sgdk", "sgdk_word", "movea_w", "addi"]


class Outcome:
    """What a run showed, block by block: each pad's players, whether that
    held in every frame, and the I/O census; or why it stopped."""

    def __init__(self, image, program):
        self.error = None
        blocks = program.blocks
        watch = [player_words(b)[p] for b in range(blocks) for p in (1, 2)]
        try:
            words, self.reads, self.writes, self.start_writes = mini68k.play(
                image, SCHEDULE, watch, program.main_loop)
        except mini68k.Stop as stop:
            self.error = str(stop)
            return
        idle = words[1]
        self.blocks = []   # (pad -> players, the same every frame) of each block
        for b in range(blocks):
            seen = {1: [], 2: []}
            for held, now in zip(SCHEDULE, words):
                for pad in held:
                    seen[pad].append({p for p in (1, 2) if now[2 * b + p - 1] != idle[2 * b + p - 1]})
            steady = words[0][2 * b:2 * b + 2] == idle[2 * b:2 * b + 2] and \
                all(s == sets[0] for sets in seen.values() for s in sets)
            self.blocks.append(({pad: set().union(*sets) for pad, sets in seen.items()}, steady))

    @staticmethod
    def block_loses(block):
        drives, steady = block
        return not steady or any(len(p) != 1 for p in drives.values())

    def loses_player(self):
        """A pad drives nobody or both players in some block, or not the
        same in every frame."""
        return bool(self.error) or any(self.block_loses(b) for b in self.blocks)

    def all(self, drives):
        return not self.error and all(b == (drives, True) for b in self.blocks)

    def census(self):
        """Reads, and writes after start-up."""
        if self.error:
            return None
        later = {a: n - self.start_writes.get(a, 0) for a, n in self.writes.items()}
        return self.reads, {a: n for a, n in later.items() if n}

    def __str__(self):
        if self.error:
            return f"stopped: {self.error}"
        parts = []
        for number, (drives, steady) in enumerate(self.blocks):
            pads = ", ".join(f"pad {pad} -> " + ("+".join(f"player {p}" for p in sorted(players)) or "nobody")
                             for pad, players in sorted(drives.items()))
            parts.append(f"block {number}: {pads}{'' if steady else ' (not the same every frame)'}")
        regs = lambda counts: ", ".join(f"{a:06X} {n}" for a, n in sorted(counts.items()))  # noqa: E731
        return f"{'; '.join(parts)}; reads {regs(self.reads)}; writes {regs(self.writes)}"


def judged(report):
    """What --inspect says the plain swap does: "loses" (a player), "keeps"
    (both), or "unsure" (the analysis cannot tell). losesPlayer is a yes or
    no when the analysis can tell; its doubt shows as losesPlayer null or
    "unsure", or as a field of the report whose value is "unsure"."""
    loses = report["losesPlayer"]
    if loses is None or "unsure" in (loses, *report.values()):
        return "unsure"
    if not isinstance(loses, bool):
        raise AssertionError(f"losesPlayer is neither true, false, null nor \"unsure\": {loses!r}")
    return "loses" if loses else "keeps"


def cli(*args):
    run = subprocess.run([CLI, *args], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"joyvert-cli {' '.join(args[:-1])} failed ({run.returncode}): {run.stderr[-2000:]}")
    return run.stdout


def first_difference(a, b):
    """The first byte of code or data where a and b differ (the header
    checksum aside), or the checksum's offset."""
    return next((i for i in range(CODE, min(len(a), len(b))) if a[i] != b[i]), 0x18E)


def check(program, report, plain, both, again, partial=False):
    """The faults of one program, as lines (none when it passes), and what
    the plain swap does to it. `partial`: --both-players said its rewrites
    keep both players only where the code is followed (players "unsure")."""
    built = Outcome(program.image, program)
    after_plain = Outcome(plain, program)
    if not built.all(AS_BUILT):
        return [f"the program itself is wrong (a fault of this test's generator): {built}"], after_plain
    faults = []
    said = judged(report)
    truth = "loses" if after_plain.loses_player() else "keeps"
    if said not in ("unsure", truth):
        words = {"loses": "loses a player", "keeps": "keeps both players"}
        faults.append(f"--inspect says the plain swap {words[said]} ({report['verdict']}); "
                      f"it {words[truth]}: {after_plain}")
    if both != plain:
        # Rewritten: every block swaps its players, but for one the plain
        # swap keeps (a base from the version register), which may stay so.
        after_both = Outcome(both, program)
        if partial:
            # Rewritten only in part: no block may come out worse than the
            # plain swap leaves it, and one at least must swap its players.
            if after_both.error or after_plain.error or not all(
                    b == (SWAPPED, True) or b == p for b, p in zip(after_both.blocks, after_plain.blocks)) or \
                    not any(b == (SWAPPED, True) and b != p for b, p in zip(after_both.blocks, after_plain.blocks)):
                faults.append(f"--both-players rewrote part of the code and left a block worse than the plain "
                              f"swap, or swapped none: {after_both}")
        elif after_both.error or after_plain.error or not all(
                b == (SWAPPED, True) or (b == p and not Outcome.block_loses(p))
                for b, p in zip(after_both.blocks, after_plain.blocks)):
            faults.append(f"--both-players rewrote the code and did not swap the players: {after_both}")
        elif after_both.census() != built.census() or after_both.start_writes not in (
                built.start_writes, after_plain.start_writes):
            # SGDK's start-up stores one value to all three ports: that may
            # stay as the plain swap leaves it.
            faults.append(f"--both-players: the I/O registers are not used as before: {after_both}")
    if again != program.image:
        at = first_difference(again, program.image)
        faults.append(f"a second --both-players pass did not give back the bytes (first at {at:X})")
    if faults:
        where = {"as built": built, "plain swap": after_plain}
        if both != plain:
            at = first_difference(both, plain)
            where["--both-players"] = f"{Outcome(both, program)} (first byte rewritten at {at:X})"
        faults += [f"{name}: {outcome}" for name, outcome in where.items()]
    return faults, after_plain


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--show", type=int, help="print program SHOW of the seed and stop")
    parser.add_argument("--failures", type=int, default=5, help="failing programs printed whole (default 5)")
    args = parser.parse_args()

    def program(i):
        return Program(random.Random(f"{args.seed}/{i}"))

    if args.show is not None:
        print(program(args.show).source)
        return 0
    if not os.access(CLI, os.X_OK):
        sys.exit(f"no joyvert-cli at {CLI}: build it or name it in JOYVERT_CLI")
    # In memory where the system has it: each replaced file is flushed to disk otherwise.
    work = tempfile.mkdtemp(prefix="joyvert-pads-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        folders = {name: os.path.join(work, name) for name in ("built", "plain", "both")}
        for folder in folders.values():
            os.makedirs(folder)
        programs = []
        for i in range(args.count):
            p = program(i)
            programs.append(p)
            for folder in folders.values():
                with open(os.path.join(folder, f"p{i:05}.bin"), "wb") as f:
                    f.write(p.image)
        reports = {}
        for line in cli("--inspect", "--json", folders["built"]).splitlines():
            report = json.loads(line)
            reports[os.path.basename(report["path"])] = report
        cli("-q", "--no-backup", folders["plain"])
        partial = set()
        for line in cli("--json", "--no-backup", "--both-players", folders["both"]).splitlines():
            report = json.loads(line)
            if report.get("rewritesApplied") and report.get("players") == "unsure":
                partial.add(os.path.basename(report["path"]))
        patched = {}
        for name in os.listdir(folders["both"]):
            with open(os.path.join(folders["both"], name), "rb") as f:
                patched[name] = f.read()
        cli("-q", "--no-backup", "--both-players", folders["both"])

        failing, shown = 0, 0
        tally = {"plain swap loses a player": 0, "rewritten by --both-players": 0, "of them in part": 0,
                 "verdict unsure": 0}
        for i, p in enumerate(programs):
            name = f"p{i:05}.bin"
            with open(os.path.join(folders["plain"], name), "rb") as f:
                plain = f.read()
            with open(os.path.join(folders["both"], name), "rb") as f:
                again = f.read()
            report = reports[name]
            faults, after_plain = check(p, report, plain, patched[name], again, name in partial)
            tally["plain swap loses a player"] += after_plain.loses_player()
            tally["rewritten by --both-players"] += patched[name] != plain
            tally["of them in part"] += name in partial
            tally["verdict unsure"] += judged(report) == "unsure"
            if faults:
                failing += 1
                if shown < args.failures:
                    shown += 1
                    print(f"FAIL: program {i} of seed {args.seed} (--show {i}):")
                    for fault in faults:
                        print(f"  {fault}")
                    print("  source:")
                    print("\n".join("    " + line for line in p.source.splitlines()))
        print(f"{args.count} programs of seed {args.seed}: " +
              ", ".join(f"{what} {n}" for what, n in tally.items()) + f"; failing {failing}")
        return 1 if failing else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
