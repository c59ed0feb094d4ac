#!/usr/bin/env python3
"""Builds a folder tree of synthetic ROM files for the batch benchmarks.

Every file has a ROM extension. A share of them need nothing (no port
reference, correct checksum), a share are not ROMs at all (no "SEGA" in the
console-name field), and the rest need patching (references to swap and a
checksum to repair). Random content, reproducible from the seed.

Prints one line: the counts of each kind and the total size.
"""
import argparse
import os
import random
import struct
import sys
from array import array

EXTENSIONS = [".bin", ".md", ".gen", ".smd"]
REGISTERS = [0x03, 0x05, 0x09, 0x0B]


def image_sum(img: bytearray) -> int:
    body = bytes(img[0x200:])
    if len(body) % 2:
        body += b"\x00"
    words = array("H", body)
    if sys.byteorder == "little":
        words.byteswap()
    return sum(words) & 0xFFFF


def break_references(img: bytearray) -> None:
    """Turns every chance reference into a near miss (00 A1 00 01)."""
    at = img.find(b"\x00\xa1\x00")
    while at != -1:
        if at + 3 < len(img) and img[at + 3] in REGISTERS:
            img[at + 3] = 0x01
        at = img.find(b"\x00\xa1\x00", at + 1)


def make_file(rng: random.Random, size: int, kind: str) -> bytearray:
    img = bytearray(rng.randbytes(size))
    break_references(img)
    if kind == "notrom":
        img[0x100:0x110] = b"NOT A CARTRIDGE "
        return img
    img[0x100:0x110] = b"SEGA MEGA DRIVE "
    if kind == "patch":
        for _ in range(rng.randint(1, 20)):
            at = rng.randrange(0x200, size - 4)
            img[at:at + 4] = bytes([0x00, 0xA1, 0x00, rng.choice(REGISTERS)])
        img[0x18E:0x190] = struct.pack(">H", (image_sum(img) + 1) & 0xFFFF)
    else:  # "clean": nothing to do
        img[0x18E:0x190] = struct.pack(">H", image_sum(img))
    return img


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("root", help="folder to create (must not exist)")
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--min-size", type=int, default=256 << 10)
    ap.add_argument("--max-size", type=int, default=4 << 20)
    ap.add_argument("--per-folder", type=int, default=100, help="files per subfolder")
    ap.add_argument("--clean-share", type=float, default=1 / 3, help="share needing nothing")
    ap.add_argument("--notrom-share", type=float, default=1 / 10, help="share that are not ROMs")
    ap.add_argument("--extra-file", type=int, default=0, help="size of one more ROM to patch, in bytes (0: none)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--manifest", help="write 'kind<TAB>size<TAB>path' for every file here")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    os.makedirs(args.root)
    n_clean = round(args.files * args.clean_share)
    n_notrom = round(args.files * args.notrom_share)
    kinds = ["clean"] * n_clean + ["notrom"] * n_notrom + ["patch"] * (args.files - n_clean - n_notrom)
    rng.shuffle(kinds)
    # Sizes like real cartridges: whole multiples of 128 KiB where the range allows.
    step = 128 << 10 if args.max_size - args.min_size >= 128 << 10 else 1
    total = 0
    manifest = []
    for i, kind in enumerate(kinds):
        folder = os.path.join(args.root, "set%03d" % (i // args.per_folder))
        os.makedirs(folder, exist_ok=True)
        size = args.min_size + step * rng.randint(0, (args.max_size - args.min_size) // step)
        path = os.path.join(folder, "game%05d%s" % (i, EXTENSIONS[i % len(EXTENSIONS)]))
        with open(path, "wb") as f:
            f.write(make_file(rng, size, kind))
        manifest.append((kind, size, path))
        total += size
    if args.extra_file:
        path = os.path.join(args.root, "large.bin")
        with open(path, "wb") as f:
            f.write(make_file(rng, args.extra_file, "patch"))
        manifest.append(("patch", args.extra_file, path))
        total += args.extra_file
        kinds.append("patch")
    if args.manifest:
        root = os.path.abspath(args.root)
        with open(args.manifest, "w") as f:
            for kind, size, path in manifest:
                f.write("%s\t%d\t%s\n" % (kind, size, os.path.relpath(os.path.abspath(path), root)))
    print("%d files: %d to patch, %d needing nothing, %d not ROMs; %.1f MiB"
          % (len(kinds), kinds.count("patch"), kinds.count("clean"), kinds.count("notrom"), total / 2**20))
    return 0


if __name__ == "__main__":
    sys.exit(main())
