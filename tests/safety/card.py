#!/usr/bin/env python3
"""joyvert-cli on a real flash-cart file system: an exFAT image made with
mkfs.exfat, on a loop device, mounted with exfat-fuse (no hard links, no
nameless files, no no-replace rename, names folded for case), and FAT32 the
same way where the kernel has vfat.

On each card: a tree with the names such cards hold (spaces, brackets,
Japanese, 200-byte names, an earlier backup differing only in case) patched
as the model in faults.py says, every original byte in its .bak, nothing
temporary left; a second run patches nothing back; --restore gives every
original back; a name too long for its .bak says --no-backup patches it;
kills at random moments, then a run that must finish the work; a full card;
a card that turns read-only (EROFS) or fails (EIO) mid-run stops with one line.

Usage: card.py CLI [--base DIR] [--kills N] [--seed S] [-k NAME]
Needs root, /dev/fuse and loop devices; skipped with a printed reason otherwise.
"""

import argparse
import contextlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faults as F  # noqa: E402  (the shared ROM model and checks)
from faults import Rom, expect, make_rom, write  # noqa: E402

TIMEOUT = 300  # a hang guard, never a speed test


def sh(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Kind:
    def __init__(self, name, mkfs, mount, why_not):
        self.name, self.mkfs, self.mount, self.why_not = name, mkfs, mount, why_not


def exfat_missing():
    for tool in ("mkfs.exfat", "mount.exfat-fuse", "losetup"):
        if shutil.which(tool) is None:
            return tool + " is not installed (scripts/setup installs exfatprogs and exfat-fuse)"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    return None


def vfat_missing():
    if "vfat" not in open("/proc/filesystems").read().split():
        return "this kernel has no vfat (CONFIG_VFAT_FS), and no FUSE FAT32 is good enough (see docs/safety.md)"
    if shutil.which("mkfs.vfat") is None:
        return "mkfs.vfat (dosfstools) is not installed"
    return None


KINDS = [
    Kind("exFAT", lambda img: sh("mkfs.exfat", img), lambda dev, mnt: sh("mount.exfat-fuse", dev, mnt),
         exfat_missing),
    Kind("FAT32", lambda img: sh("mkfs.vfat", "-F", "32", img),
         lambda dev, mnt: sh("mount", "-t", "vfat", "-o", "utf8,shortname=mixed", dev, mnt), vfat_missing),
]


@contextlib.contextmanager
def card(kind, size_mib):
    """A fresh card of kind, mounted; unmounted and detached whatever happens."""
    mnt = tempfile.mkdtemp(prefix="card-", dir=F.BASE)
    image = mnt + ".img"
    dev = None
    try:
        with open(image, "wb") as f:
            f.truncate(size_mib << 20)
        kind.mkfs(image)
        dev = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                             text=True).stdout.strip()
        kind.mount(dev, mnt)
        yield mnt, dev
    finally:
        if dev:
            subprocess.run(["blockdev", "--setrw", dev], stderr=subprocess.DEVNULL)
        if os.path.ismount(mnt):
            if subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL).returncode != 0:
                subprocess.run(["umount", "-l", mnt], stderr=subprocess.DEVNULL)
        # A FUSE daemon may take a moment to let the device go.
        for _ in range(100):
            if not dev or subprocess.run(["losetup", "-d", dev], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        with contextlib.suppress(OSError):
            os.rmdir(mnt)
        with contextlib.suppress(OSError):
            os.unlink(image)


def names():
    """File names as a flash cart's card holds them."""
    long_name = ("Long Name " * 20)[:196] + ".bin"  # 200 bytes; its .bak 204
    return [
        "Sonic The Hedgehog (USA, Europe).md",
        "Streets of Rage 2 [!].bin",
        "ぷよぷよ (Japan).md",
        "スーパーマリオ ワールド【海外】.gen",
        "Contra Hard Corps (U) [c][!].bin",
        "game with  two spaces.bin",
        "x.SMD",
        long_name,
        "ゲーム" * 30 + ".bin",  # 94 characters, 274 bytes: longer than ext4 allows, fine on exFAT
    ]


def build_tree(root, count, seed):
    """count ROMs in a few folders: the names above, then plain ones; some need
    nothing, some are no ROM, and one has an earlier backup differing in case."""
    rnd = random.Random(seed)
    roms = []
    special = names()
    for i in range(count):
        folder = os.path.join(root, "Sega %d" % (i % 4), "Sub (%d)" % (i % 3))
        os.makedirs(folder, exist_ok=True)
        name = special[i] if i < len(special) else "Game %03d (%s).%s" % (i, "JUE"[i % 3], ("bin", "md", "gen")[i % 3])
        size = 8192 + 2048 * rnd.randrange(16)
        refs = 0 if i % 7 == 3 else 2
        data = make_rom(size, seed=seed * 1000 + i, refs=refs) if i % 13 != 5 else os.urandom(size)
        roms.append(Rom(os.path.join(folder, name), data))
    # Names differing only in case, in two folders.
    roms.append(Rom(os.path.join(root, "Sega 1", "Columns.bin"), make_rom(12288, seed=seed + 7)))
    roms.append(Rom(os.path.join(root, "Sega 2", "COLUMNS.BIN"), make_rom(12288, seed=seed + 8)))
    return roms


def run(args, **kw):
    return F.run_cli(args, **kw)


def check_all(roms, out, backup_on, ctx, allow_leftovers=False):
    tags, states, left = F.check_batch(roms, out, backup_on, ctx, allow_leftovers=allow_leftovers)
    return tags, states


def check_run_again(roms, out, ctx):
    """The run after a stopped or killed one: every ROM ends patched once, its
    backup the original, nothing temporary left. A file the run before had
    patched is found already patched (a SKIP line), so only OK lines count."""
    tags = F.parse_lines(out)
    for r in roms:
        if r.bak_before is not None:
            continue  # an older, unrelated backup cannot tell a patched file from its original
        state = F.check_rom(r, "OK" if tags.get(r.name) == "OK" else None, True, ctx)
        expect(state == ("patched" if r.patched != r.original else "original"), "%s: %s is %s" % (ctx, r.name, state))
    left = [p for r in roms for p in F.leftovers(os.path.dirname(r.path))]
    expect(not left, "%s: temporary files left: %s" % (ctx, sorted(set(left))))


def test_patch_second_run_restore(kind):
    """The default run patches every ROM as the model says and keeps every
    original in its .bak; a second run patches nothing back; --restore gives
    every original back."""
    with card(kind, 256) as (mnt, _):
        roms = build_tree(os.path.join(mnt, "roms"), 300, seed=3)
        rc, out, err = run([os.path.join(mnt, "roms")])
        expect(rc == 0, "%s: first run exit %d: %s" % (kind.name, rc, err[-500:]))
        tags, states = check_all(roms, out, True, kind.name + " first run")
        for r in roms:
            want = "patched" if r.patched != r.original else "original"
            expect(states[r.name] == want, "%s: %s is %s" % (kind.name, r.name, states[r.name]))
            expect(r.name in tags, "%s: no line for %s" % (kind.name, r.name))
        rc, out, err = run([os.path.join(mnt, "roms")])
        expect(rc == 0, "%s: second run exit %d: %s" % (kind.name, rc, err[-500:]))
        expect("[OK]" not in out, "%s: the second run patched again:\n%s" % (kind.name, out))
        for r in roms:
            state = F.check_rom(r, None, True, kind.name + " second run")
            expect(state == ("patched" if r.patched != r.original else "original"),
                   "%s: the second run changed %s" % (kind.name, r.name))
        rc, out, err = run(["--restore", os.path.join(mnt, "roms")])
        expect(rc == 0, "%s: restore exit %d: %s" % (kind.name, rc, err[-500:]))
        for r in roms:
            expect(F.read(r.path) == r.original, "%s: %s not restored" % (kind.name, r.name))
            if r.bak_before is None:
                expect(not os.path.exists(r.bak), "%s: %s's backup is still there" % (kind.name, r.name))
            else:
                expect(F.snapshot(r.bak) == r.bak_before, "%s: the earlier backup changed" % kind.name)
        expect(not F.leftovers(mnt), "%s: temporary files left: %s" % (kind.name, F.leftovers(mnt)))


def test_names(kind):
    """A name too long for its .bak says why and that --no-backup patches it;
    one file named twice in different case is patched once."""
    with card(kind, 64) as (mnt, _):
        long_rom = Rom(os.path.join(mnt, "L" * 251 + ".bin"), make_rom(8192, seed=5))
        rc, out, err = run([long_rom.path])
        expect(rc == 1 and F.parse_lines(out).get(long_rom.name) == "BACKUP", "%s: long name: %s" % (kind.name, out))
        expect("too long" in err and "--no-backup" in err, "%s: the reason does not say so: %s" % (kind.name, err))
        F.check_rom(long_rom, "BACKUP", True, kind.name)
        rc, out, err = run(["--no-backup", long_rom.path])
        expect(rc == 0, "%s: --no-backup on the long name: %s" % (kind.name, err))
        F.check_rom(long_rom, "OK", False, kind.name)

        # An earlier backup whose name differs from the file's only in case:
        # on a card that folds case it is the file's backup, and stays.
        old = Rom(os.path.join(mnt, "Altered Beast.bin"), make_rom(12288, seed=7),
                  bak=lambda n: write(os.path.join(mnt, "ALTERED BEAST.BIN.BAK"), b"older backup"))
        old.bak_before = F.snapshot(old.bak)
        expect(old.bak_before is not None, "%s does not fold case" % kind.name)
        rc, out, err = run([old.path])
        expect(rc == 0, "%s: earlier backup in another case: %s" % (kind.name, err))
        F.check_batch([old], out, True, kind.name + " earlier backup in another case")

        rom = Rom(os.path.join(mnt, "Golden Axe.bin"), make_rom(8192, seed=6))
        rc, out, err = run([rom.path, os.path.join(mnt, "GOLDEN AXE.BIN")])
        expect(rc == 0 and out.count("[OK]") == 1, "%s: one file in two cases: %s %s" % (kind.name, out, err))
        F.check_rom(rom, "OK", True, kind.name)


def test_kills(kind, kills, rnd):
    """A default run killed at random moments: every file whole, every backup
    the original or a piece a later run makes again; then a run on what is
    left finishes the work and removes what the killed run left."""
    with card(kind, 256) as (mnt, _):
        root = os.path.join(mnt, "roms")
        roms = build_tree(root, 60, seed=11)
        t0 = time.monotonic()
        rc, out, err = run([root])
        full = time.monotonic() - t0
        expect(rc == 0, "%s: full run: %s" % (kind.name, err[-300:]))
        removed = 0
        for n in range(kills):
            shutil.rmtree(root)
            roms = build_tree(root, 60, seed=11)
            proc = subprocess.Popen([F.CLI, root], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=F.ENV)
            time.sleep(rnd.uniform(0, full))
            proc.kill()
            out, _ = proc.communicate()
            ctx = "%s kill #%d" % (kind.name, n)
            check_all(roms, out.decode("utf-8", "replace"), True, ctx, allow_leftovers=True)
            left = len(F.leftovers(mnt))
            rc, out, err = run([root])
            expect(rc == 0, "%s: the run after the kill: %s" % (ctx, err[-300:]))
            check_run_again(roms, out, ctx + ", run again")
            if left:
                expect("removed %d temporary file(s)" % left in err, "%s: %d left, stderr: %s" % (ctx, left, err))
                removed += left
        print("    %s: %d kills (a full run takes %.2f s); %d temporary file(s) left by them, all removed by the "
              "next run" % (kind.name, kills, full, removed), flush=True)


def fill(mnt, leave):
    filler = os.path.join(mnt, "filler")
    with open(filler, "wb", buffering=0) as f:
        chunk = b"\xee" * (1 << 20)
        with contextlib.suppress(OSError):
            while True:
                f.write(chunk)
    size = os.path.getsize(filler)
    os.truncate(filler, max(0, size - leave))


def test_full_card(kind):
    """The card fills up during the run: every file whole, its line true; the
    same error on several files in a row stops the run with one line."""
    for backup_on in (True, False):
        with card(kind, 64) as (mnt, _):
            roms = build_tree(os.path.join(mnt, "roms"), 40, seed=13)
            fill(mnt, 300 * 1024)
            rc, out, err = run(([] if backup_on else ["--no-backup"]) + [os.path.join(mnt, "roms")])
            ctx = "%s full card, backup %s" % (kind.name, "on" if backup_on else "off")
            expect(rc == 1, "%s: exit %d" % (ctx, rc))
            tags, states = check_all(roms, out, backup_on, ctx)
            expect("OK" in tags.values(), "%s: nothing patched before the card was full:\n%s" % (ctx, out))
            F.check_stop_or_every_line(roms, tags, states, out, err, ctx)
            expect(err.count("stopped:") == 1, "%s: no stop line: %s" % (ctx, err[-600:]))


def test_card_fails_mid_run(kind):
    """The card's device turns read-only once the first lines are out (the
    file system's writes then fail with EIO): one stop line naming the cause
    and the files not tried, exit 1, every file whole; with the card back, a
    run finishes the work."""
    for how in ("read-only",):
        with card(kind, 256) as (mnt, dev):
            root = os.path.join(mnt, "roms")
            roms = build_tree(root, 300, seed=17)
            # Unbuffered: the first line is read byte by byte, and nothing after
            # it is taken from the pipe before communicate() reads the rest.
            proc = subprocess.Popen([F.CLI, root], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=F.ENV,
                                    bufsize=0)
            first = proc.stdout.readline()  # lines come once a group is on the card
            os.kill(proc.pid, signal.SIGSTOP)  # held while the card turns
            sh("blockdev", "--setro", dev)  # writes now fail on the device: EIO
            os.kill(proc.pid, signal.SIGCONT)
            rest, err = proc.communicate(timeout=TIMEOUT)
            out, err = (first + rest).decode("utf-8", "replace"), err.decode("utf-8", "replace")
            ctx = "%s turned %s" % (kind.name, how)
            expect(proc.returncode == 1, "%s: exit %d: %s" % (ctx, proc.returncode, err[-400:]))
            stops = re.findall(r"^joyvert-cli: stopped: (.*)$", err, re.M)
            expect(len(stops) == 1, "%s: wanted one stop line: %s" % (ctx, err[-800:]))
            errors = out.count("[ERROR]")
            expect(errors == 1, "%s: %d error lines, wanted the one that stopped the run:\n%s" % (ctx, errors, out))
            # The daemon met errors on its device: a fresh mount, as after
            # taking the card out and putting it back.
            sh("blockdev", "--setrw", dev)
            subprocess.run(["umount", mnt], check=True)
            kind.mount(dev, mnt)
            # A backup whose flush failed could not be removed from the failed
            # card either: the file is as it was, the backup whole or a piece.
            tags = F.parse_lines(out)
            states = {r.name: F.check_rom(r, None if tags.get(r.name) == "BACKUP" else tags.get(r.name), True, ctx)
                      for r in roms}
            for r in roms:
                if tags.get(r.name) == "BACKUP":
                    expect(states[r.name] == "original", "%s: %s reported BACKUP but rewritten" % (ctx, r.name))
            # A rename the failing device refused may still be done by the file
            # system's daemon when the card is mounted again: each file is
            # whole, its backup too, whichever it holds.
            F.check_stop_or_every_line(roms, tags, states, out, err, ctx, untouched=False)
            print("    %s: %d line(s) before the stop: %s" % (ctx, len(out.splitlines()), stops[0]), flush=True)
            rc, out, err = run([root])
            expect(rc == 0, "%s: the run after: %s" % (ctx, err[-300:]))
            check_run_again(roms, out, ctx + ", run again")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("--base", help="an empty folder to work in")
    ap.add_argument("--kills", type=int, default=8)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("-k", dest="only", action="append", help="run only tests whose name contains this")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("SKIP card file systems: needs root (loop devices and mounts)")
        return 0
    if not os.path.exists("/dev/loop-control"):
        print("SKIP card file systems: no loop devices (/dev/loop-control is missing)")
        return 0
    F.BASE = tempfile.mkdtemp(prefix="joyvert-card-", dir=args.base)
    os.chmod(F.BASE, 0o755)
    F.CLI = os.path.abspath(args.cli)
    F.ENV["LC_ALL"] = "C.UTF-8"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    rnd = random.Random(args.seed)
    print("card file systems: seed %d, program %s" % (args.seed, args.cli), flush=True)
    tests = [("patch_second_run_restore", test_patch_second_run_restore), ("names", test_names),
             ("kills", lambda k: test_kills(k, args.kills, rnd)), ("full_card", test_full_card),
             ("card_fails_mid_run", test_card_fails_mid_run)]
    failed = 0
    try:
        for kind in KINDS:
            why = kind.why_not()
            if why:
                print("SKIP %s: %s" % (kind.name, why), flush=True)
                continue
            for name, fn in tests:
                if args.only and not any(o in name for o in args.only):
                    continue
                t0 = time.monotonic()
                try:
                    fn(kind)
                except Exception as e:  # noqa: BLE001 (each test reports and the others run)
                    failed += 1
                    print("FAIL %s on %s: %s" % (name, kind.name, e), flush=True)
                    if not isinstance(e, F.Failure):
                        import traceback
                        traceback.print_exc()
                else:
                    print("ok   %s on %s (%.1f s)" % (name, kind.name, time.monotonic() - t0), flush=True)
    finally:
        for line in open("/proc/mounts"):
            mnt = line.split()[1]
            if mnt.startswith(F.BASE):
                subprocess.run(["umount", "-l", mnt], stderr=subprocess.DEVNULL)
        shutil.rmtree(F.BASE, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
