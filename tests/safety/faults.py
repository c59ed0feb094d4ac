#!/usr/bin/env python3
"""Fault injection through joyvert-cli: full disks, read-only files and folders,
files that cannot be read, hostile inputs, and the process killed or failed at
every system call of a batch and at random moments of a long one.

Whatever happens, every ROM must afterwards be byte-identical to its original or
to its fully patched form, every backup that was there before must be untouched,
every backup made must be whole, no temporary file may be left behind (except in
the one window of a kill described in docs/safety.md, which is counted), and each
report line must say what happened to its file.

Usage: faults.py CLI [--kills N] [--seed S] [-k NAME]
Runs as root (mounts, loop devices, setpriv); parts that need root or strace
are skipped with a note otherwise.
"""

import argparse
import contextlib
import errno
import os
import random
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import traceback

CLI = None
FATLIKE = None  # the preload library that takes O_TMPFILE and hard links away
RELIST = None  # the preload library that lists a renamed-over entry again
SLOWFLUSH = None  # the preload library that makes each flush of a file slow
BASE = None  # every file, mount and image of this run lives below this folder
NOBODY = 65534
IS_ROOT = os.geteuid() == 0
HAVE_STRACE = shutil.which("strace") is not None
ENV = dict(os.environ, LC_ALL="C.UTF-8")
TIMEOUT = 120  # a hang guard, never a speed test

# ---------------------------------------------------------------------------
# ROM images and the patch they should get

PORT_REF = re.compile(rb"\x00\xa1\x00[\x03\x05\x09\x0b]", re.S)
PARTNER = {3: 5, 5: 3, 9: 11, 11: 9}


def image_sum(b):
    """Big-endian 16-bit word sum from 0x200, a lone last byte as a high byte."""
    body = b[0x200:]
    return (sum(body[0::2]) * 256 + sum(body[1::2])) & 0xFFFF


def patched(b, swap=True, fix=True):
    """The fully patched form of an image (the same bytes when it is no ROM)."""
    if len(b) < 514 or b"SEGA" not in b[0x100:0x110]:
        return bytes(b)
    out = bytearray(b)
    if swap:
        for m in PORT_REF.finditer(bytes(b)):
            i = m.start() + 3
            out[i] = PARTNER[out[i]]
    if fix:
        s = image_sum(out)
        out[0x18E] = s >> 8
        out[0x18F] = s & 0xFF
    return bytes(out)


def make_rom(size, seed, refs=3, right_checksum=True):
    rnd = random.Random(seed)
    b = bytearray(rnd.randbytes(size))
    b[0x100:0x110] = b"SEGA MEGA DRIVE "
    for _ in range(refs):
        at = rnd.randrange(0x200, size - 4)
        b[at:at + 4] = bytes([0, 0xA1, 0, rnd.choice([3, 5, 9, 11])])
    s = image_sum(b) if right_checksum else (image_sum(b) ^ 0x5A5A)
    b[0x18E] = s >> 8
    b[0x18F] = s & 0xFF
    return bytes(b)


def interleave(plain):
    """A plain image of whole 16 KiB blocks as a copier (.smd) file: a 512-byte
    header, then per block the odd-address bytes, then the even-address ones."""
    header = bytearray(512)
    header[0] = len(plain) // 16384
    header[8:10] = b"\xaa\xbb"
    out = bytearray(header)
    for at in range(0, len(plain), 16384):
        block = plain[at:at + 16384]
        out += block[1::2] + block[0::2]
    return bytes(out)


def make_smd_rom(path, blocks, seed, **kw):
    """An interleaved ROM file, whose patched form is patched in plain form."""
    plain = make_rom(blocks * 16384, seed)
    return Rom(path, interleave(plain), patched_data=interleave(patched(plain)), **kw)


# ---------------------------------------------------------------------------
# Files on disk and what must hold for them


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def snapshot(path):
    """What stands under a name, so that it can be compared later."""
    try:
        st = os.lstat(path)
    except OSError as e:
        if e.errno in (errno.ENOENT, errno.ENAMETOOLONG):
            return None
        raise
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(st.st_mode):
        return ("dir", tuple(sorted(os.listdir(path))), st.st_mtime_ns)
    if stat.S_ISREG(st.st_mode):
        return ("file", read(path), stat.S_IMODE(st.st_mode))
    return ("other", stat.S_IFMT(st.st_mode))


class Rom:
    """One file of a test, with its original and patched forms."""

    def __init__(self, path, data, swap=True, fix=True, bak=None, mode=0o644, patched_data=None):
        self.path = path
        self.name = os.path.basename(path)
        self.original = bytes(data)
        self.patched = patched_data if patched_data is not None else patched(data, swap, fix)
        write(path, data, mode)
        if bak is not None:
            bak(path + ".bak")
        self.bak_before = snapshot(path + ".bak")

    @property
    def bak(self):
        return self.path + ".bak"


def parse_lines(stdout):
    """Report lines by file name: OK, NOCHANGE, SKIP, READ, BACKUP, WRITE or CHANGED."""
    tags = {}
    for line in stdout.splitlines():
        m = re.match(r"^\[(OK|NOCHANGE|SKIP)\] (.*?) - ", line)
        if m:
            tag, name = m.group(1), m.group(2)
        else:
            m = re.match(r"^\[ERROR\] (Could not read|Could not back up|Could not write|Changed while being patched): (.*)$",
                         line)
            if not m:
                continue
            tag = {"Could not read": "READ", "Could not back up": "BACKUP", "Could not write": "WRITE",
                   "Changed while being patched": "CHANGED"}[m.group(1)]
            name = m.group(2)
        # A line names its file by its path below the folder given, or as given;
        # a quoted path keeps its quoting around the last part.
        if name.startswith("'") and "/" in name:
            name = "'" + name[name.rindex("/") + 1:]
        else:
            name = os.path.basename(name)
        assert name not in tags, "two report lines for %s" % name
        tags[name] = tag
    return tags


class Failure(AssertionError):
    pass


def expect(cond, msg):
    if not cond:
        raise Failure(msg)


def check_rom(rom, tag, backup_on, context=""):
    """The file is whole in one of its two forms, its backup rules hold, and
    the report line (if any was printed) says what happened."""
    where = "%s%s" % (rom.name, " (" + context + ")" if context else "")
    try:
        now = read(rom.path)
    except OSError as e:
        raise Failure("%s: cannot be read afterwards: %s" % (where, e))
    if now == rom.original:
        state = "original"
    elif now == rom.patched:
        state = "patched"
    else:
        raise Failure("%s: neither original nor patched (%d bytes)" % (where, len(now)))
    bak_now = snapshot(rom.bak)
    if rom.bak_before is not None:
        # An empty file under the name holds nothing: the backup is made there.
        remade = rom.bak_before[:2] == ("file", b"") and bak_now is not None and bak_now[:2] == ("file", rom.original)
        expect(bak_now == rom.bak_before or remade, "%s: the existing backup was changed" % where)
    elif bak_now is not None:
        expect(backup_on, "%s: a backup appeared although backups were off" % where)
        # Without hard links a backup is written under its final name: a kill
        # or a power cut may cut it short, but then the file was never
        # replaced, and a later run knows the piece from its bytes.
        cut_short = bak_now[0] == "file" and state == "original" and is_incomplete_copy(bak_now[1], rom.original)
        expect(bak_now[0] == "file" and (bak_now[1] == rom.original or cut_short),
               "%s: backup is not a whole copy of the original" % where)
    # Never patched without the backup asked for.
    if state == "patched" and backup_on and rom.bak_before is None and rom.original != rom.patched:
        expect(bak_now is not None, "%s: patched, but no backup was made" % where)
    if tag is None:
        return state
    if tag == "OK":
        expect(state == "patched", "%s: reported OK but the file is %s" % (where, state))
    else:
        expect(state == "original", "%s: reported %s but the file was rewritten" % (where, tag))
        if tag in ("NOCHANGE", "SKIP", "READ", "BACKUP") and rom.bak_before is None:
            expect(bak_now is None, "%s: reported %s but a backup was made" % (where, tag))
    return state


def is_incomplete_copy(bak, original):
    """What a copy cut short leaves: the original's first bytes, then nothing
    or zeros (never the whole original)."""
    if len(bak) > len(original) or bak == original:
        return False
    k = 0
    while k < len(bak) and bak[k] == original[k]:
        k += 1
    return len(bak) == 0 or (k > 0 and not any(bak[k:]))


def incomplete_backups(roms):
    """The ROMs whose backup is an incomplete copy of the original."""
    found = []
    for rom in roms:
        snap = snapshot(rom.bak)
        if rom.bak_before is None and snap is not None and snap[0] == "file" and \
                is_incomplete_copy(snap[1], rom.original):
            found.append(rom)
    return found


def run_again(roms, args, backup_on, fatlike, ctx):
    """Runs the program again after a killed run and checks what it did."""
    before = {r.name: check_rom(r, None, backup_on, ctx) for r in roms}
    _, out, _ = run_cli(args, fatlike=fatlike)
    check_run_again(roms, before, out.decode("utf-8", "replace") if isinstance(out, bytes) else out,
                    ctx + ", run again")


def check_run_again(roms, before, out, ctx):
    """The run after a killed one: a file the killed run patched is found
    already patched by its backup (a SKIP line), so only OK lines say what
    this run did; every backup is then whole. A file whose backup was there
    before (someone else's) keeps nothing that says it was patched: an OK
    line for it patches it again, back to its original."""
    tags = parse_lines(out)
    for rom in roms:
        if tags.get(rom.name) == "OK" and before[rom.name] == "patched":
            where = "%s (%s)" % (rom.name, ctx)
            expect(rom.bak_before is not None, "%s: patched again although its backup is its original" % where)
            expect(read(rom.path) == rom.original, "%s: reported OK but it is not patched again" % where)
            expect(snapshot(rom.bak) == rom.bak_before, "%s: the existing backup was changed" % where)
            continue
        check_rom(rom, "OK" if tags.get(rom.name) == "OK" else None, True, ctx)
    expect(not incomplete_backups(roms), "%s: the next run left an incomplete backup" % ctx)


def check_stop_or_every_line(roms, tags, states, out, err, ctx, untouched=True):
    """Every file has its line, unless the run stopped on a failing device:
    then the files without a line are as they were (untouched: a device that
    failed may still have done what it refused), and the stop line counts
    them."""
    m = re.search(r"stopped: .*; (?:at least )?(\d+) file\(s\) not tried(?: \(and (\d+) more failed alike\))?", err)
    missing = [r for r in roms if r.name not in tags]
    if not m:
        expect(not missing, "%s: no report line for %s:\n%s" % (ctx, [r.name for r in missing], out))
        return
    for r in missing:
        expect(states[r.name] == "original" or not untouched, "%s: %s was changed after the stop" % (ctx, r.name))
    counted = int(m.group(1)) + int(m.group(2) or 0)
    expect(counted == len(missing), "%s: the stop line counts %d file(s), %d had no line:\n%s" %
           (ctx, counted, len(missing), err))


def leftovers(root):
    found = []
    for folder, dirs, files in os.walk(root):
        for n in files + dirs:
            if n.startswith(".joyvert-"):
                found.append(os.path.join(folder, n))
    return found


def check_batch(roms, stdout, backup_on, context="", allow_leftovers=False):
    tags = parse_lines(stdout)
    states = {}
    for rom in roms:
        states[rom.name] = check_rom(rom, tags.get(rom.name), backup_on, context)
    roots = {os.path.dirname(r.path) for r in roms}
    left = sorted({p for root in roots for p in leftovers(root)})
    if not allow_leftovers:
        expect(not left, "temporary files left (%s): %s" % (context, left))
    return tags, states, left


# ---------------------------------------------------------------------------
# Running the program


def run_cli(args, as_nobody=False, groups=None, preexec=None, timeout=TIMEOUT, prefix=(), fatlike=False):
    cmd = list(prefix) + [CLI] + list(args)
    env = dict(ENV, LD_PRELOAD=FATLIKE) if fatlike else ENV
    if as_nobody:
        ids = ["--reuid=%d" % NOBODY, "--regid=%d" % NOBODY]
        ids += ["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"]
        cmd = ["setpriv"] + ids + ["--"] + cmd
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=timeout,
                       preexec_fn=preexec)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def build_preload(source):
    """Builds the preload library of this folder's source into BASE; returns its path."""
    lib = os.path.join(BASE, os.path.splitext(source)[0] + ".so")
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", lib, os.path.join(here, source), "-ldl"], check=True)
    return lib


def expect_orderly(rc, err, context):
    expect(rc in (0, 1), "%s: exit code %d, stderr: %s" % (context, rc, err.strip()[-400:]))


@contextlib.contextmanager
def folder(name):
    path = tempfile.mkdtemp(prefix=name + "-", dir=BASE)
    os.chmod(path, 0o755)
    try:
        yield path
    finally:
        for d, _, _ in os.walk(path):
            with contextlib.suppress(OSError):
                os.chmod(d, 0o755)
        shutil.rmtree(path, ignore_errors=True)


def sh(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@contextlib.contextmanager
def mounted(kind, size_kib):
    """A small file system of its own: tmpfs, or ext4 in a loop-mounted image."""
    mnt = tempfile.mkdtemp(prefix="mnt-" + kind + "-", dir=BASE)
    image = None
    try:
        if kind == "tmpfs":
            sh("mount", "-t", "tmpfs", "-o", "size=%dk,mode=0755" % size_kib, "joyvert-test", mnt)
        else:
            image = mnt + ".img"
            with open(image, "wb") as f:
                f.truncate(size_kib * 1024)
            sh("mkfs.ext4", "-q", "-F", "-m", "0", "-E", "nodiscard", image)
            sh("mount", "-o", "loop", image, mnt)
        yield mnt
    finally:
        if os.path.ismount(mnt):
            r = subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL)
            if r.returncode != 0:
                subprocess.run(["umount", "-l", mnt], stderr=subprocess.DEVNULL)
        with contextlib.suppress(OSError):
            os.rmdir(mnt)
        if image:
            with contextlib.suppress(OSError):
                os.unlink(image)


def fill_leaving(mnt, free_bytes):
    """Fills the file system, then frees about free_bytes again."""
    filler = os.path.join(mnt, "filler")
    with open(filler, "ab", buffering=0) as f:
        chunk = b"\xee" * 65536
        while True:
            try:
                f.write(chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                if len(chunk) <= 512:
                    break
                chunk = chunk[: len(chunk) // 8]
    size = os.path.getsize(filler)
    os.truncate(filler, max(0, size - free_bytes))


# ---------------------------------------------------------------------------
# The tests. Each is a function; a failure raises Failure.

TESTS = []


def test(fn):
    TESTS.append(fn)
    return fn


def needs(cond, why):
    if not cond:
        raise SkipTest(why)


class SkipTest(Exception):
    pass


def disk_full_sweep(kind, fatlike=False):
    """The disk fills up while the backup or the new image is written: at
    every level of free space, each file is whole and its line says why."""
    needs(IS_ROOT, "needs root to mount")
    size = 96 * 1024
    data = make_rom(size, seed=7)
    seen = set()
    with mounted(kind, 2048 if kind == "ext4" else 1024) as mnt:
        work = os.path.join(mnt, "roms")
        for backup_on in (True, False):
            step = 8 * 1024
            for free in range(0, 2 * size + 6 * step, step):
                shutil.rmtree(work, ignore_errors=True)
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(os.path.join(mnt, "filler"))
                os.mkdir(work)
                rom = Rom(os.path.join(work, "game.bin"), data)
                other = Rom(os.path.join(work, "other.bin"), make_rom(4096, seed=8, refs=0))
                fill_leaving(mnt, free)
                args = [] if backup_on else ["--no-backup"]
                rc, out, err = run_cli(args + [rom.path, other.path], fatlike=fatlike)
                ctx = "%s%s, %d bytes free, backup %s" % (kind, " (FAT-like)" if fatlike else "", free,
                                                          "on" if backup_on else "off")
                expect_orderly(rc, err, ctx)
                tags, _, _ = check_batch([rom, other], out, backup_on, ctx)
                expect(rom.name in tags and other.name in tags, "%s: a report line is missing:\n%s" % (ctx, out))
                seen.add((backup_on, tags[rom.name]))
    # The sweep really went through every kind of outcome. A backup that is
    # the file itself under a second name needs no room: only a copy can fail.
    want = {(True, "WRITE"), (True, "OK"), (False, "WRITE"), (False, "OK")}
    if fatlike:
        want.add((True, "BACKUP"))
    else:
        expect((True, "BACKUP") not in seen, "%s: a linked backup failed for want of room" % kind)
    expect(want <= seen, "%s: outcomes seen %s, wanted at least %s" % (kind, sorted(seen), sorted(want)))


@test
def disk_full_tmpfs():
    disk_full_sweep("tmpfs")


@test
def disk_full_ext4():
    needs(shutil.which("mkfs.ext4"), "mkfs.ext4 missing")
    disk_full_sweep("ext4")


@test
def disk_full_fatlike():
    """As on FAT, with neither anonymous temporary files nor hard links: the
    named temporary file and the no-replace rename are what is tested here."""
    disk_full_sweep("tmpfs", fatlike=True)


@test
def late_closes_never_cost_a_file():
    """Without backups, each replaced file frees its blocks at its last close,
    which waits while a group's flushes are under way. On a slow disk (each
    flush of a file slow, each such close too: some group's flushes are always
    under way and those closes pile up), a batch must still patch every file
    where the disk has just the room that the freed files give back, and in a
    deep tree where the process may open few descriptors."""
    needs(IS_ROOT, "needs root to mount")
    size = 32 * 1024
    few = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (100, 100))
    cases = [
        # 96 files in groups of 32: the third group has room only once the
        # first group's files are freed, while the second's are being flushed.
        ("nearly full tmpfs", 16 * 1024, [""] * 96, 5 * size * 32 // 2, None),
        # 60 levels of 3 files under 100 descriptors: the walk holds most of
        # them, the groups the rest.
        ("deep tree, 100 descriptors", 1024 * 1024, [os.path.join(*["l%02d" % i for i in range(d // 3 + 1)])
                                                     for d in range(180)], None, few),
    ]
    for name, fs_kib, folders, free, preexec in cases:
        with mounted("tmpfs", fs_kib) as mnt:
            work = os.path.join(mnt, "roms")
            roms = []
            for i, sub in enumerate(folders):
                os.makedirs(os.path.join(work, sub), exist_ok=True)
                roms.append(Rom(os.path.join(work, sub, "g%03d.bin" % i), make_rom(size, seed=100 + i)))
            if free is not None:
                fill_leaving(mnt, free)
            p = subprocess.run([CLI, "--no-backup", work], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=TIMEOUT, env=dict(ENV, LD_PRELOAD=SLOWFLUSH), preexec_fn=preexec)
            rc, out, err = p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
            expect_orderly(rc, err, name)
            tags, _, _ = check_batch(roms, out, False, name)
            expect(rc == 0 and all(tags.get(r.name) == "OK" for r in roms),
                   "%s: every file should be patched, exit %d:\n%s%s" % (name, rc, out[-800:], err[-400:]))


@test
def file_size_limit():
    """RLIMIT_FSIZE below the ROM's size: the write fails with EFBIG, which
    must become an error line, not a death by SIGXFSZ."""
    data = make_rom(64 * 1024, seed=11)

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (32 * 1024, 32 * 1024))

    # A linked backup writes nothing; a copied one (FAT-like) hits the limit first.
    for args, fatlike, want in (([], False, "WRITE"), ([], True, "BACKUP"), (["--no-backup"], False, "WRITE")):
        with folder("fsize") as d:
            rom = Rom(os.path.join(d, "big.bin"), data)
            small = Rom(os.path.join(d, "small.bin"), make_rom(8192, seed=12))
            rc, out, err = run_cli(args + [rom.path, small.path], preexec=limit, fatlike=fatlike)
            expect(rc >= 0, "killed by signal %d (SIGXFSZ is %d): no report" % (-rc, signal.SIGXFSZ))
            expect_orderly(rc, err, "file size limit")
            tags, _, _ = check_batch([rom, small], out, not args, "file size limit")
            expect(tags.get(rom.name) == want, "big.bin: wanted %s, got %s" % (want, tags.get(rom.name)))
            expect(tags.get(small.name) == "OK", "small.bin should still be patched: %s" % out)


def nop_code_rom(size):
    """An image of nothing but nop code from its reset vector on (the most an
    analysis of the code can be asked to follow), with one port address."""
    b = bytearray(b"\x4e\x71" * (size // 2))
    b[0:8] = bytes([0, 0xFF, 0xFE, 0, 0, 0, 2, 0])
    b[0x100:0x110] = b"SEGA MEGA DRIVE "
    b[0x200:0x206] = bytes([0x10, 0x39, 0, 0xA1, 0, 0x03])  # move.b $A10003,d0
    return bytes(b)


@test
def address_space_limit():
    """A 64 MiB image patched under a 120,000 KiB address-space limit: the
    controller analysis is a report within a fixed budget and must never make
    the patch fail for memory."""
    with open(CLI, "rb") as f:
        needs(b"AddressSanitizer" not in f.read(), "a sanitizer build reserves more address space than the limit")
    data = nop_code_rom(64 << 20)

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (120000 * 1024, 120000 * 1024))

    for args in ([], ["--no-backup"], ["--inspect"]):
        with folder("aslimit") as d:
            rom = Rom(os.path.join(d, "big.bin"), data)
            rc, out, err = run_cli(args + [rom.path], preexec=limit)
            expect(rc == 0, "%s: exit code %d, stderr: %s" % (args, rc, err.strip()[-400:]))
            if args == ["--inspect"]:
                expect("analysis cut short" in out and "cannot tell" in out,
                       "the report should say the analysis stopped: %s" % out[-600:])
                expect(read(rom.path) == data, "--inspect wrote to the file")
                continue
            tags, _, _ = check_batch([rom], out, not args, "address-space limit")
            expect(tags.get(rom.name) == "OK", "%s: wanted OK, got %s" % (args, out.strip()))


@test
def read_only_file_system():
    needs(IS_ROOT, "needs root to mount")
    data = make_rom(16 * 1024, seed=13)
    with mounted("tmpfs", 512) as mnt:
        rom = Rom(os.path.join(mnt, "game.bin"), data)
        sh("mount", "-o", "remount,ro", mnt)
        try:
            for args, want in (([], "BACKUP"), (["--no-backup"], "WRITE")):
                rc, out, err = run_cli(args + [rom.path])
                expect_orderly(rc, err, "read-only mount")
                tags, _, _ = check_batch([rom], out, not args, "read-only mount")
                expect(tags.get(rom.name) == want, "wanted %s, got: %s" % (want, out))
        finally:
            sh("mount", "-o", "remount,rw", mnt)


@test
def permissions():
    """What permission bits forbid, as an unprivileged user: each case beside a
    normal ROM that must still be patched."""
    needs(IS_ROOT, "needs root to switch to an unprivileged user")
    cases = [
        # name, folder mode, folder owned by nobody, file mode, backup, wanted line, backup expected
        ("read-only file", 0o755, True, 0o444, True, "WRITE", True),
        ("read-only file, no backup", 0o755, True, 0o444, False, "WRITE", False),
        ("folder closed to new files", 0o755, False, 0o666, True, "BACKUP", False),
        ("folder closed, no backup", 0o755, False, 0o666, False, "WRITE", False),
        ("unreadable file", 0o755, True, 0o000, True, "READ", False),
    ]
    for name, dmode, own, fmode, backup_on, want, bak_made in cases:
        with folder("perm") as d:
            sub = os.path.join(d, "roms")
            os.mkdir(sub)
            rom = Rom(os.path.join(sub, "case.bin"), make_rom(16384, seed=21), mode=fmode)
            os.chown(rom.path, NOBODY, NOBODY)
            ok_dir = os.path.join(d, "ok")
            os.mkdir(ok_dir)
            os.chown(ok_dir, NOBODY, NOBODY)
            good = Rom(os.path.join(ok_dir, "good.bin"), make_rom(8192, seed=22))
            os.chown(good.path, NOBODY, NOBODY)
            if own:
                os.chown(sub, NOBODY, NOBODY)
            os.chmod(sub, dmode)
            args = ([] if backup_on else ["--no-backup"]) + [rom.path, good.path]
            rc, out, err = run_cli(args, as_nobody=True)
            expect_orderly(rc, err, name)
            tags, _, _ = check_batch([rom, good], out, backup_on, name)
            expect(tags.get(rom.name) == want, "%s: wanted %s, got:\n%s" % (name, want, out))
            expect(tags.get(good.name) == "OK", "%s: the batch did not go on:\n%s" % (name, out))
            expect((snapshot(rom.bak) is not None) == bak_made, "%s: backup made: %s" % (name, not bak_made))
            expect(rc == 1, "%s: exit code %d, wanted 1" % (name, rc))


@test
def owner_group_and_mode_kept():
    """A shared folder: the file's group and mode survive the rewrite by a member."""
    needs(IS_ROOT, "needs root to switch users")
    group = 100
    with folder("group") as d:
        sub = os.path.join(d, "shared")
        os.mkdir(sub)
        os.chown(sub, 0, group)
        os.chmod(sub, 0o775)
        rom = Rom(os.path.join(sub, "game.bin"), make_rom(8192, seed=31), mode=0o664)
        os.chown(rom.path, 0, group)
        os.chmod(rom.path, 0o664)
        rc, out, err = run_cli(["--no-backup", rom.path], as_nobody=True, groups=[group])
        expect_orderly(rc, err, "group")
        tags, _, _ = check_batch([rom], out, False, "group")
        expect(tags.get(rom.name) == "OK", "not patched: %s %s" % (out, err))
        st = os.stat(rom.path)
        expect(st.st_gid == group, "group changed to %d" % st.st_gid)
        expect(stat.S_IMODE(st.st_mode) == 0o664, "mode changed to %o" % stat.S_IMODE(st.st_mode))


# --- Backups never replace anything


def make_link(target):
    return lambda name: os.symlink(target, name)


@test
def backup_never_replaces():
    """Whatever already bears the backup's name stays as it is. Only a regular
    file there is an earlier backup, and the patch goes ahead; anything else
    (a folder, any link, a dangling one included) means no backup could be
    made, and the file is left as it was."""
    with folder("bak") as d:
        os.mkdir(os.path.join(d, "elsewhere"))
        write(os.path.join(d, "elsewhere", "kept.txt"), b"keep me")
        kinds = {
            "file": lambda n: write(n, b"an older backup"),
            "empty": lambda n: write(n, b""),
            "folder": lambda n: (os.mkdir(n), write(os.path.join(n, "inside"), b"x")),
            "link-to-file": make_link(os.path.join(d, "elsewhere", "kept.txt")),
            "link-to-folder": make_link(os.path.join(d, "elsewhere")),
            "dangling-link": make_link(os.path.join(d, "nothing-here")),
            "relative-dangling-link": make_link("missing-target"),
            "link-to-itself": make_link("self.bin.bak"),
        }
        roms = []
        for i, (kind, maker) in enumerate(sorted(kinds.items())):
            name = "self.bin" if kind == "link-to-itself" else "%s.bin" % kind
            roms.append(Rom(os.path.join(d, name), make_rom(8192, seed=40 + i), bak=maker))
        rc, out, err = run_cli([r.path for r in roms])
        expect(rc == 1, "backups: exit code %d, stderr: %s" % (rc, err))
        tags, _, _ = check_batch(roms, out, True, "backups")
        for r in roms:
            want = "OK" if r.bak_before[0] == "file" else "BACKUP"
            expect(tags.get(r.name) == want, "%s: wanted %s, got %s" % (r.name, want, tags.get(r.name)))
            if r.bak_before == ("file", b"", 0o644):
                # An empty file is what a copy cut short at its start leaves:
                # it holds nothing, and the backup is made in its place.
                expect(snapshot(r.bak)[:2] == ("file", r.original), "%s: no whole backup" % r.name)
                continue
            expect(snapshot(r.bak) == r.bak_before, "%s: backup entry changed" % r.name)
        expect(read(os.path.join(d, "elsewhere", "kept.txt")) == b"keep me", "link target changed")
        expect(not os.path.lexists(os.path.join(d, "nothing-here")), "a dangling link was followed")
        expect(not os.path.lexists(os.path.join(d, "missing-target")), "a dangling link was followed")


@test
def backup_owner_as_root():
    """Made as root, a backup belongs to the file's owner and keeps its group,
    mode and modification time: the owner can read their own backup."""
    needs(IS_ROOT, "needs root")
    with folder("bakowner") as d:
        rom = Rom(os.path.join(d, "mine.bin"), make_rom(8192, seed=36), mode=0o600)
        os.chown(rom.path, NOBODY, NOBODY)
        os.chmod(rom.path, 0o600)
        os.utime(rom.path, ns=(1_000_000_000_000_000_000, 1_234_567_890_123_456_789))
        rc, out, err = run_cli([rom.path])
        tags, _, _ = check_batch([rom], out, True, "backup owner")
        expect(rc == 0 and tags.get(rom.name) == "OK", "not patched: %s %s" % (out, err))
        st = os.stat(rom.bak)
        expect((st.st_uid, st.st_gid) == (NOBODY, NOBODY), "backup owned by %d:%d" % (st.st_uid, st.st_gid))
        expect(stat.S_IMODE(st.st_mode) == 0o600, "backup mode %o" % stat.S_IMODE(st.st_mode))
        expect(st.st_mtime_ns == 1_234_567_890_123_456_789, "backup time %d" % st.st_mtime_ns)
        st = os.stat(rom.path)
        expect((st.st_uid, st.st_gid) == (NOBODY, NOBODY), "file owned by %d:%d" % (st.st_uid, st.st_gid))


# --- Other programs at work in the same folders


def run_stopped(trace, args, act, timeout=TIMEOUT):
    """Runs the program under strace with the options trace, which stop it
    (SIGSTOP) at chosen calls: does act() at the first stop, lets every stop
    go on, and returns (stops, rc, stdout, stderr)."""
    log = os.path.join(BASE, "stop.strace")
    with contextlib.suppress(FileNotFoundError):
        os.unlink(log)
    proc = subprocess.Popen(["strace", "-f", "-qq", "-o", log] + trace + [CLI] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    stops = 0
    try:
        deadline = time.time() + timeout
        while proc.poll() is None and time.time() < deadline:
            text = open(log, errors="replace").read() if os.path.exists(log) else ""
            seen = text.count("stopped by SIGSTOP")
            if seen > stops:
                if stops == 0:
                    act()
                stops = seen
                os.kill(int(text.split()[0]), signal.SIGCONT)
            time.sleep(0.02)
        out, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return stops, proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def stopped_at_first(call, args, victim, act):
    """Runs the program stopped at its first call (close: after the read, just
    before the rewrite begins; pread64: during the read) on a descriptor of
    victim, does act(), lets it go on, and returns (rc, stdout, stderr)."""
    stops, rc, out, err = run_stopped(["-P", victim, "-e", "trace=" + call,
                                       "-e", "inject=%s:signal=STOP:when=1" % call], args, act)
    expect(stops > 0, "the program never stopped at %s of %s" % (call, victim))
    return rc, out, err


@test
def link_swapped_in_during_the_patch():
    """Between the read and the replace, the ROM's name is turned into a link
    to another file (here root's, as a user who may write to the ROM folder
    could do): that file stays untouched, and the line says what happened."""
    needs(HAVE_STRACE, "needs strace")
    for args in ([], ["--no-backup"]):
        with folder("race") as d:
            os.mkdir(os.path.join(d, "roms"))
            os.mkdir(os.path.join(d, "private"))
            victim = os.path.join(d, "private", "secret")
            write(victim, b"root's own file\n" * 1000, 0o600)
            rom = os.path.join(d, "roms", "game.bin")
            original = make_rom(8192, seed=37)
            write(rom, original)

            def swap():
                link = os.path.join(d, "roms", "x")
                os.symlink(victim, link)
                os.rename(link, rom)

            rc, out, err = stopped_at_first("close", args + [rom], rom, swap)
            ctx = "race %s" % args
            expect(rc == 1, "%s: exit code %d\n%s%s" % (ctx, rc, out, err))
            expect(out.strip() == "[ERROR] Changed while being patched: " + rom, "%s: line %r" % (ctx, out))
            expect(read(victim) == b"root's own file\n" * 1000, "%s: the link's target was written" % ctx)
            expect(stat.S_IMODE(os.stat(victim).st_mode) == 0o600, "%s: the target's mode changed" % ctx)
            expect(os.readlink(rom) == victim, "%s: the link was replaced" % ctx)
            bak = snapshot(rom + ".bak")
            expect(bak is None if args else bak[:2] == ("file", original), "%s: backup %r" % (ctx, bak and bak[0]))
            expect(not leftovers(d), "%s: temporary files left" % ctx)
            expect("changed" in err, "%s: summary: %s" % (ctx, err))


@test
def writer_appends_during_the_patch():
    """Another program appends to the ROM (a download, a sync client) while it
    is being read or patched: nothing it wrote is lost."""
    needs(HAVE_STRACE, "needs strace")
    # (where the program is stopped, the injected call)
    for call in ("pread64", "close"):
        with folder("append") as d:
            rom = os.path.join(d, "growing.bin")
            head = make_rom(12288, seed=38)
            tail = bytes(random.Random(38).getrandbits(8) for _ in range(49152))
            write(rom, head)

            def append():
                with open(rom, "ab") as f:
                    f.write(tail)

            rc, out, err = stopped_at_first(call, ["--json", rom], rom, append)
            expect(rc == 1, "append at %s: exit code %d\n%s%s" % (call, rc, out, err))
            expect('"outcome":"changed"' in out.replace(" ", ""), "append at %s: %s" % (call, out))
            expect(read(rom) == head + tail, "append at %s: the file lost bytes" % call)
            expect(not leftovers(d), "append at %s: temporary files left" % call)


def lease_breaking(timeout=20):
    """Waits until a program's open for writing waits on a read lease."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if "BREAKING" in open("/proc/locks").read():
            return True
        time.sleep(0.02)
    return False


@test
def writer_holds_the_file_open():
    """Another program (a download or sync client writing straight into the
    ROM folder) has the ROM open for writing while Joyvert works on it,
    appending or writing in place: on Linux the file is not patched, the line
    is the one Windows gives a file in use, and every byte the writer wrote,
    before and after, stays in the file."""
    head = make_rom(12288, seed=39)
    tail = bytes(random.Random(39).getrandbits(8) for _ in range(4096))
    # (how the writer opened it, where it writes, what the file holds afterwards)
    writers = [("ab", None, head + tail),
               ("r+b", 0x300, head[:0x300] + tail + head[0x300 + len(tail):])]
    for mode, at, want in writers:
        with folder("writer") as d:
            rom = os.path.join(d, "game.bin")
            write(rom, head)
            with open(rom, mode) as w:
                rc, out, err = run_cli([rom])
                if at is not None:
                    w.seek(at)
                w.write(tail)
            ctx = "writer %s" % mode
            expect(rc == 1, "%s: exit code %d\n%s%s" % (ctx, rc, out, err))
            expect(out.strip() == "[ERROR] Could not write: " + rom, "%s: line %r" % (ctx, out))
            expect("game.bin: the file is in use by another program (open for writing)" in err,
                   "%s: stderr %r" % (ctx, err))
            expect(read(rom) == want, "%s: the file lost bytes" % ctx)
            expect(sorted(os.listdir(d)) == ["game.bin"], "%s: left %s" % (ctx, os.listdir(d)))

    # --restore leaves such a file to its writer too.
    with folder("restorewriter") as d:
        rom = os.path.join(d, "game.bin")
        write(rom, head)
        rc, out, err = run_cli([rom])
        expect(rc == 0 and read(rom) == patched(head), "restore writer: not patched first: %s%s" % (out, err))
        with open(rom, "ab") as w:
            rc, out, err = run_cli(["--restore", rom])
            w.write(tail)
        expect(rc == 1, "restore writer: exit code %d\n%s%s" % (rc, out, err))
        expect(out.strip() == "[ERROR] Could not restore: " + rom, "restore writer: line %r" % out)
        expect("in use by another program" in err, "restore writer: stderr %r" % err)
        expect(read(rom) == patched(head) + tail, "restore writer: the file lost bytes")
        expect(read(rom + ".bak") == head, "restore writer: the backup changed")

    # A writer that opens the file once it is read and backed up waits for
    # Joyvert to let it go; Joyvert then leaves the file to it.
    needs(HAVE_STRACE, "needs strace")
    with folder("latewriter") as d:
        rom = os.path.join(d, "game.bin")
        write(rom, head)
        writer = []

        def open_for_append():
            writer.append(subprocess.Popen([sys.executable, "-c",
                                            "import sys; open(sys.argv[1], 'ab').write(bytes.fromhex(sys.argv[2]))",
                                            rom, tail.hex()]))
            expect(lease_breaking(), "the writer never waited for the lease")

        rc, out, err = stopped_at_first("linkat", ["--json", rom], rom, open_for_append)
        expect(writer and writer[0].wait(timeout=TIMEOUT) == 0, "the writer failed")
        expect(rc == 1, "late writer: exit code %d\n%s%s" % (rc, out, err))
        expect('"outcome":"changed"' in out.replace(" ", ""), "late writer: %s" % out)
        expect(read(rom) == head + tail, "late writer: the file lost bytes")
        expect(not leftovers(d), "late writer: temporary files left")

    # Where no lease can be had (the file is another user's, and the run has
    # no CAP_LEASE), it is patched as before: what the writer writes later goes
    # to the old file, which is the backup, as docs/safety.md says.
    needs(IS_ROOT, "needs root to switch to an unprivileged user")
    with folder("nolease") as d:
        os.chmod(d, 0o777)
        rom = os.path.join(d, "game.bin")
        write(rom, head, 0o666)
        with open(rom, "ab") as w:
            rc, out, err = run_cli([rom], as_nobody=True)
            w.write(tail)
        expect(rc == 0, "no lease: exit code %d\n%s%s" % (rc, out, err))
        expect(out.startswith("[OK] " + rom), "no lease: line %r" % out)
        expect(read(rom) == patched(head), "no lease: the file is not the patched image")
        expect(read(rom + ".bak") == head + tail, "no lease: the writer's bytes are not in the backup")


@test
def listing_repeats_a_rewritten_entry():
    """A file system that lists a replaced entry again (modelled by a preload):
    each ROM is patched once, and ends patched. The folder holds more ROMs than
    two groups, so that the first group is renamed while its listing is still
    under way."""
    with folder("relist") as d:
        roms = [Rom(os.path.join(d, "r%02d.bin" % i), make_rom(4096, seed=300 + i)) for i in range(70)]
        log = os.path.join(d, "..", os.path.basename(d) + ".relist")
        env = dict(ENV, LD_PRELOAD=RELIST, RELIST_LOG=log)
        p = subprocess.run([CLI, d], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=TIMEOUT)
        repeated = open(log).read().split() if os.path.exists(log) else []
        with contextlib.suppress(FileNotFoundError):
            os.unlink(log)
        out = p.stdout.decode("utf-8", "replace")
        expect(len(repeated) >= 32 and len(set(repeated)) == len(repeated) and
               set(repeated) <= {r.name for r in roms}, "the preload repeated %s" % repeated)
        expect(p.returncode == 0, "exit code %d: %s" % (p.returncode, p.stderr))
        expect(len(out.splitlines()) == len(roms), "one line per ROM wanted:\n" + out)
        tags, states, _ = check_batch(roms, out, True, "relist")
        expect(all(states[r.name] == "patched" for r in roms), "not all patched: %s" % states)


@test
def unlistable_folder_is_named():
    """A folder the user may not list, met in a walk or named itself: it is
    named on stderr, the run fails, and the rest of the walk goes on."""
    needs(IS_ROOT, "needs root to switch to an unprivileged user")
    with folder("shut") as d:
        tree = os.path.join(d, "tree")
        shut = os.path.join(tree, "shut")
        os.makedirs(shut)
        inside = Rom(os.path.join(shut, "inside.bin"), make_rom(4096, seed=44))
        good = Rom(os.path.join(tree, "good.bin"), make_rom(4096, seed=45))
        for p in (tree, good.path):
            os.chown(p, NOBODY, NOBODY)
        os.chmod(shut, 0o700)
        for target, files in ((tree, 1), (shut, 0)):
            rc, out, err = run_cli([target], as_nobody=True)
            ctx = "unlistable, walking %s" % os.path.basename(target)
            expect(rc == 1, "%s: exit code %d\n%s" % (ctx, rc, err))
            expect("joyvert-cli: %s: folder not searched: Permission denied\n" % shut in err, "%s: %s" % (ctx, err))
            expect("%d file(s)" % files in err, "%s: %s" % (ctx, err))
            check_batch([inside, good], out, True, ctx)
        expect(read(good.path) == good.patched, "the rest of the walk was not patched")
        expect(read(inside.path) == inside.original, "the unlistable folder's file changed")


# --- Hostile inputs


@test
def hostile_inputs():
    """Odd things given directly and met in a walk: each gets a clear line (or,
    in a walk, is passed over), nothing hangs, and the batch goes on."""
    with folder("hostile") as d:
        given = os.path.join(d, "given")
        walked = os.path.join(d, "walked")
        os.mkdir(given)
        os.mkdir(walked)
        long_name = "L" * 251 + ".bin"
        bad_utf8 = b"bad-\xff\xfe-name.bin"

        def populate(dirpath, tag):
            p = lambda n: os.path.join(dirpath, n)
            items = {}
            write(p("empty.bin"), b"")
            items["empty.bin"] = ("SKIP",)
            with open(p("sparse3g.bin"), "wb") as f:
                f.truncate(3 << 30)
            items["sparse3g.bin"] = ("SKIP",)
            with open(p("noise.bin"), "wb") as f:
                f.write(random.Random(5).randbytes(64 << 20))
            items["noise.bin"] = ("SKIP",)
            os.mkfifo(p("fifo.bin"))
            items["fifo.bin"] = ("SKIP", "READ", None)
            os.symlink("loop-b.bin", p("loop-a.bin"))
            os.symlink("loop-a.bin", p("loop-b.bin"))
            if tag == "w":  # given directly, a loop is a path that cannot be found: see below
                items["loop-a.bin"] = (None,)
                items["loop-b.bin"] = (None,)
            if IS_ROOT:
                try:
                    os.mknod(p("device.bin"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
                    items["device.bin"] = ("SKIP", "READ", None)
                except OSError:
                    pass
            return items

        roms = []
        items = {}
        for dirpath, tag in ((given, "g"), (walked, "w")):
            it = populate(dirpath, tag)
            items[dirpath] = it
            roms.append(Rom(os.path.join(dirpath, long_name), make_rom(8192, seed=50)))
            roms.append(Rom(os.fsdecode(os.path.join(os.fsencode(dirpath), bad_utf8)), make_rom(8192, seed=51)))
            roms.append(Rom(os.path.join(dirpath, "zz-after.bin"), make_rom(8192, seed=52)))
        # Given directly: every odd entry by name, then a normal ROM last.
        direct = [os.path.join(given, n) for n in sorted(items[given])]
        direct += [r.path for r in roms if r.path.startswith(given + os.sep)]
        for args in ([], ["--no-backup"]):
            for target in (direct, [walked]):
                ctx = "%s %s" % ("walk" if target == [walked] else "direct", " ".join(args))
                rc, out, err = run_cli(args + target)
                expect_orderly(rc, err, ctx)
                tags = parse_lines(out)
                dirpath = walked if target == [walked] else given
                for n, allowed in items[dirpath].items():
                    got = tags.get(n)
                    if target == [walked]:
                        allowed = allowed + (None,)
                    expect(got in allowed, "%s: %s gave %s, allowed %s\n%s" % (ctx, n, got, allowed, out))
                here = [r for r in roms if os.path.dirname(r.path) == dirpath]
                for r in here:
                    # A name of 255 bytes has no room for ".bak": no backup, no patch.
                    want = "BACKUP" if (r.name == long_name and not args) else "OK"
                    # A name that is not UTF-8 is shown shell-quoted, its bad bytes in octal.
                    shown = r"'bad-'$'\377\376''-name.bin'" if r.name == os.fsdecode(bad_utf8) else r.name
                    got = tags.get(shown)
                    expect(got == want, "%s: %r gave %s, wanted %s\n%s" % (ctx, shown, got, want, out))
                    check_rom(r, got, not args, ctx)
                    # Make the next round start from the original again.
                    write(r.path, r.original)
                    if snapshot(r.bak) is not None:
                        os.unlink(r.bak)
                expect(not leftovers(dirpath), "%s: temporary files left" % ctx)
                expect(os.path.getsize(os.path.join(dirpath, "sparse3g.bin")) == 3 << 30, "sparse file changed")
        # A link loop named on the command line counts as a path that does not
        # exist: the run is refused with a message before anything is touched.
        before = {r.path: read(r.path) for r in roms}
        rc, out, err = run_cli([os.path.join(given, "zz-after.bin"), os.path.join(given, "loop-a.bin")])
        expect(rc == 2 and "loop-a.bin" in err and not out.strip(), "loop given: exit %d\n%s%s" % (rc, out, err))
        expect(all(read(p) == b for p, b in before.items()), "a file changed although the run was refused")


@test
def folder_vanishes_during_walk():
    """A folder (or a file in it) is removed while the walk is on its way to it:
    the walk goes on with the rest, and files handled before stay as they are."""
    needs(HAVE_STRACE, "needs strace")
    for victim in ("folder", "file"):
        with folder("vanish") as d:
            root = os.path.join(d, "tree")
            os.makedirs(os.path.join(root, "gone"))
            os.makedirs(os.path.join(root, "stays"))
            keep = [Rom(os.path.join(root, "stays", "s%d.bin" % i), make_rom(4096, seed=60 + i)) for i in range(3)]
            keep.append(Rom(os.path.join(root, "top.bin"), make_rom(4096, seed=63)))
            doomed = [Rom(os.path.join(root, "gone", "g%d.bin" % i), make_rom(4096, seed=64 + i)) for i in range(2)]
            # Stop the program at its first touch of the victim, remove it, go on;
            # each kind of call stops at its first touch, and every stop goes on.
            paths = [os.path.join(root, "gone")] if victim == "folder" else [r.path for r in doomed]
            trace = ["-e", "signal=STOP", "-e", "trace=%file,%desc", "-e", "inject=%file,%desc:signal=STOP:when=1"]
            for p in paths:
                trace += ["-P", p]
            stops, rc, out, err = run_stopped(trace, [root], lambda: shutil.rmtree(os.path.join(root, "gone")))
            expect(stops > 0, "vanish %s: the program never reached the victim" % victim)
            expect_orderly(rc, err, "vanish " + victim)
            tags, _, _ = check_batch(keep, out, True, "vanish " + victim)
            for r in keep:
                expect(tags.get(r.name) == "OK", "vanish %s: %s not patched:\n%s" % (victim, r.name, out))
            for r in doomed:
                expect(tags.get(r.name) in (None, "READ"), "vanish %s: %s gave %s" % (victim, r.name, tags.get(r.name)))


# --- Kills and failures at every system call of a batch


def small_batch(d):
    """Five files in two folders, each a different path through the job."""
    sub = os.path.join(d, "sub")
    os.makedirs(sub)
    return [
        Rom(os.path.join(d, "a.bin"), make_rom(6000, seed=70)),                        # swap + fix, new backup
        Rom(os.path.join(d, "b.md"), make_rom(5000, seed=71),
            bak=lambda n: write(n, b"older backup")),                                  # existing backup
        Rom(os.path.join(d, "c.gen"), make_rom(4000, seed=72, refs=0)),                # nothing to do
        Rom(os.path.join(sub, "d.smd"), make_rom(7001, seed=73, refs=0, right_checksum=False)),  # checksum only
        make_smd_rom(os.path.join(sub, "e.smd"), 2, seed=74),                         # interleaved copier file
    ]


def syscall_counts(argv, root, fatlike):
    """How often each system call is made, how many of them come before the
    program begins on root, and which ones only write its report (stdout,
    stderr): those are left alone."""
    log = os.path.join(BASE, "count.strace")
    subprocess.run(["strace", "-f", "-qq", "-o", log] + argv, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=dict(ENV, LD_PRELOAD=FATLIKE) if fatlike else ENV,
                   timeout=TIMEOUT, check=False)
    counts, before, output, started = {}, {}, set(), False
    for line in open(log, errors="replace"):
        m = re.match(r"^\d+\s+([a-z0-9_]+)\((\d*)", line)
        if not m:
            continue
        name = m.group(1)
        if not started and root in line:
            started = True
        counts[name] = counts.get(name, 0) + 1
        if not started:
            before[name] = before.get(name, 0) + 1
        if m.group(2) in ("1", "2"):
            output.add((name, counts[name]))
    os.unlink(log)
    return counts, before, output


FILE_CALLS = {"openat": "EACCES", "open": "EACCES", "read": "EIO", "pread64": "EIO", "write": "ENOSPC",
              "pwrite64": "ENOSPC", "fsync": "EIO", "fdatasync": "EIO", "close": "EIO", "linkat": "EIO",
              "link": "EIO", "rename": "EIO", "renameat": "EIO", "renameat2": "EIO", "fchmod": "EPERM",
              "fchown": "EPERM", "newfstatat": "EIO", "statx": "EIO", "fstat": "EIO", "lseek": "EIO",
              "getdents64": "EIO", "unlink": "EIO", "unlinkat": "EIO", "copy_file_range": "ENOSPC",
              "sendfile": "ENOSPC", "fallocate": "ENOSPC", "ftruncate": "EIO", "mmap": "ENOMEM"}


def every_syscall(mode, backup_on, fatlike):
    """Runs the small batch once per system call made after the start of the
    work, that call failed (mode 'error') or the process killed on entering
    it (mode 'kill'), and checks each outcome."""
    needs(HAVE_STRACE, "needs strace")
    args = [] if backup_on else ["--no-backup"]
    with folder("calls") as base:
        d = os.path.join(base, "batch")
        os.mkdir(d)
        # Kills go through the folder walk; failures name each file, so that
        # every file must get its line whatever fails.
        targets = [d] if mode == "kill" else [r.path for r in small_batch(d)]
        if mode == "kill":
            small_batch(d)
        counts, before, output = syscall_counts([CLI] + args + targets, d, fatlike)
        shutil.rmtree(d)
        runs = kept_leftovers = 0
        stats = {}
        for name in sorted(counts):
            if mode == "error" and name not in FILE_CALLS:
                continue
            first = before.get(name, 0) + 1
            for k in range(first, counts[name] + 1):
                if (name, k) in output:
                    continue
                os.mkdir(d)
                roms = small_batch(d)
                if mode == "kill":
                    inject = "inject=%s:signal=KILL:when=%d" % (name, k)
                else:
                    inject = "inject=%s:error=%s:when=%d" % (name, FILE_CALLS[name], k)
                prefix = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + name, "-e", inject]
                rc, out, err = run_cli(args + targets, prefix=prefix, fatlike=fatlike)
                ctx = "%s at %s #%d, backup %s%s" % (mode, name, k, "on" if backup_on else "off",
                                                     ", FAT-like" if fatlike else "")
                # A path that cannot even be looked at before the start makes
                # the whole run a mistake (exit 2) that touches nothing.
                refused = mode == "error" and rc == 2 and "nothing was changed" in err
                if mode == "error" and not refused:
                    expect(rc in (0, 1), "%s: exit code %d: %s" % (ctx, rc, err[-300:]))
                # A failed unlink may leave the temporary file it was removing; a
                # kill may leave the one between naming and renaming (counted).
                allow = mode == "kill" or name in ("unlink", "unlinkat")
                tags, states, left = check_batch(roms, out, backup_on, ctx, allow_leftovers=allow)
                if refused:
                    expect(not tags and all(st == "original" for st in states.values()),
                           "%s: refused, yet something was done:\n%s" % (ctx, out))
                elif mode == "error":
                    check_stop_or_every_line(roms, tags, states, out, err, ctx)
                for p in left:
                    # What a kill leaves is a whole copy of something, never a
                    # fragment, except where a temporary file must have a name
                    # from its first byte on (FAT-like): there, it is cut short.
                    content = read(p)
                    whole = any(content in (r.original, r.patched) for r in roms)
                    expect(whole or fatlike, "%s: leftover %s is not a whole image" % (ctx, p))
                    kept_leftovers += 1
                    key = name if whole else name + " (partial)"
                    stats[key] = stats.get(key, 0) + 1
                if incomplete_backups(roms):
                    # A backup cut short by the kill: the next run knows it
                    # from its bytes and makes it again.
                    run_again(roms, args + targets, backup_on, fatlike, ctx)
                runs += 1
                shutil.rmtree(d)
        return runs, kept_leftovers, stats


@test
def kill_at_every_syscall():
    for backup_on, fatlike in ((True, False), (False, False), (True, True)):
        runs, left, where = every_syscall("kill", backup_on, fatlike)
        note("kill at every system call, backup %s%s: %d runs, %d left a temporary file %s" %
             ("on" if backup_on else "off", ", FAT-like" if fatlike else "", runs, left, where or ""))


@test
def fail_every_syscall():
    for backup_on, fatlike in ((True, False), (False, False), (True, True)):
        runs, _, _ = every_syscall("error", backup_on, fatlike)
        note("failure at every file system call, backup %s%s: %d runs" %
             ("on" if backup_on else "off", ", FAT-like" if fatlike else "", runs))


def calls_in_effect_order(lines):
    """strace -f lines with each call whole, in the order that matters for a
    power cut: a call cut in two by another thread's ("<unfinished ...>",
    "<... resumed>") counts where it began, except a flush, which counts only
    once it has returned."""
    placed, pending = [], {}
    for i, l in enumerate(lines):
        m = re.match(r"^(\d+)\s+(.*?)\s*<unfinished \.\.\.>\s*$", l)
        if m:
            pending[m.group(1)] = (i, m.group(1) + " " + m.group(2))
            continue
        m = re.match(r"^(\d+)\s+<\.\.\. (\w+) resumed>(.*)$", l)
        if m and m.group(1) in pending:
            start, head = pending.pop(m.group(1))
            placed.append((i if m.group(2) in ("fsync", "fdatasync") else start, head + m.group(3) + "\n"))
            continue
        placed.append((i, l))
    return [l for _, l in sorted(placed, key=lambda p: p[0])]


@test
def durable_order():
    """For a power cut: each new file's data is flushed before it gets its
    final name; a copied backup's folder is flushed before the next step, so
    that the backup is on the disk before its file is replaced; a backup that
    is the file itself under a second name has the file's data and that name
    flushed before the file is replaced; the folder of each replaced file is
    flushed at the latest after 32 replaces, before any report line (a line
    never tells of a rename the disk may not keep) and before the program
    ends."""
    needs(HAVE_STRACE, "needs strace")
    at_name = re.compile(r'(?:(\d+)<([^>]*)>|AT_FDCWD),\s*"([^"]*)"')
    with folder("order") as d:
        roms = small_batch(d)
        log = os.path.join(d, "..", os.path.basename(d) + ".strace")
        subprocess.run(["strace", "-f", "-qq", "-y", "-o", log, CLI, d], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=ENV, timeout=TIMEOUT)
        lines = calls_in_effect_order(open(log, errors="replace").readlines())
        os.unlink(log)
        synced = set()     # descriptors flushed since they were written
        copied = None      # a copied backup published, its folder not yet flushed
        unflushed = {}     # folder -> files replaced in it since its last flush
        linked_backups = {}  # file -> [its data flushed, its folder flushed] since its backup was linked
        temp_synced = {}     # temporary file -> its data flushed since it was last written
        published = linked = reported = 0
        for l in lines:
            m = re.match(r"^\d+\s+(\w+)\((\d+)<([^>]*)>", l)
            call = re.match(r"^\d+\s+(\w+)\(", l)
            if not call:
                continue
            name = call.group(1)
            opened = re.search(r"= (\d+)<", l)
            if name in ("open", "openat") and opened:
                synced.discard(opened.group(1))
            if name in ("write", "pwrite64") and m:
                synced.discard(m.group(2))
                temp_synced.pop(m.group(3), None)
                if m.group(2) == "1" and '"[' in l:
                    reported += 1
                    expect(not unflushed, "a line was printed before the folder of its rename was flushed "
                           "(%s):\n%s" % (sorted(unflushed), l))
            elif name in ("fsync", "fdatasync") and m:
                synced.add(m.group(2))
                flushed = m.group(3).split(" (deleted)")[0]
                if os.path.basename(flushed).startswith(".joyvert-"):
                    temp_synced[flushed] = True
                if flushed in linked_backups:
                    linked_backups[flushed][0] = True
                if os.path.isdir(flushed):
                    unflushed.pop(flushed, None)
                    if copied and os.path.dirname(copied) == flushed:
                        copied = None
                    for f, state in linked_backups.items():
                        if os.path.dirname(f) == flushed:
                            state[1] = True
            elif name in ("linkat", "rename", "renameat", "renameat2"):
                names = at_name.findall(l)
                if not names or "= -1" in l:
                    continue
                paths = [n if os.path.isabs(n) else os.path.join(w, n) for _, w, n in names]
                target = paths[-1]
                if os.path.basename(target).startswith(".joyvert-"):
                    # A nameless new image gets its temporary name from its descriptor.
                    if name == "linkat" and m:
                        temp_synced[target] = m.group(2) in synced
                    continue
                if name != "linkat" and len(paths) == 2 and os.path.basename(paths[0]).startswith(".joyvert-"):
                    expect(temp_synced.pop(paths[0], False), "renamed into place before its data was flushed:\n" + l)
                expect(copied is None, "a file was published before a copied backup's folder was flushed:\n" + l)
                if name == "linkat" and m:
                    expect(m.group(2) in synced or target.endswith(".bak"),
                           "published before its data was flushed:\n" + l)
                if target.endswith(".bak"):
                    if m and m.group(3) == target[:-len(".bak")]:
                        linked += 1
                        linked_backups[m.group(3)] = [False, False]
                    else:
                        copied = target
                else:
                    state = linked_backups.pop(target, None)
                    if state is not None:
                        expect(state[0], "replaced before the data of its linked backup was flushed:\n" + l)
                        expect(state[1], "replaced before the folder of its linked backup was flushed:\n" + l)
                    folder_of = os.path.dirname(target)
                    unflushed[folder_of] = unflushed.get(folder_of, 0) + 1
                    expect(sum(unflushed.values()) <= 32, "more than 32 replaces before a folder flush:\n" + l)
                published += 1
            elif name in ("openat", "exit_group") and copied and "O_DIRECTORY" not in l:
                expect(False, "the next step began before the folder of %s was flushed:\n%s" % (copied, l))
            if name == "exit_group":
                expect(not unflushed, "folders never flushed: %s" % sorted(unflushed))
        expect(published == 7, "expected 7 publications (4 files, 3 backups), saw %d" % published)
        expect(linked == 3, "expected 3 backups linked from their files, saw %d" % linked)
        expect(reported >= 4, "expected the report lines in the trace, saw %d" % reported)
        check_batch(roms, "", True, "order")


@test
def original_flushed_unless_unchanged_since_start():
    """A backup that is the file itself needs the file's bytes on the disk
    before the rename. A file changed since the system started is flushed
    (fdatasync) first; one whose inode has not changed since then (its
    change time set back with debugfs on an unmounted ext4 image) was read
    back from the disk and is not. Both end patched with whole backups."""
    needs(HAVE_STRACE, "needs strace")
    needs(shutil.which("mkfs.ext4") and shutil.which("debugfs"), "needs mkfs.ext4 and debugfs")
    with folder("settled") as d:
        image, mnt = os.path.join(d, "disk.img"), os.path.join(d, "mnt")
        os.mkdir(mnt)
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        sh("mkfs.ext4", "-q", "-F", "-m", "0", "-E", "nodiscard", image)
        sh("mount", "-o", "loop", image, mnt)
        try:
            roms = [Rom(os.path.join(mnt, n), make_rom(20000, seed=80 + i)) for i, n in enumerate(("old.bin", "new.bin"))]
            sh("umount", mnt)
            sh("debugfs", "-w", "-R", "set_inode_field /old.bin ctime 20000101000000", image)
            sh("mount", "-o", "loop", image, mnt)
            log = os.path.join(d, "trace")
            rc, out, err = run_cli([mnt], prefix=["strace", "-f", "-qq", "-y", "-o", log, "-e", "trace=fdatasync"])
            expect(rc == 0, "exit code %d: %s" % (rc, err[-300:]))
            flushed = {os.path.basename(m) for m in re.findall(r"fdatasync\(\d+<([^>]*)>", open(log).read())}
            expect("new.bin" in flushed, "a file changed since the start was not flushed before its rename: %s" % flushed)
            expect("old.bin" not in flushed, "a file unchanged since the start was flushed again: %s" % flushed)
            check_batch(roms, out, True, "settled")
        finally:
            if os.path.ismount(mnt):
                subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL)


@test
def random_kills():
    """SIGKILL at random moments of a batch of many files, in real time; every
    other run as on FAT, where temporary files need names."""
    rnd = random.Random(ARGS.seed)
    with folder("kills") as d:
        specs = []
        for i in range(ARGS.files):
            rel = os.path.join("f%d" % (i % 5), "g%d" % (i % 3), "r%03d.%s" % (i, ("bin", "md", "gen", "smd")[i % 4]))
            data = make_rom(16384 + 4096 * (i % 16), seed=1000 + i, refs=0 if i % 11 == 0 else 2)
            specs.append((rel, data, patched(data), i % 7 == 0))

        for i in range(0, ARGS.files, 25):
            plain = make_rom(16384 * (1 + i % 3), seed=5000 + i)
            specs.append((os.path.join("f%d" % (i % 5), "copier%03d.smd" % i), interleave(plain),
                          interleave(patched(plain)), i % 2 == 0))

        def build(root):
            roms = []
            for rel, data, done, has_bak in specs:
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                roms.append(Rom(path, data, bak=(lambda n: write(n, b"old")) if has_bak else None, patched_data=done))
            return roms

        # Runs to the end, to know how long a batch takes here (the quicker of two,
        # so that most kills land inside the batch).
        full = {}
        for fatlike in (False, True, False, True):
            root = os.path.join(d, "full")
            roms = build(root)
            start = time.monotonic()
            rc, out, err = run_cli([root], fatlike=fatlike)
            took = time.monotonic() - start
            full[fatlike] = min(full.get(fatlike, took), took)
            expect_orderly(rc, err, "full batch")
            tags, _, _ = check_batch(roms, out, True, "full batch")
            expect(all(tags.get(r.name) in ("OK", "NOCHANGE") for r in roms), "full batch failed:\n" + out)
            shutil.rmtree(root)

        left = {False: [0, 0], True: [0, 0]}  # whole, partial
        cut_backups = {False: 0, True: 0}  # runs that left a backup cut short
        mid = 0
        for n in range(ARGS.kills):
            fatlike = n % 2 == 1
            root = os.path.join(d, "k%d" % n)
            roms = build(root)
            delay = rnd.uniform(0, full[fatlike])
            env = dict(ENV, LD_PRELOAD=FATLIKE) if fatlike else ENV
            proc = subprocess.Popen([CLI, root], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
            time.sleep(delay)
            proc.kill()
            out, _ = proc.communicate()
            mid += proc.returncode == -signal.SIGKILL
            ctx = "kill #%d after %.3f s%s" % (n, delay, ", FAT-like" if fatlike else "")
            _, _, found = check_batch(roms, out.decode("utf-8", "replace"), True, ctx, allow_leftovers=True)
            for p in found:
                whole = any(read(p) in (r.original, r.patched) for r in roms)
                expect(whole or fatlike, "%s: leftover %s is not a whole image" % (ctx, p))
                left[fatlike][0 if whole else 1] += 1
            if incomplete_backups(roms):
                cut_backups[fatlike] += 1
                run_again(roms, [root], True, fatlike, ctx)
            shutil.rmtree(root)
        note("random kills: %d runs of %d files (a full run takes %.2f s, %.2f s FAT-like), %d killed "
             "mid-batch; temporary files left: %d (FAT-like: %d whole, %d partial); backups cut short "
             "and made again by the next run: %d (FAT-like: %d)" %
             (ARGS.kills, len(specs), full[False], full[True], mid, left[False][0] + left[False][1],
              left[True][0], left[True][1], cut_backups[False], cut_backups[True]))


# ---------------------------------------------------------------------------

NOTES = []


def note(text):
    NOTES.append(text)
    print("    " + text, flush=True)


def main():
    global CLI, BASE, ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("--kills", type=int, default=40, help="random kills")
    ap.add_argument("--files", type=int, default=150, help="files in the random-kill batch")
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("-k", dest="only", action="append", help="run only tests whose name contains this")
    ap.add_argument("--base", help="an empty folder to work in (default: a new one in the temporary folder)")
    ARGS = ap.parse_args()
    BASE = tempfile.mkdtemp(prefix="joyvert-faults-", dir=ARGS.base)
    os.chmod(BASE, 0o755)
    # The program must be reachable for an unprivileged user too.
    CLI = os.path.join(BASE, "joyvert-cli")
    shutil.copy2(ARGS.cli, CLI)
    os.chmod(CLI, 0o755)
    global FATLIKE, RELIST, SLOWFLUSH
    FATLIKE = build_preload("fatlike.c")
    RELIST = build_preload("relist.c")
    SLOWFLUSH = build_preload("slowflush.c")
    # Leave nothing mounted behind, even when stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    print("fault injection: seed %d, program %s" % (ARGS.seed, ARGS.cli), flush=True)
    passed = failed = skipped = 0
    try:
        for fn in TESTS:
            if ARGS.only and not any(o in fn.__name__ for o in ARGS.only):
                continue
            t0 = time.monotonic()
            try:
                fn()
            except SkipTest as e:
                skipped += 1
                print("SKIP %s: %s" % (fn.__name__, e), flush=True)
            except Exception as e:
                failed += 1
                print("FAIL %s: %s" % (fn.__name__, e), flush=True)
                if not isinstance(e, Failure):
                    traceback.print_exc()
            else:
                passed += 1
                print("ok   %s (%.1f s)" % (fn.__name__, time.monotonic() - t0), flush=True)
    finally:
        for line in open("/proc/mounts"):
            mnt = line.split()[1]
            if mnt.startswith(BASE):
                subprocess.run(["umount", "-l", mnt], stderr=subprocess.DEVNULL)
        shutil.rmtree(BASE, ignore_errors=True)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
