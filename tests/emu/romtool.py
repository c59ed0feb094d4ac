"""Builds the pad test cartridges from their 68000 sources and inspects images.

Run as a script to build one: romtool.py SOURCE.s OUT.bin
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER_CONSOLE = b"SEGA MEGA DRIVE "
CHECKSUM_AT = 0x18E
ROM_END_AT = 0x1A4
SUM_START = 0x200


def image_sum(image):
    """16-bit big-endian word sum of the image from 0x200 on."""
    total = 0
    for i in range(SUM_START, len(image) - 1, 2):
        total += (image[i] << 8) | image[i + 1]
    if (len(image) - SUM_START) % 2:
        total += image[-1] << 8
    return total & 0xFFFF


def header_checksum(image):
    return (image[CHECKSUM_AT] << 8) | image[CHECKSUM_AT + 1]


def io_runs(image):
    """Fourth byte of every run 00 A1 00 xx in the image, with its offset."""
    found = []
    start = 0
    while True:
        i = image.find(b"\x00\xa1\x00", start)
        if i < 0 or i + 3 >= len(image):
            return found
        found.append((i, image[i + 3]))
        start = i + 1


def seal(image, what):
    """Checks the header of a flat image (bytearray) linked at address 0, the
    console name and a ROM end at its last byte, and stores its checksum
    there. Returns the checksum; what names the image in an error."""
    if image[0x100:0x110] != HEADER_CONSOLE:
        raise ValueError(f"{what}: no console name at 0x100")
    rom_end = int.from_bytes(image[ROM_END_AT:ROM_END_AT + 4], "big")
    if rom_end != len(image) - 1:
        raise ValueError(f"{what}: header ROM end 0x{rom_end:X}, image ends at 0x{len(image) - 1:X}")
    checksum = image_sum(image)
    image[CHECKSUM_AT:CHECKSUM_AT + 2] = checksum.to_bytes(2, "big")
    return checksum


def build(source, out_path):
    """Assembles and links source to a flat image at address 0, then stores
    the header checksum. Returns the image."""
    with tempfile.TemporaryDirectory() as tmp:
        obj = os.path.join(tmp, "rom.o")
        subprocess.run(["m68k-linux-gnu-as", "-m68000", "-I", HERE, "-o", obj, source], check=True)
        raw = os.path.join(tmp, "rom.raw")
        subprocess.run(["m68k-linux-gnu-ld", "-Ttext=0", "-e", "0", "--oformat", "binary",
                        "-o", raw, obj], check=True)
        with open(raw, "rb") as f:
            image = bytearray(f.read())
    seal(image, source)
    with open(out_path, "wb") as f:
        f.write(image)
    return bytes(image)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: romtool.py SOURCE.s OUT.bin")
    rom = build(sys.argv[1], sys.argv[2])
    print(f"{sys.argv[2]}: {len(rom)} bytes, checksum {header_checksum(rom):04X}, "
          f"port runs {[f'{off:X}:{b:02X}' for off, b in io_runs(rom)]}")
