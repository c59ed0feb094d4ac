#!/usr/bin/env python3
"""Power cuts through joyvert-cli on powercutfs, a FUSE file system that
forgets, when the power is cut, everything that was not flushed.

The batch runs once to the end to count its flushes and file-system calls;
then the power is cut at each flush in turn (before it takes effect), after
the run has ended (when every report line must hold for what the disk kept),
and at random calls (where the kernel may also have written
some pending work back early), with backups on and off and FAT-like (no hard
links). After each cut every ROM must be byte for byte its original or its
patched form, every backup made must be the whole original, a patched file
must have its backup, and an older backup must be untouched. Then, with
backups on, the same command runs again on what the disk kept: every ROM must
end up patched exactly once.

Usage: powercut.py CLI POWERCUTFS [--cuts N] [--seed S] [--base DIR]
Needs root and /dev/fuse; skipped with a note otherwise.
"""

import argparse
import contextlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faults as F  # noqa: E402  (the shared ROM model and checks)
from faults import Rom, expect, make_rom, make_smd_rom, write  # noqa: E402

FS = None
TIMEOUT = 60  # a hang guard, never a speed test


def build(root):
    """Ten files in three folders, each a different path through the job,
    large enough that a file's data spans several pages."""
    a, b = os.path.join(root, "a"), os.path.join(root, "a", "b")
    c = os.path.join(root, "c")
    for d in (a, b, c):
        os.makedirs(d)
    return [
        Rom(os.path.join(a, "one.bin"), make_rom(40000, seed=1)),
        Rom(os.path.join(a, "two.md"), make_rom(20000, seed=2), bak=lambda n: write(n, b"older backup")),
        Rom(os.path.join(a, "same.gen"), make_rom(12000, seed=3, refs=0)),
        Rom(os.path.join(a, "sum.bin"), make_rom(30001, seed=4, refs=0, right_checksum=False)),
        make_smd_rom(os.path.join(b, "copier.smd"), 2, seed=5),
        Rom(os.path.join(b, "three.bin"), make_rom(24576, seed=6)),
        Rom(os.path.join(b, "ro.bin"), make_rom(16000, seed=7), mode=0o444),
        Rom(os.path.join(c, "four.bin"), make_rom(50000, seed=8)),
        Rom(os.path.join(c, "five.gen"), make_rom(9000, seed=9)),
        Rom(os.path.join(c, "notrom.bin"), os.urandom(5000)),
    ]


def wait_mounted(mnt, daemon):
    deadline = time.monotonic() + 10
    while not os.path.ismount(mnt):
        expect(daemon.poll() is None, "powercutfs ended before mounting")
        expect(time.monotonic() < deadline, "powercutfs did not mount")
        time.sleep(0.01)


def unmount(mnt, daemon):
    for _ in range(50):
        if subprocess.run(["fusermount3", "-u", mnt], stderr=subprocess.DEVNULL).returncode == 0:
            break
        time.sleep(0.05)
    else:
        subprocess.run(["umount", "-l", mnt], stderr=subprocess.DEVNULL)
    try:
        daemon.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait()
        raise F.Failure("powercutfs did not end after unmounting")


def run_case(args, fatlike, cut=(), end_cut=False, context=""):
    """One batch on powercutfs with the given cut; returns the flush and call
    counts, the state of each ROM and the leftovers found (whole, partial)."""
    backup_on = "--no-backup" not in args
    work = tempfile.mkdtemp(prefix="cut-", dir=F.BASE)
    back, mnt, stats = (os.path.join(work, n) for n in ("disk", "mnt", "stats"))
    os.makedirs(mnt)
    try:
        roms = build(back)
        daemon = subprocess.Popen([FS, back, mnt, "--stats", stats, "--spare", str(os.getpid())] + list(cut), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        try:
            wait_mounted(mnt, daemon)
            env = dict(F.ENV, LD_PRELOAD=F.FATLIKE) if fatlike else F.ENV
            p = subprocess.run([F.CLI] + args + [mnt], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               timeout=TIMEOUT)
            if end_cut:
                daemon.send_signal(signal.SIGUSR1)
        finally:
            unmount(mnt, daemon)
        words = open(stats).read().split()
        counts = {"syncs": int(words[1]), "ops": int(words[3]), "cut": words[5] == "1"}
        out = p.stdout.decode("utf-8", "replace")
        # Report lines count when the run ended before the power went: what
        # a finished run reported must be on the disk.
        tags = F.parse_lines(out) if (not counts["cut"] or end_cut) else {}
        if not counts["cut"]:
            expect(p.returncode == 0, "%s: exit code %d: %s" % (context, p.returncode, p.stderr[-300:]))
        states = [F.check_rom(r, tags.get(r.name), backup_on, context) for r in roms]
        left = [0, 0]
        for path in F.leftovers(back):
            whole = any(F.read(path) in (r.original, r.patched) for r in roms)
            left[0 if whole else 1] += 1

        if backup_on:
            # What the disk kept, patched again with the same command: every
            # ROM ends up patched once, its backup the original.
            rc, out2, err2 = F.run_cli(args + [back], fatlike=fatlike)
            ctx2 = context + ", run again"
            expect(rc == 0, "%s: exit code %d: %s" % (ctx2, rc, err2[-300:]))
            tags2 = F.parse_lines(out2)
            for r in roms:
                if r.bak_before is not None:
                    continue  # an older, unrelated backup cannot tell a patched file from its original
                # A file found patched gets a NOCHANGE or an "already patched" SKIP.
                tag = "OK" if tags2.get(r.name) == "OK" else None
                expect(F.check_rom(r, tag, True, ctx2) == "patched" or r.patched == r.original,
                       "%s: %s is not patched" % (ctx2, r.name))
        return counts, states, left
    finally:
        with contextlib.suppress(OSError):
            os.chmod(back, 0o755)
        shutil.rmtree(work, ignore_errors=True)


def main():
    global FS
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("powercutfs")
    ap.add_argument("--cuts", type=int, default=20, help="random cuts per mode")
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--base", help="an empty folder to work in")
    args = ap.parse_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse") or shutil.which("fusermount3") is None:
        print("SKIP power cuts: needs root, /dev/fuse and fusermount3")
        return 0
    F.BASE = tempfile.mkdtemp(prefix="joyvert-powercut-", dir=args.base)
    os.chmod(F.BASE, 0o755)
    F.CLI = os.path.abspath(args.cli)
    FS = os.path.abspath(args.powercutfs)
    F.FATLIKE = F.build_preload("fatlike.c")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    rnd = random.Random(args.seed)
    print("power cuts: seed %d, program %s" % (args.seed, args.cli), flush=True)
    failed = False
    modes = [([], False, "backup on"), (["--no-backup"], False, "backup off"), ([], True, "backup on, FAT-like")]
    try:
        for opts, fatlike, name in modes:
            t0 = time.monotonic()
            try:
                full, _, _ = run_case(opts, fatlike, context=name + ", no cut")
                runs, states, left = 1, {"original": 0, "patched": 0}, [0, 0]

                def tally(result):
                    nonlocal runs
                    runs += 1
                    for s in result[1]:
                        states[s] += 1
                    left[0] += result[2][0]
                    left[1] += result[2][1]

                for n in range(1, full["syncs"] + 1):
                    tally(run_case(opts, fatlike, ("--cut-sync", str(n)), context="%s, cut at flush %d" % (name, n)))
                tally(run_case(opts, fatlike, end_cut=True, context=name + ", cut after the run"))
                for _ in range(args.cuts):
                    op, seed = rnd.randint(1, full["ops"]), rnd.randrange(1 << 30)
                    tally(run_case(opts, fatlike, ("--cut-op", str(op), "--seed", str(seed)),
                                   context="%s, cut at call %d of %d, seed %d" % (name, op, full["ops"], seed)))
            except F.Failure as e:
                failed = True
                print("FAIL power cuts, %s: %s" % (name, e), flush=True)
            else:
                print("ok   power cuts, %s: %d runs (%d flushes and %d calls in a full run, cut at every flush, "
                      "after the run, %d at random calls); files found original %d, patched %d; "
                      "temporary files left %d whole, %d partial (%.1f s)" %
                      (name, runs, full["syncs"], full["ops"], args.cuts, states["original"], states["patched"],
                       left[0], left[1], time.monotonic() - t0), flush=True)
    finally:
        for line in open("/proc/mounts"):
            mnt = line.split()[1]
            if mnt.startswith(F.BASE):
                subprocess.run(["umount", "-l", mnt], stderr=subprocess.DEVNULL)
        shutil.rmtree(F.BASE, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
