"""Builds the two-player test cartridges of tests/emu/twopad into a folder.

    python3 tests/emu/build_carts.py [OUT_DIR]     (default: build/carts)

Each cartridge reads both pads, its own way, and keeps what it reads at fixed
RAM addresses (see twopad/twopad.inc). The assembly ones are assembled with
Debian's m68k binutils; the C ones are compiled with gcc-m68k-linux-gnu at
-O1, -O2 and -Os over a small start-up in assembly. Every image gets its
header checksum.

Beside the images, carts.json names for each cartridge its file, what it
shows, its header checksum and the byte ranges its code never reaches
(labels unreached_NAME .. unreached_NAME_end): code or data that looks like
pad code there must come out of any rewrite as the plain swap leaves it.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "twopad")
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import romtool  # noqa: E402

ROM_SIZE = 0x1000
C_FLAGS = ["-m68000", "-ffreestanding", "-nostdlib", "-fno-pic", "-fno-pie",
           "-fno-asynchronous-unwind-tables", "-fno-common", "-Wall", "-Werror"]
C_SOURCES = ["c_start.s", "pad.c", "game.c"]

# name: (sources, extra flags, what it shows). A flag -DNAME is a definition
# for both languages (--defsym NAME=1 to the assembler); the others go to the
# C compiler alone.
CARTS = {
    "abs": (["abs.s"], [], "both pads through absolute addresses"),
    "base2": (["base2.s"], [], "port 1's address in a register, then addq.w #2 for port 2"),
    "base2_mirror": (["base2_mirror.s"], [], "port 2's address in a register, then subq.w #2 for port 1"),
    "base_disp": (["base_disp.s"], [], "port 1's address in a register, port 2 at 2(An) and lea 2(An)"),
    "index2": (["index2.s"], [], "port index times two plus port 1's address, by hand"),
    "clobber": (["clobber.s"], [], "a base register overwritten by a call before its next use; movea.l #, then addq.w #2"),
    "base_in_caller": (["base_in_caller.s"], [], "the base loaded by the caller, used by the callee"),
    "base_from_callee": (["base_from_callee.s"], [], "the base loaded by a callee, used by the caller"),
    "decoy": (["decoy.s"], [], "reads like base2, plus look-alike pad code that is never run"),
    "vblank": (["vblank.s"], [], "reads like base2, in the vertical blank interrupt's handler"),
    "loop2": (["loop2.s"], [], "port 1's address in a register stepped by addq.w #2 in a loop"),
    "three_ports": (["three_ports.s"], [], "pads at (An) and 2(An), the expansion port at 4(An)"),
    **{f"c_{level}": (C_SOURCES, [f"-{level}"], f"a C pad routine (port 1's address plus index * 2) at -{level}")
       for level in ("O1", "O2", "Os")},
    "c_fixed_ram": (["c_start.s", "pad_fixed.c", "game_fixed.c"], ["-O1"],
                    "a C pad routine that stores into fixed RAM from the port's address register"),
    "version_base": (["verbase.s"], [], "a base moved from the version register to port 1 by adda.w d1, then by two"),
    "loop_addq": (["sample_loop.s"], [], "Sega's sample code in the endless loop: one read routine, the base moved by addq.w #2"),
    "loop_lea": (["sample_loop.s"], ["-DSTEP_LEA"], "Sega's sample code in the endless loop, the base moved by lea 2(a1),a1"),
    "loop_adda": (["sample_loop.s"], ["-DSTEP_ADDA"], "Sega's sample code in the endless loop, the base moved by adda.w #2,a1"),
    "movem": (["movem.s"], [], "the base kept by movem on the stack over a call that changes its register"),
    "jsr_an": (["jsr_an.s"], [], "a base register that a jsr (a0) with two targets points at RAM"),
    "trap": (["trap.s"], [], "a base register that trap #0's handler points at RAM"),
    "jump_table": (["jump_table.s"], [], "the pads read only behind a PC-relative jump table in the vertical blank handler"),
    "inline_text": (["inline_text.s"], [], "text after a call whose callee returns past it, with a port base in a0"),
    "sgdk": (["sgdk.s"], [], "SGDK's movea.l d2,a0; adda.l d2,a0; adda.l #port,a0 over both ports; pb += 2 at start-up"),
    "sgdk_word": (["sgdk.s"], ["-DWORD_INDEX"], "SGDK's form with movea.w and adda.w, over both ports"),
    "index_addi": (["index_addi.s"], [], "an index plus port 1's address added in a data register (addi.l), then into a0"),
    "index_addi_dead": (["index_addi.s"], ["-DZERO_EXTEND"],
                        "index_addi with the data register and the condition codes dead after each addi.l"),
    "sgdk_switch": (["sgdk_switch.s"], [],
                    "SGDK's switch on each port's device: a pad's reader by the port's number, another device's "
                    "keeping its base across a call through a pointer"),
}

# Cartridges that show their player words on screen (as the backdrop colour),
# for the proof by screens of joyvert-cli --verify; the same pad code as above.
SHOWING_CARTS = {
    "show_base2": (["base2.s"], ["--defsym", "SHOW_PLAYERS=2"],
                   "base2's two players, both shown on screen"),
    "show_one_base2": (["base2.s"], ["--defsym", "SHOW_PLAYERS=1"],
                       "base2's pad code, only player 1 shown: a one-player game that polls pad 2 by base plus two"),
    "show_join": (["join.s"], ["--defsym", "SHOW_PLAYERS=2"],
                  "both players shown, pad 2 read only once pad 1 has pressed a button"),
}

LINKER_SCRIPT = f"""
SECTIONS {{
  .rom 0 : {{
    *(.text) *(.text.*) *(.rodata) *(.rodata.*)
    . = {ROM_SIZE:#x};
  }}
  /DISCARD/ : {{ *(.comment) *(.note*) }}
}}
"""


def _run(*args):
    subprocess.run(list(args), check=True)


def _compile(source, obj, flags):
    path = os.path.join(SOURCES, source)
    if source.endswith(".c"):
        _run("m68k-linux-gnu-gcc", *C_FLAGS, *flags, "-c", "-o", obj, path)
    else:
        # -DNAME is a switch of our own sources (NAME=1); "--defsym NAME=VALUE" goes
        # to the assembler as it is; the C compiler's flags (-O1...) are not its own.
        symbols = [arg for flag in flags if flag.startswith("-D") for arg in ("--defsym", flag[2:] + "=1")]
        for i, flag in enumerate(flags[:-1]):
            if flag == "--defsym":
                symbols += ["--defsym", flags[i + 1]]
        _run("m68k-linux-gnu-as", "-m68000", "-I", SOURCES, *symbols, "-o", obj, path)


def _unreached(elf):
    """[start, end) of each unreached_NAME .. unreached_NAME_end label pair."""
    nm = subprocess.run(["m68k-linux-gnu-nm", elf], check=True, capture_output=True, text=True).stdout
    labels = {}
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2].startswith("unreached_"):
            labels[parts[2]] = int(parts[0], 16)
    ranges = []
    for name, start in sorted(labels.items(), key=lambda kv: kv[1]):
        if not name.endswith("_end"):
            end = labels.get(name + "_end")
            if end is None or end <= start:
                raise ValueError(f"{elf}: {name} has no end label after it")
            ranges.append([start, end])
    return ranges


def build(name, out_dir, carts=CARTS):
    """Builds one cartridge of carts into out_dir/NAME.bin; returns its
    carts.json entry."""
    sources, flags, about = carts[name]
    with tempfile.TemporaryDirectory() as tmp:
        objects = []
        for source in sources:
            obj = os.path.join(tmp, re.sub(r"\W", "_", source) + ".o")
            _compile(source, obj, flags)
            objects.append(obj)
        script = os.path.join(tmp, "rom.ld")
        with open(script, "w") as f:
            f.write(LINKER_SCRIPT)
        elf = os.path.join(tmp, "rom.elf")
        _run("m68k-linux-gnu-ld", "-z", "noexecstack", "-T", script, "-e", "0", "-o", elf, *objects)
        raw = os.path.join(tmp, "rom.raw")
        _run("m68k-linux-gnu-objcopy", "-O", "binary", "-j", ".rom", elf, raw)
        with open(raw, "rb") as f:
            image = bytearray(f.read())
        unreached = _unreached(elf)
    if len(image) != ROM_SIZE:
        raise ValueError(f"{name}: {len(image)} bytes, not {ROM_SIZE:#x}")
    checksum = romtool.seal(image, name)
    path = os.path.join(out_dir, name + ".bin")
    # A reader of the folder never sees half an image.
    with open(path + ".tmp", "wb") as f:
        f.write(image)
    os.replace(path + ".tmp", path)
    return {"file": name + ".bin", "shows": about, "checksum": checksum, "unreached": unreached}


def build_all(out_dir):
    """Builds every cartridge into out_dir and writes carts.json there;
    returns the manifest."""
    os.makedirs(out_dir, exist_ok=True)
    manifest = {name: build(name, out_dir) for name in CARTS}
    with open(os.path.join(out_dir, "carts.json.tmp"), "w") as f:
        json.dump(manifest, f, indent=1)
    os.replace(os.path.join(out_dir, "carts.json.tmp"), os.path.join(out_dir, "carts.json"))
    return manifest


if __name__ == "__main__":
    if len(sys.argv) > 2:
        sys.exit("usage: build_carts.py [OUT_DIR]")
    out = sys.argv[1] if len(sys.argv) == 2 else os.path.join(ROOT, "build", "carts")
    for name, entry in build_all(out).items():
        print(f"{os.path.join(out, entry['file'])}: checksum {entry['checksum']:04X}, "
              f"unreached {[f'{a:X}-{b:X}' for a, b in entry['unreached']]}")
