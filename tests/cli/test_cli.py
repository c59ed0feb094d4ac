"""End-to-end tests of joyvert-cli: the built binary run on small temporary trees.

The binary comes from JOYVERT_CLI and the expected version from JOYVERT_VERSION,
both set by CTest.
"""

import base64
import errno
import fcntl
import json
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import unittest

CLI = os.environ.get("JOYVERT_CLI", "joyvert-cli")
VERSION = os.environ.get("JOYVERT_VERSION", "")

REJECTED = "File does not look like a Genesis/Mega Drive ROM (too small or missing SEGA header) - skipped."
EMPTY = "File is empty (0 bytes) - skipped."
PARTNER = {0x03: 0x05, 0x05: 0x03, 0x09: 0x0B, 0x0B: 0x09}


def image_sum(image):
    total = 0
    for i in range(0x200, len(image), 2):
        total += (image[i] << 8) | (image[i + 1] if i + 1 < len(image) else 0)
    return total & 0xFFFF


def stored_checksum(image):
    return struct.unpack(">H", image[0x18E:0x190])[0]


def make_rom(refs=(), checksum="good", size=0x400):
    """A ROM image with port references (offset, register) and a good, bad or given checksum."""
    image = bytearray(b"\x4E" * size)
    image[0x100:0x110] = b"SEGA MEGA DRIVE "
    for offset, reg in refs:
        image[offset:offset + 4] = bytes([0x00, 0xA1, 0x00, reg])
    value = image_sum(image) if checksum == "good" else (image_sum(image) ^ 0x1234 if checksum == "bad" else checksum)
    image[0x18E:0x190] = struct.pack(">H", value)
    return bytes(image)


def interleave(plain, header):
    """The copier (.smd) layout: odd bytes of each 16 KiB block first, then the even ones."""
    blocks = [plain[i:i + 0x4000] for i in range(0, len(plain), 0x4000)]
    return header + b"".join(block[1::2] + block[0::2] for block in blocks)


def swapped_refs(refs):
    return [(offset, PARTNER[reg]) for offset, reg in refs]


def levels_down(root, name, depth):
    """Each folder of a chain of folders called name below root, to depth, as
    (level, an open descriptor of it): the chain may be deeper than any path
    the system takes."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(1, depth + 1):
            deeper = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
            yield level, fd
    finally:
        os.close(fd)


def run(*args, cwd=None):
    return subprocess.run([CLI, *args], cwd=cwd, capture_output=True, timeout=120)


def lines(stream):
    return stream.decode("utf-8").splitlines()


def read_until_closed(terminal):
    """All a terminal's main side still gives, up to the end of its last writer."""
    text = b""
    while True:
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # the terminal closed
            break
        if not chunk:
            break
        text += chunk
    return text


def rom_walk_order(root):
    """ROM files under root in the order a depth-first, pre-order walk meets them."""
    found = []
    with os.scandir(root) as entries:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                found.extend(rom_walk_order(entry.path))
            elif entry.is_file() and os.path.splitext(entry.name)[1].lower() in (".bin", ".md", ".gen", ".smd"):
                found.append(entry.path)
    return found


def snapshot(root):
    """Every entry under root: bytes and modification time, a link's target, a folder's time."""
    state = {}
    for folder, dirs, files in os.walk(root):
        state[folder] = ("dir", os.stat(folder).st_mtime_ns)
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                state[path] = ("link", os.readlink(path))
                continue
            with open(path, "rb") as f:
                state[path] = (f.read(), os.stat(path).st_mtime_ns)
    return state


def ok_line(name, swaps, old, new, fixed):
    return "[OK] %s - ports swapped: %d occurrence(s), checksum %04X -> %04X%s" % (
        name, swaps, old, new, " (fixed)" if fixed else "")


class TreeTest(unittest.TestCase):
    """A temporary folder per test, removed afterwards."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="joyvert-cli-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def put(self, relpath, data):
        path = os.path.join(self.root, relpath)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, relpath):
        with open(os.path.join(self.root, relpath), "rb") as f:
            return f.read()

    def exists(self, relpath):
        return os.path.lexists(os.path.join(self.root, relpath))

    def make_mixed_tree(self):
        """One file of each outcome a folder can give, at several depths."""
        refs = [(0x200, 0x03), (0x211, 0x09), (0x3FC, 0x05)]
        self.put("roms/swap.bin", make_rom(refs))
        self.put("roms/deep/er/FIX.MD", make_rom(checksum="bad"))
        self.put("roms/deep/done.gen", make_rom())
        self.put("roms/deep/tiny.smd", b"\x00" * 513)
        self.put("roms/empty.bin", b"")
        self.put("roms/notes.txt", make_rom(refs))
        self.put("roms/game.bin.bak", make_rom(refs))
        return refs

    def make_unwritable_folder(self, relpath):
        """A folder in which no entry can be created, even by root; skips when that is impossible."""
        path = os.path.join(self.root, relpath)
        if os.geteuid() != 0:
            os.chmod(path, 0o555)
            self.addCleanup(os.chmod, path, 0o755)
            return
        if shutil.which("chattr") is None or subprocess.run(["chattr", "+i", path], capture_output=True).returncode:
            self.skipTest("cannot make a folder unwritable for root here")
        self.addCleanup(subprocess.run, ["chattr", "-i", path], capture_output=True)


class OutcomeTest(TreeTest):
    def test_folder_walk_reports_each_rom_file_in_walk_order(self):
        refs = self.make_mixed_tree()
        roms = os.path.join(self.root, "roms")
        # Each file is named by its path below the folder given.
        order = [os.path.relpath(p, roms) for p in rom_walk_order(roms)]
        fix_sum = image_sum(make_rom(checksum="bad"))
        old_swap = stored_checksum(make_rom(refs))
        expected = {
            "swap.bin": ok_line("swap.bin", 3, old_swap, image_sum(make_rom(swapped_refs(refs))), True),
            "deep/er/FIX.MD": ok_line("deep/er/FIX.MD", 0, fix_sum ^ 0x1234, fix_sum, True),
            "deep/done.gen": "[NOCHANGE] deep/done.gen - nothing to patch (checksum was already correct)",
            "deep/tiny.smd": "[SKIP] deep/tiny.smd - " + REJECTED,
            "empty.bin": "[SKIP] empty.bin - " + EMPTY,
        }

        result = run(roms)

        # An empty file is skipped, not an error: one on a card must not fail the run.
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(lines(result.stdout), [expected[name] for name in order])
        self.assertEqual(lines(result.stderr), [
            "joyvert-cli: 5 file(s): 2 patched, 1 unchanged, 2 skipped, 0 error(s)",
            "  1 patched file(s) had only the checksum repaired: no port reference found, so they still read port 1"])
        self.assertEqual(self.read("roms/swap.bin"), make_rom(swapped_refs(refs)))
        self.assertEqual(self.read("roms/swap.bin.bak"), make_rom(refs))
        self.assertEqual(self.read("roms/deep/er/FIX.MD.bak"), make_rom(checksum="bad"))
        for untouched in ("roms/deep/done.gen", "roms/deep/tiny.smd", "roms/empty.bin", "roms/notes.txt"):
            self.assertFalse(self.exists(untouched + ".bak"), untouched)
        self.assertEqual(self.read("roms/notes.txt"), make_rom(refs))

    def test_named_files_are_patched_whatever_their_extension_in_the_order_given(self):
        refs = [(0x300, 0x0B)]
        self.put("b.rom", make_rom(refs))
        self.put("a", make_rom(refs))
        self.put("dir/c.BIN", make_rom())

        result = run("b.rom", "dir", "a", cwd=self.root)

        self.assertEqual(result.returncode, 0, result.stderr)
        new = image_sum(make_rom(swapped_refs(refs)))
        old = stored_checksum(make_rom(refs))
        # A file named is shown by the path as given, a walked one by its path below the folder given.
        self.assertEqual(lines(result.stdout), [
            ok_line("b.rom", 1, old, new, True),
            "[NOCHANGE] c.BIN - nothing to patch (checksum was already correct)",
            ok_line("a", 1, old, new, True),
        ])
        result = run("-n", os.path.join(self.root, "b.rom"), os.path.join("..", "..", os.path.basename(self.root), "dir/"),
                     cwd=os.path.join(self.root, "dir"))
        self.assertEqual([l.split(" - ")[0] for l in lines(result.stdout)],
                         ["[SKIP] " + os.path.join(self.root, "b.rom"), "[NOCHANGE] c.BIN"])
        self.assertEqual(self.read("a.bak"), make_rom(refs))

    def test_a_file_met_twice_is_patched_once(self):
        refs = [(0x200, 0x03)]
        self.put("roms/sub/g.bin", make_rom(refs))
        os.symlink("sub/g.bin", os.path.join(self.root, "roms/link.md"))

        result = run("roms/sub/g.bin", "roms", "roms/sub/g.bin", cwd=self.root)

        self.assertEqual(result.returncode, 0, result.stderr)
        out = lines(result.stdout)
        self.assertEqual(len(out), 4)  # named, link and target in the walk, named again
        self.assertTrue(out[0].startswith("[OK] roms/sub/g.bin - ports swapped: 1 occurrence(s)"), out)
        self.assertEqual(sorted(out[1:]), sorted([
            "[SKIP] sub/g.bin - Same file as another path of this run - skipped.",
            "[SKIP] roms/sub/g.bin - Same file as another path of this run - skipped.",
            "[SKIP] link.md - Same file as another path of this run - skipped.",
        ]))
        self.assertEqual(self.read("roms/sub/g.bin")[0x200:0x204], bytes([0x00, 0xA1, 0x00, 0x05]))

    def test_a_link_in_one_walked_folder_does_not_undo_its_target(self):
        # Whichever of link and target the walk meets first, the file is swapped once.
        refs = [(0x200, 0x03)]
        self.put("roms/m/g.bin", make_rom(refs))
        self.put("roms/outside/o.dat", make_rom(refs))
        for name, target in (("roms/a.bin", "m/g.bin"), ("roms/z.bin", "m/g.bin"), ("roms/o.md", "outside/o.dat")):
            os.symlink(target, os.path.join(self.root, name))

        result = run("roms", cwd=self.root)

        self.assertEqual(result.returncode, 0, result.stderr)
        out = lines(result.stdout)
        self.assertEqual(sorted(l.split(" - ")[0] for l in out),
                         ["[OK] m/g.bin", "[OK] o.md", "[SKIP] a.bin", "[SKIP] z.bin"])
        self.assertEqual(self.read("roms/m/g.bin")[0x200:0x204], bytes([0x00, 0xA1, 0x00, 0x05]))
        self.assertEqual(self.read("roms/outside/o.dat")[0x200:0x204], bytes([0x00, 0xA1, 0x00, 0x05]))

    def test_every_name_of_a_hard_linked_file_ends_patched(self):
        # A rewrite gives the name a new file; the other names still hold the
        # old one and must be patched too, or they end on the other port.
        refs = [(0x200, 0x03)]
        names = ["roms/a.bin", "roms/b.bin", "roms/sub/c.md"]
        for how, args in (("walk", ["roms"]), ("named", names)):
            with self.subTest(how=how):
                self.put(names[0], make_rom(refs))
                for other in names[1:]:
                    os.makedirs(os.path.dirname(os.path.join(self.root, other)), exist_ok=True)
                    os.link(os.path.join(self.root, names[0]), os.path.join(self.root, other))
                for run_number, want in ((1, make_rom(swapped_refs(refs))), (2, make_rom(refs))):
                    result = run("--no-backup", *args, cwd=self.root)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    shown = names if how == "named" else [os.path.relpath(n, "roms") for n in names]
                    self.assertEqual(sorted(l.split(" - ")[0] for l in lines(result.stdout)),
                                     ["[OK] " + n for n in shown], run_number)
                    for name in names:
                        self.assertEqual(self.read(name), want, (run_number, name))
                shutil.rmtree(os.path.join(self.root, "roms"))

    def test_depth_is_no_limit(self):
        # 25 levels of 200-byte names: far past the system's 4,096-byte path limit.
        refs = [(0x200, 0x09)]
        level = "d" * 200
        fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for depth in range(1, 26):
                os.mkdir(level, dir_fd=fd)
                deeper = os.open(level, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = deeper
                with open(os.open("r%02d.bin" % depth, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
                    f.write(make_rom(refs))
        finally:
            os.close(fd)

        result = run(self.root)

        self.assertEqual(result.returncode, 0, result.stderr)
        # Each line names its file by the whole path below the folder given, however long.
        shown = ["/".join([level] * d + ["r%02d.bin" % d]) for d in range(1, 26)]
        self.assertEqual(sorted(l.split(" - ")[0] for l in lines(result.stdout)), sorted("[OK] " + n for n in shown))
        for depth, fd in levels_down(self.root, level, 25):
            with open(os.open("r%02d.bin" % depth, os.O_RDONLY, dir_fd=fd), "rb") as f:
                self.assertEqual(f.read(), make_rom(swapped_refs(refs)), depth)
            with open(os.open("r%02d.bin.bak" % depth, os.O_RDONLY, dir_fd=fd), "rb") as f:
                self.assertEqual(f.read(), make_rom(refs), depth)

        # The second run knows each file from its backup at any depth: nothing
        # is swapped back.
        again = run(self.root)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(sorted(lines(again.stdout)), sorted("[SKIP] %s - %s" % (n, ALREADY) for n in shown))

        # And --restore gives every original back, the backups gone.
        restored = run("--restore", self.root)
        self.assertEqual(restored.returncode, 0, restored.stderr)
        self.assertEqual(sorted(l.split(" - ")[0] for l in lines(restored.stdout)),
                         sorted("[RESTORED] " + n for n in shown))
        for depth, fd in levels_down(self.root, level, 25):
            with open(os.open("r%02d.bin" % depth, os.O_RDONLY, dir_fd=fd), "rb") as f:
                self.assertEqual(f.read(), make_rom(refs), depth)
            self.assertNotIn("r%02d.bin.bak" % depth, os.listdir(fd))

    def test_a_folder_that_cannot_be_searched_is_named_and_fails_the_run(self):
        # With few descriptors allowed, the walk stops part-way down, leaving
        # the job enough to patch what it found: the folder it could not open is
        # named on stderr, and the run fails.
        import resource
        refs = [(0x200, 0x03)]
        levels = [os.path.join("roms", *["l%02d" % i for i in range(depth)]) for depth in range(61)]
        for depth, folder in enumerate(levels):
            self.put(os.path.join(folder, "r%02d.bin" % depth), make_rom(refs))
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))
        result = subprocess.run([CLI, "roms"], cwd=self.root, capture_output=True, timeout=120, preexec_fn=limit)
        self.assertEqual(result.returncode, 1, result.stderr)
        out = lines(result.stdout)
        # Every file found was patched: the walk left the job what it needs.
        reached = len(out)
        self.assertGreater(reached, 20)
        self.assertEqual(sorted(out), sorted(ok_line(os.path.relpath(os.path.join(levels[d], "r%02d.bin" % d), "roms"),
                                                     1, stored_checksum(make_rom(refs)),
                                                     image_sum(make_rom(swapped_refs(refs))), True)
                                             for d in range(reached)))
        err = lines(result.stderr)
        self.assertEqual(err[:-1], ["joyvert-cli: %s: folder not searched: Too many open files (the tree is too deep)"
                                    % levels[reached]])
        for depth in range(reached, 61):
            self.assertEqual(self.read(os.path.join(levels[depth], "r%02d.bin" % depth)), make_rom(refs))

    def test_descriptors_held_by_groups_never_run_short_inside_the_walk(self):
        # Staged files hold descriptors too, and without backups so do the
        # replaced files whose last close is put off: however deep the walk
        # goes under a low limit, a file it reached is patched (or its folder
        # named), never failed for lack of descriptors.
        import resource
        refs = [(0x200, 0x03)]
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (100, 100))
        for options in ((), ("--no-backup",)):
            with self.subTest(options=options):
                top = "roms" + "".join(options)
                levels = [os.path.join(top, *["l%02d" % i for i in range(depth)]) for depth in range(78)]
                for depth, folder in enumerate(levels):
                    for n in range(3):
                        self.put(os.path.join(folder, "r%02d-%d.bin" % (depth, n)), make_rom(refs))
                result = subprocess.run([CLI, *options, top], cwd=self.root, capture_output=True, timeout=120,
                                        preexec_fn=limit)
                self.assertEqual(result.returncode, 1, result.stderr)
                out, err = lines(result.stdout), lines(result.stderr)
                self.assertEqual([l for l in out if l.startswith("[ERROR]")], [])
                reached = len(out) // 3
                self.assertGreater(reached, 60)
                self.assertEqual(sorted(out), sorted(ok_line(os.path.relpath(os.path.join(levels[d], "r%02d-%d.bin" % (d, n)),
                                                                             top),
                                                             1, stored_checksum(make_rom(refs)),
                                                             image_sum(make_rom(swapped_refs(refs))), True)
                                                     for d in range(reached) for n in range(3)))
                self.assertEqual(err[:-1], ["joyvert-cli: %s: folder not searched: Too many open files (the tree is too deep)"
                                            % levels[reached]])

    def test_long_lines_are_never_cut(self):
        # The window cuts these lines at 255 and 511 characters; a terminal has no such limit.
        folder, name = "d" * 200, "n" * 240 + ".bin"
        refs = [(0x200, 0x03)]
        self.put("roms/%s/%s" % (folder, name), make_rom())
        self.put("roms/%s/x%s" % (folder, name), make_rom(refs))
        result = run("--dry-run", "roms", cwd=self.root)
        self.assertEqual(sorted(lines(result.stdout)), sorted([
            "[NOCHANGE] %s/%s - nothing to patch (checksum was already correct)" % (folder, name),
            ok_line("%s/x%s" % (folder, name), 1, stored_checksum(make_rom(refs)),
                    image_sum(make_rom(swapped_refs(refs))), True)]))

    def test_a_file_that_cannot_be_backed_up_or_written_is_left_as_it_was(self):
        refs = [(0x200, 0x09)]
        self.put("locked/g.bin", make_rom(refs))
        self.make_unwritable_folder("locked")
        cases = [
            ((), "[ERROR] Could not back up: g.bin", "1 could not be backed up"),
            (("--no-backup",), "[ERROR] Could not write: g.bin", "1 could not be written"),
        ]
        for options, line, count in cases:
            with self.subTest(options=options):
                result = run(*options, "locked", cwd=self.root)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(lines(result.stdout), [line])
                self.assertIn(count, result.stderr.decode())
                self.assertEqual(self.read("locked/g.bin"), make_rom(refs))
                self.assertEqual(os.listdir(os.path.join(self.root, "locked")), ["g.bin"])


class OptionTest(TreeTest):
    REFS = [(0x200, 0x03), (0x301, 0x05)]

    def test_operation_switches(self):
        refs = self.REFS
        bad = make_rom(refs, checksum="bad")
        old = stored_checksum(bad)
        swapped = bytearray(bad)
        for offset, reg in swapped_refs(refs):
            swapped[offset + 3] = reg
        swapped_fixed = bytearray(swapped)
        swapped_fixed[0x18E:0x190] = struct.pack(">H", image_sum(swapped))
        fixed_only = bytearray(bad)
        fixed_only[0x18E:0x190] = struct.pack(">H", image_sum(bad))
        # (options, report line, file afterwards, backup kept)
        cases = [
            ((), ok_line("g.bin", 2, old, image_sum(swapped), True), swapped_fixed, True),
            (("--no-backup",), ok_line("g.bin", 2, old, image_sum(swapped), True), swapped_fixed, False),
            (("--no-checksum",), ok_line("g.bin", 2, old, old, False), swapped, True),
            (("--no-swap",), ok_line("g.bin", 0, old, image_sum(bad), True), fixed_only, True),
            (("--no-swap", "--no-checksum"),
             "[NOCHANGE] g.bin - nothing to patch (checksum was unchanged)", bad, False),
            (("--no-swap", "--no-checksum", "--no-backup", "-n"),
             "[NOCHANGE] g.bin - nothing to patch (checksum was unchanged)", bad, False),
        ]
        for options, line, after, backup in cases:
            with self.subTest(options=options):
                path = self.put("g.bin", bad)
                if os.path.exists(path + ".bak"):
                    os.remove(path + ".bak")
                result = run(*options, "g.bin", cwd=self.root)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(lines(result.stdout), [line])
                self.assertEqual(self.read("g.bin"), bytes(after))
                self.assertEqual(self.exists("g.bin.bak"), backup)
                if backup:
                    self.assertEqual(self.read("g.bin.bak"), bad)

    def test_short_flags_combine_and_options_may_follow_paths(self):
        path = self.put("g.bin", make_rom(self.REFS))
        for args in (["-nq", path], [path, "-q", "--dry-run"], ["-q", "-n", "--json", path]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                self.assertEqual(self.read("g.bin"), make_rom(self.REFS))

    def test_quiet_prints_only_error_lines(self):
        self.make_mixed_tree()
        # A folder holding the backup's name: the file cannot be backed up.
        self.put("roms/held/g.bin", make_rom([(0x200, 0x03)]))
        os.mkdir(os.path.join(self.root, "roms/held/g.bin.bak"))
        line = "[ERROR] Could not back up: held/g.bin"
        for extra, expected in (((), [line]), (("--json",), None)):
            with self.subTest(extra=extra):
                result = run("-q", *extra, os.path.join(self.root, "roms"))
                self.assertEqual(result.returncode, 1)
                # The reason goes with the error line; nothing else is said.
                err = lines(result.stderr)
                self.assertEqual(len(err), 1, err)
                self.assertTrue(err[0].startswith("joyvert-cli: %s: " % os.path.join(self.root, "roms/held/g.bin")))
                if expected is not None:
                    self.assertEqual(lines(result.stdout), expected)
                else:
                    objects = [json.loads(line) for line in lines(result.stdout)]
                    self.assertEqual([(o["outcome"], o["line"]) for o in objects], [("backup-error", line)])


class DryRunTest(TreeTest):
    def test_dry_run_reports_as_a_real_run_and_changes_nothing(self):
        self.make_mixed_tree()
        self.put("loose.rom", make_rom([(0x250, 0x0B)]))
        # A past time, so that any rewrite would show even within the same second.
        for folder, dirs, files in os.walk(self.root):
            for name in files + dirs:
                os.utime(os.path.join(folder, name), ns=(10**18, 10**18))
        copy = self.root + "-real"
        shutil.copytree(self.root, copy, symlinks=True)
        self.addCleanup(shutil.rmtree, copy, True)
        before = snapshot(self.root)

        dry = [run("--dry-run", *opts, "roms", "loose.rom", cwd=self.root)
               for opts in ((), ("--json",), ("--no-backup", "--no-checksum"))]
        real = run("roms", "loose.rom", cwd=copy)

        self.assertEqual(snapshot(self.root), before)
        self.assertEqual(dry[0].returncode, real.returncode)
        self.assertEqual(lines(dry[0].stdout), lines(real.stdout))
        self.assertEqual([json.loads(line)["line"] for line in lines(dry[1].stdout)], lines(real.stdout))
        self.assertTrue(lines(dry[0].stderr)[0].endswith("(dry run: nothing written)"))
        self.assertNotEqual(snapshot(copy), snapshot(self.root))  # the real run did write


class JsonTest(TreeTest):
    def test_one_object_per_file_that_agrees_with_the_files(self):
        refs = self.make_mixed_tree()
        self.put("roms/na\xefve-\u30b2\u30fc\u30e0.bin", make_rom(refs))
        bad_name = os.path.join(self.root.encode(), b"roms", b"bad\xff.md")
        with open(bad_name, "wb") as f:
            f.write(make_rom(refs))

        result = run("--json", os.path.join(self.root, "roms"))

        self.assertEqual(result.returncode, 0)
        objects = [json.loads(line) for line in lines(result.stdout)]
        self.assertEqual(len(objects), 7)
        fields = {"path", "outcome", "format", "success", "looksLikeRom", "portSwaps", "checksumWasValid",
                  "checksumFixed", "oldChecksum", "newChecksum", "modified", "message"}
        for o in objects:
            with self.subTest(path=o["path"]):
                self.assertLessEqual(fields, set(o))
                self.assertEqual(o["format"], "plain")
                self.assertEqual(o["success"], o["looksLikeRom"])
                if o["outcome"] != "ok":
                    continue
                path = os.fsencode(o["path"]) if "pathBytes" not in o else base64.b64decode(o["pathBytes"])
                with open(path, "rb") as f:
                    now = f.read()
                with open(path + b".bak", "rb") as f:
                    before = f.read()
                self.assertEqual(stored_checksum(now), o["newChecksum"])
                self.assertEqual(stored_checksum(before), o["oldChecksum"])
                self.assertEqual(image_sum(now), o["newChecksum"])
                self.assertEqual(o["checksumFixed"], o["oldChecksum"] != o["newChecksum"])
                self.assertEqual(o["modified"], True)
                self.assertEqual(o["backupMade"], True)
                # Each swap changes one byte; the header checksum is the only other change.
                changed = [i for i, (a, b) in enumerate(zip(now, before)) if a != b and i not in (0x18E, 0x18F)]
                self.assertEqual(o["portSwaps"], len(changed))
                shown = (r"'bad'$'\377''.md'" if path == bad_name
                         else os.path.relpath(o["path"], os.path.join(self.root, "roms")))
                self.assertEqual(o["line"], ok_line(shown, o["portSwaps"],
                                                    o["oldChecksum"], o["newChecksum"], o["checksumFixed"]))
        by_outcome = sorted(o["outcome"] for o in objects)
        self.assertEqual(by_outcome, ["nochange", "ok", "ok", "ok", "ok", "skip", "skip"])
        self.assertIn("roms/bad\ufffd.md", [o["path"][len(self.root) + 1:] for o in objects])
        skips = sorted((o["line"], o["looksLikeRom"], o["message"]) for o in objects if o["outcome"] == "skip")
        self.assertEqual(skips, [("[SKIP] deep/tiny.smd - " + REJECTED, False, REJECTED),
                                 ("[SKIP] empty.bin - " + EMPTY, False, EMPTY)])

    def test_fields_agree_with_a_file_left_as_it_was(self):
        # The engine found what to change, but nothing was written: no field may say otherwise.
        refs = [(0x200, 0x03)]
        self.put("held/g.bin", make_rom(refs, checksum="bad"))
        os.mkdir(os.path.join(self.root, "held/g.bin.bak"))
        self.put("done/g.bin", make_rom(refs))
        self.assertEqual(run("-q", "done/g.bin", cwd=self.root).returncode, 0)
        stored = {"held": stored_checksum(make_rom(refs, checksum="bad")),
                  "done": stored_checksum(make_rom(swapped_refs(refs)))}
        # (file, outcome, success, message starts with)
        cases = [
            ("held/g.bin", "backup-error", False, "Could not back up the file - left as it was"),
            ("done/g.bin", "already-patched", True, ALREADY),
        ]
        for path, outcome, success, message in cases:
            with self.subTest(path):
                (o,) = [json.loads(line) for line in lines(run("--json", path, cwd=self.root).stdout)]
                self.assertEqual((o["outcome"], o["success"], o["modified"], o["portSwaps"], o["checksumFixed"]),
                                 (outcome, success, False, 0, False))
                self.assertTrue(o["message"].startswith(message), o["message"])
                self.assertEqual((o["oldChecksum"], o["newChecksum"]), (stored[path[:4]], stored[path[:4]]))
                self.assertEqual(stored_checksum(self.read(path)), o["newChecksum"])

    def test_format_tells_an_interleaved_file_from_a_plain_one(self):
        plain = make_rom([(0x300, 0x03), (0x4001, 0x0B)], size=0x8000)
        header = bytes([2, 3, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 6]) + b"\x5A" * 501
        self.put("plain/game.smd", plain)
        self.put("copier/game.smd", interleave(plain, header))

        plain_result = run("--json", os.path.join(self.root, "plain", "game.smd"))
        copier_result = run("--json", os.path.join(self.root, "copier", "game.smd"))

        (p,), (c,) = ([json.loads(line) for line in lines(r.stdout)] for r in (plain_result, copier_result))
        self.assertEqual((p["format"], c["format"]), ("plain", "interleaved"))
        self.assertEqual(c["line"].replace("copier", "plain"), p["line"])
        self.assertEqual(c["outcome"], "ok")
        self.assertEqual(self.read("copier/game.smd"), interleave(self.read("plain/game.smd"), header))
        self.assertEqual(self.read("copier/game.smd.bak"), interleave(plain, header))


def unquote(shown):
    """The bytes a POSIX shell makes of a name as the program shows it."""
    return subprocess.run(["bash", "-c", "printf %s " + shown], capture_output=True, check=True).stdout


class NameTest(TreeTest):
    """Names that are not plain text reach the terminal escaped and come back exact."""

    # (name on disk, how the report line shows it)
    NAMES = [
        (b"x\r[OK] fine.bin", r"'x'$'\r''[OK] fine.bin'"),
        (b"two\nlines.bin", r"'two'$'\n''lines.bin'"),
        (b"\x1b[2J\x1b]0;title\x07.md", r"$'\033''[2J'$'\033'']0;title'$'\a''.md'"),
        (b"bad\xff\xfe.gen", r"'bad'$'\377\376''.gen'"),
        ("rtl\u202egnp.bin".encode(), r"'rtl'$'\342\200\256''gnp.bin'"),
        (b"'quoted'.bin", r"\''quoted'\''.bin'"),
        (b"$'x'.bin", r"'$'\''x'\''.bin'"),
        (b"tab\tit's.smd", r"'tab'$'\t''it'\''s.smd'"),
        # Printable names stay as the window shows them.
        (b"Sonic (USA, Europe) [!].bin", "Sonic (USA, Europe) [!].bin"),
        (b"it's $HOME.bin", "it's $HOME.bin"),
        ("na\u00efve \u30b2\u30fc\u30e0.md".encode(), "na\u00efve \u30b2\u30fc\u30e0.md"),
    ]
    REFS = [(0x200, 0x03)]

    def put_names(self, folder):
        base = os.path.join(self.root.encode(), folder.encode())
        os.makedirs(base, exist_ok=True)
        for raw, _ in self.NAMES:
            with open(os.path.join(base, raw), "wb") as f:
                f.write(make_rom(self.REFS))
        return base

    def test_report_lines_show_each_name_escaped_and_exact(self):
        base = self.put_names("roms")

        result = run("--dry-run", base)

        self.assertEqual(result.returncode, 0, result.stderr)
        out = lines(result.stdout)
        self.assertEqual(len(out), len(self.NAMES), out)  # one line per file, whatever its name
        controls = set(range(0x20)) - {0x0A}
        self.assertFalse(controls & set(result.stdout + result.stderr))
        shown = sorted(re.match(r"^\[OK\] (.*) - ports swapped: 1 occurrence", line).group(1) for line in out)
        self.assertEqual(shown, sorted(text for _, text in self.NAMES))
        for raw, text in self.NAMES:
            with self.subTest(name=raw):
                # A name shown as it is stands for itself; any other is shell-quoted.
                self.assertEqual(text.encode() if text.encode() == raw else unquote(text), raw)

    def test_json_gives_the_path_as_text_or_as_its_bytes(self):
        base = self.put_names("roms")

        result = run("--json", "--no-backup", base)

        self.assertEqual(result.returncode, 0, result.stderr)
        objects = [json.loads(line) for line in lines(result.stdout)]
        self.assertEqual(len(objects), len(self.NAMES))
        found = set()
        for o in objects:
            with self.subTest(path=o["path"]):
                if "pathBytes" in o:
                    path = base64.b64decode(o["pathBytes"])
                    self.assertIn("\ufffd", o["path"])
                else:
                    path = o["path"].encode()
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), make_rom(swapped_refs(self.REFS)))
                self.assertEqual(o["line"].split(" - ")[0], "[OK] " + dict(self.NAMES)[os.path.basename(path)])
                found.add(os.path.basename(path))
        self.assertEqual(found, {raw for raw, _ in self.NAMES})
        self.assertEqual(sum("pathBytes" in o for o in objects), 1)  # only the name that is not UTF-8

    def test_restore_json_gives_the_path_as_text_or_as_its_bytes(self):
        base = self.put_names("roms")
        self.assertEqual(run("-q", base).returncode, 0)

        result = run("--restore", "--json", base)

        self.assertEqual(result.returncode, 0, result.stderr)
        objects = [json.loads(line) for line in lines(result.stdout)]
        self.assertEqual(len(objects), len(self.NAMES))
        for o in objects:
            with self.subTest(path=o["path"]):
                self.assertEqual(o["outcome"], "restored")
                path = base64.b64decode(o["pathBytes"]) if "pathBytes" in o else o["path"].encode()
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), make_rom(self.REFS))
        self.assertEqual(sum("pathBytes" in o for o in objects), 1)  # only the name that is not UTF-8

    def test_each_error_line_has_its_path_and_reason_on_stderr(self):
        # One name in two folders: the lines are alike, the paths on stderr are not.
        for folder in ("a", "b\rc"):
            self.put(folder + "/g\x1b.bin", make_rom(self.REFS))
            self.make_unwritable_folder(folder)
        self.put("empty.bin", b"")

        result = run("a", "b\rc", "empty.bin", cwd=self.root)

        self.assertEqual(result.returncode, 1)
        self.assertEqual(lines(result.stdout), [r"[ERROR] Could not back up: 'g'$'\033''.bin'"] * 2 +
                                               ["[SKIP] empty.bin - " + EMPTY])
        err = lines(result.stderr)
        why = os.strerror(errno.EACCES if os.geteuid() else errno.EPERM)
        self.assertEqual(err, [
            r"joyvert-cli: 'a/g'$'\033''.bin': " + why,
            r"joyvert-cli: 'b'$'\r''c/g'$'\033''.bin': " + why,
            "joyvert-cli: 3 file(s): 0 patched, 0 unchanged, 1 skipped, 2 error(s)",
            "  error(s): 2 could not be backed up (each left as it was)",
        ])

    def test_stderr_names_are_escaped_too(self):
        self.put("ok.bin", make_rom())
        result = run("ok.bin", "gone\r\x1b[1A.bin", cwd=self.root)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(lines(result.stderr), [
            r"joyvert-cli: 'gone'$'\r\033''[1A.bin': No such file or directory",
            "joyvert-cli: nothing was changed.",
        ])


class CommandLineTest(TreeTest):
    def test_mistakes_exit_2_and_touch_nothing(self):
        self.put("g.bin", make_rom([(0x200, 0x03)]))
        os.symlink("nowhere.bin", os.path.join(self.root, "dangling.bin"))
        before = snapshot(self.root)
        # (arguments, a text the message must hold)
        cases = [
            (["g.bin", "missing.bin"], "missing.bin: No such file or directory"),
            (["missing-folder", "g.bin"], "missing-folder: No such file or directory"),
            (["g.bin", "--bogus"], "--bogus"),
            (["-x", "g.bin"], "-x"),
            ([], "PATH is required"),
            (["--dry-run"], "PATH is required"),
            (["g.bin", "dangling.bin"], "dangling.bin: No such file or directory"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.root)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(snapshot(self.root), before)

    def test_every_missing_path_is_named(self):
        self.put("g.bin", make_rom())
        result = run("a.bin", "g.bin", "b.bin", cwd=self.root)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(lines(result.stderr), [
            "joyvert-cli: a.bin: No such file or directory",
            "joyvert-cli: b.bin: No such file or directory",
            "joyvert-cli: nothing was changed.",
        ])

    def test_version_and_help(self):
        version = run("--version")
        self.assertEqual((version.returncode, version.stdout.decode().strip()), (0, VERSION))
        help_ = run("--help")
        self.assertEqual(help_.returncode, 0)
        text = help_.stdout.decode()
        for option in ("--no-swap", "--no-checksum", "--no-backup", "--dry-run", "--json", "--quiet", "--version"):
            self.assertIn(option, text)

    def test_empty_folder_succeeds_with_a_zero_summary(self):
        os.makedirs(os.path.join(self.root, "empty"))
        result = run(os.path.join(self.root, "empty"))
        self.assertEqual((result.returncode, result.stdout), (0, b""))
        self.assertEqual(lines(result.stderr), ["joyvert-cli: 0 file(s): 0 patched, 0 unchanged, 0 skipped, 0 error(s)"])


ALREADY = "already patched (ports swapped, checksum fixed) - skipped."


class SecondRunTest(TreeTest):
    REFS = [(0x200, 0x03), (0x301, 0x09)]

    def test_a_second_run_leaves_patched_files_alone_and_patches_new_ones(self):
        original = make_rom(self.REFS, checksum="bad")
        patched = make_rom(swapped_refs(self.REFS))
        self.put("roms/old.bin", original)
        self.put("roms/same.gen", make_rom())
        first = run("roms", cwd=self.root)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(self.read("roms/old.bin"), patched)
        self.put("roms/sub/new.md", original)

        second = run("roms", cwd=self.root)

        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(sorted(lines(second.stdout)), sorted([
            "[SKIP] old.bin - " + ALREADY,
            "[NOCHANGE] same.gen - nothing to patch (checksum was already correct)",
            ok_line("sub/new.md", 2, stored_checksum(original), image_sum(patched), True),
        ]))
        self.assertEqual(lines(second.stderr), [
            "joyvert-cli: 3 file(s): 1 patched, 1 unchanged, 1 skipped, 0 error(s)",
            "  1 file(s) were already patched and left alone (--again patches them again, which swaps the ports back)"])
        self.assertEqual(self.read("roms/old.bin"), patched)
        self.assertEqual(self.read("roms/sub/new.md"), patched)
        self.assertEqual(self.read("roms/old.bin.bak"), original)
        report = json.loads(lines(run("--json", "roms/old.bin", cwd=self.root).stdout)[0])
        self.assertEqual((report["outcome"], report["line"]), ("already-patched", "[SKIP] roms/old.bin - " + ALREADY))
        self.assertEqual(report["earlierPatch"], {"portsSwapped": True, "checksumFixed": True, "bothPlayers": False})

    def test_decided_from_the_bytes_of_file_and_backup(self):
        original = make_rom(self.REFS)
        patched = make_rom(swapped_refs(self.REFS))
        interleaved_header = b"\x01" + b"\x00" * 7 + b"\xaa\xbb" + b"\x00" * 502
        plain = make_rom(self.REFS, size=0x4000)
        plain_patched = make_rom(swapped_refs(self.REFS), size=0x4000)
        # (file, its .bak, options, whether the run leaves the file as it is)
        cases = [
            ("patched, backup its original", patched, original, (), True),
            ("--again patches anyway", patched, original, ("--again",), False),
            ("a run with other options knows the first", patched, original, ("--no-checksum",), True),
            ("backup is the same bytes as the file", original, original, (), False),
            ("backup is another ROM", patched, make_rom([(0x208, 0x05)]), (), False),
            ("backup is not a ROM", patched, b"\x00" * len(patched), (), False),
            ("backup of another length", patched, original + b"\x00\x00", (), False),
            ("interleaved file", interleave(plain_patched, interleaved_header),
             interleave(plain, interleaved_header), (), True),
        ]
        for what, data, backup, options, left in cases:
            with self.subTest(what):
                self.put("g.bin", data)
                self.put("g.bin.bak", backup)
                result = run(*options, "g.bin", cwd=self.root)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(lines(result.stdout)[0].startswith("[SKIP] g.bin - already patched"), left)
                self.assertEqual(self.read("g.bin") == data, left)
                self.assertEqual(self.read("g.bin.bak"), backup)

    def test_a_link_named_bak_does_not_count_as_a_backup(self):
        original = make_rom(self.REFS)
        self.put("keep/real.bak", original)
        self.put("g.bin", make_rom(swapped_refs(self.REFS)))
        os.symlink("keep/real.bak", os.path.join(self.root, "g.bin.bak"))
        result = run("--no-backup", "g.bin", cwd=self.root)
        self.assertTrue(lines(result.stdout)[0].startswith("[OK] g.bin"), result.stdout)
        self.assertEqual(self.read("g.bin"), original)


class CardTest(TreeTest):
    """What a run does about an earlier one that was cut off, as on a card."""
    REFS = [(0x200, 0x03), (0x301, 0x09)]
    INCOMPLETE = "[SKIP] g.bin - its .bak is an incomplete copy of it left by an interrupted run - left as it is."

    def test_a_backup_cut_short_is_made_again_and_never_restored(self):
        original = make_rom(self.REFS, size=0x1000)
        patched = make_rom(swapped_refs(self.REFS), size=0x1000)
        for what, piece in (("empty", b""), ("its first bytes", original[:0x300]),
                            ("its first bytes, then zeros", original[:0x300] + bytes(0xD00))):
            with self.subTest(what):
                self.put("g.bin", original)
                self.put("g.bin.bak", piece)
                restore = run("--restore", "g.bin", cwd=self.root)
                # Empty, it is no ROM either.
                self.assertEqual(lines(restore.stdout), [self.INCOMPLETE] if piece else [
                    "[SKIP] g.bin - its .bak does not look like a Genesis/Mega Drive ROM - left as it is."])
                self.assertEqual((self.read("g.bin"), self.read("g.bin.bak")), (original, piece))
                result = run("g.bin", cwd=self.root)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual((self.read("g.bin"), self.read("g.bin.bak")), (patched, original))
                self.assertIn("joyvert-cli: g.bin: its .bak was an incomplete copy left by an interrupted run; "
                              "it was made again", lines(result.stderr))

    def test_a_backup_another_run_is_writing_is_left_to_it(self):
        original = make_rom(self.REFS, size=0x1000)
        self.put("g.bin", original)
        held = open(self.put("g.bin.bak", original[:0x300]), "rb")
        self.addCleanup(held.close)
        fcntl.flock(held, fcntl.LOCK_EX)
        result = run("g.bin", cwd=self.root)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(lines(result.stdout), ["[ERROR] Could not back up: g.bin"])
        self.assertIn("joyvert-cli: g.bin: its .bak is being written by another run", lines(result.stderr))
        self.assertEqual((self.read("g.bin"), self.read("g.bin.bak")), (original, original[:0x300]))

    def test_what_an_earlier_run_left_is_removed_unless_a_run_holds_it(self):
        self.put("roms/a.bin", make_rom(self.REFS))
        self.put("roms/.joyvert-0123456789.tmp", b"left by a kill")
        self.put("roms/.joyvert-other.tmp", b"not one of our names")
        held = open(self.put("roms/sub/.joyvert-abcdefghij.tmp", b"being written"), "rb")
        self.addCleanup(held.close)
        fcntl.flock(held, fcntl.LOCK_EX)
        dry = run("--dry-run", "roms", cwd=self.root)
        self.assertTrue(self.exists("roms/.joyvert-0123456789.tmp"))
        self.assertNotIn("removed", dry.stderr.decode())
        result = run("roms", cwd=self.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("joyvert-cli: removed 1 temporary file(s) an earlier run left (.joyvert-*.tmp)",
                      lines(result.stderr))
        self.assertFalse(self.exists("roms/.joyvert-0123456789.tmp"))
        self.assertTrue(self.exists("roms/.joyvert-other.tmp"))
        self.assertTrue(self.exists("roms/sub/.joyvert-abcdefghij.tmp"))


class RestoreTest(TreeTest):
    REFS = [(0x200, 0x05), (0x3F0, 0x0B)]

    def test_restore_gives_back_every_original_and_removes_its_backup(self):
        originals = {
            "roms/a.bin": make_rom(self.REFS, checksum="bad"),
            "roms/deep/b.MD": make_rom(self.REFS),
            "roms/c.smd": interleave(make_rom(self.REFS, size=0x8000),
                                     b"\x02" + b"\x00" * 7 + b"\xaa\xbb" + b"\x00" * 502),
        }
        for path, data in originals.items():
            self.put(path, data)
        self.put("roms/untouched.gen", make_rom())
        os.chmod(os.path.join(self.root, "roms/deep/b.MD"), 0o640)
        self.assertEqual(run("roms", cwd=self.root).returncode, 0)
        for path, data in originals.items():
            self.assertNotEqual(self.read(path), data)

        dry = run("--restore", "--dry-run", "roms", cwd=self.root)
        self.assertEqual(self.read("roms/a.bin.bak"), originals["roms/a.bin"])
        result = run("--restore", "roms", cwd=self.root)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(lines(dry.stdout), lines(result.stdout))
        self.assertTrue(lines(dry.stderr)[0].endswith("(dry run: nothing written)"))
        self.assertEqual(sorted(lines(result.stdout)), sorted(
            ["[RESTORED] %s - original bytes back from its .bak" % os.path.relpath(p, "roms") for p in originals] +
            ["[SKIP] untouched.gen - no backup to restore (no .bak beside it) - left as it is."]))
        self.assertEqual(lines(result.stderr), ["joyvert-cli: 4 file(s): 3 restored from their .bak, 1 skipped, 0 error(s)"])
        for path, data in originals.items():
            self.assertEqual(self.read(path), data, path)
            self.assertFalse(self.exists(path + ".bak"), path)
        self.assertEqual(os.stat(os.path.join(self.root, "roms/deep/b.MD")).st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "roms"))), ["a.bin", "c.smd", "deep",
                                                                               "untouched.gen"])

    def test_a_file_whose_backup_is_unusable_is_skipped_and_left_alone(self):
        patched = make_rom(swapped_refs(self.REFS))

        def dangling(path):
            os.symlink("nowhere.bak", path)

        def folder(path):
            os.mkdir(path)

        def not_rom(path):
            with open(path, "wb") as f:
                f.write(b"\x00" * 0x400)

        def fifo(path):
            os.mkfifo(path)

        cases = [
            (dangling, "its .bak is not a regular file - left as it is."),
            (folder, "its .bak is not a regular file - left as it is."),
            (fifo, "its .bak is not a regular file - left as it is."),
            (not_rom, "its .bak does not look like a Genesis/Mega Drive ROM - left as it is."),
        ]
        for make, reason in cases:
            with self.subTest(make.__name__):
                case = os.path.join(self.root, make.__name__)
                os.makedirs(case)
                self.put(make.__name__ + "/g.bin", patched)
                make(os.path.join(case, "g.bin.bak"))
                backup = os.lstat(os.path.join(case, "g.bin.bak"))
                result = run("--restore", "--json", case)
                self.assertEqual(result.returncode, 0, result.stderr)
                report = json.loads(lines(result.stdout)[0])
                self.assertEqual((report["outcome"], report["line"]), ("skip", "[SKIP] g.bin - " + reason))
                self.assertEqual(self.read(make.__name__ + "/g.bin"), patched)
                after = os.lstat(os.path.join(case, "g.bin.bak"))
                self.assertEqual((after.st_ino, after.st_mode, after.st_size),
                                 (backup.st_ino, backup.st_mode, backup.st_size))

    def test_a_backup_that_is_the_file_itself_is_just_removed(self):
        # What a run stopped between linking the backup and replacing the file leaves.
        original = make_rom(self.REFS)
        path = self.put("g.bin", original)
        os.link(path, path + ".bak")
        result = run("--restore", path)
        self.assertEqual(lines(result.stdout), ["[RESTORED] %s - original bytes back from its .bak" % path])
        self.assertEqual(self.read("g.bin"), original)
        self.assertFalse(self.exists("g.bin.bak"))

    def test_restore_through_a_link_restores_its_target(self):
        original = make_rom(self.REFS)
        self.put("store/g.dat", original)
        os.makedirs(os.path.join(self.root, "roms"))
        os.symlink("../store/g.dat", os.path.join(self.root, "roms", "g.bin"))
        self.assertEqual(run("roms", cwd=self.root).returncode, 0)
        self.assertNotEqual(self.read("store/g.dat"), original)
        result = run("--restore", "roms", cwd=self.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("store/g.dat"), original)
        self.assertTrue(os.path.islink(os.path.join(self.root, "roms", "g.bin")))
        self.assertFalse(self.exists("roms/g.bin.bak"))

    def test_a_backup_that_patching_cannot_turn_into_the_file_is_not_put_back(self):
        # A newer dump beside the backup of an older one: the newer bytes are
        # never lost, and --force keeps them under a name that replaces nothing.
        older = make_rom(self.REFS)
        newer = make_rom([(0x220, 0x03)], checksum="bad")
        self.put("roms/game.bin", newer)
        self.put("roms/game.bin.bak", older)
        skip = ("[SKIP] game.bin - not a patched form of its .bak (the file was changed or replaced since) - "
                "left as it is.")
        for options in ((), ("--dry-run",)):
            with self.subTest(options=options):
                result = run("--restore", *options, "roms", cwd=self.root)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(lines(result.stdout), [skip])
                self.assertEqual((self.read("roms/game.bin"), self.read("roms/game.bin.bak")), (newer, older))
        report = json.loads(run("--restore", "--json", "roms/game.bin", cwd=self.root).stdout)
        self.assertEqual((report["outcome"], report["fileIs"], report["earlierPatch"], report["keptAs"]),
                         ("skip", "unrelated", None, ""))
        self.assertEqual(run("--force", "roms", cwd=self.root).returncode, 2)

        self.put("roms/game.bin.joyvert-replaced", b"taken")
        result = run("--restore", "--force", "--json", "roms", cwd=self.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(lines(result.stdout)[0])
        self.assertEqual((report["outcome"], report["line"]), (
            "restored", "[RESTORED] game.bin - its .bak put back (forced); the bytes it held are kept as "
                        "game.bin.joyvert-replaced-2"))
        self.assertEqual(report["keptAs"], os.path.join("roms", "game.bin.joyvert-replaced-2"))
        self.assertEqual(self.read("roms/game.bin"), older)
        self.assertEqual(self.read("roms/game.bin.joyvert-replaced-2"), newer)
        self.assertEqual(self.read("roms/game.bin.joyvert-replaced"), b"taken")
        self.assertFalse(self.exists("roms/game.bin.bak"))

        # A file patched by Joyvert is known as such, whatever the options were.
        self.assertEqual(run("--no-checksum", "roms", cwd=self.root).returncode, 0)
        report = json.loads(run("--restore", "--json", "roms/game.bin", cwd=self.root).stdout)
        self.assertEqual((report["outcome"], report["fileIs"], report["earlierPatch"]), (
            "restored", "patched", {"portsSwapped": True, "checksumFixed": False, "bothPlayers": False}))
        self.assertEqual(self.read("roms/game.bin"), older)

    def test_restore_refuses_patch_options(self):
        self.put("g.bin", make_rom(self.REFS))
        for option in ("--again", "--no-backup", "--no-swap", "--no-checksum"):
            with self.subTest(option):
                result = run("--restore", option, "g.bin", cwd=self.root)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(os.listdir(self.root), ["g.bin"])


class BackupLinkTest(TreeTest):
    REFS = [(0x220, 0x09)]

    def test_backup_is_the_original_file_under_a_second_name_where_that_is_safe(self):
        original = make_rom(self.REFS)

        def alone():
            return self.put("g.bin", original)

        def second_name():
            path = self.put("g.bin", original)
            os.link(path, os.path.join(self.root, "other.dat"))
            return path

        def through_a_link():
            self.put("store/real.dat", original)
            os.symlink("store/real.dat", os.path.join(self.root, "g.bin"))
            return os.path.join(self.root, "store/real.dat")

        # (how the file is set up, whether the backup shares the original's inode)
        for make, shared in ((alone, True), (second_name, False), (through_a_link, False)):
            with self.subTest(make.__name__):
                shutil.rmtree(self.root)
                os.makedirs(self.root)
                real = make()
                before = os.stat(real)
                result = run("g.bin", cwd=self.root)
                self.assertEqual(result.returncode, 0, result.stderr)
                backup = os.lstat(os.path.join(self.root, "g.bin.bak"))
                self.assertEqual(backup.st_ino == before.st_ino, shared)
                self.assertEqual(self.read("g.bin.bak"), original)
                self.assertEqual(os.stat(real).st_mode, before.st_mode)
                self.assertEqual(self.read("g.bin"), make_rom(swapped_refs(self.REFS)))
                if make is second_name:
                    self.assertEqual(self.read("other.dat"), original)


class ProgressTest(TreeTest):
    def test_progress_line_on_a_terminal_is_cleared_and_kept_off_stdout(self):
        # Enough long lines to fill the stdout pipe: the run then waits, with
        # files in hand, until this test reads, so it lasts as long as needed.
        names = ["%03d-%s.bin" % (i, "x" * 200) for i in range(400)]
        for name in names:
            self.put("many/" + name, b"\x01")
        master, slave = pty.openpty()
        columns = 70
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        proc = subprocess.Popen([CLI, "--no-backup", os.path.join(self.root, "many")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        self.addCleanup(os.close, master)
        terminal = b""
        try:
            # The run waits on the full pipe meanwhile, its progress line showing
            # the files found so far, then their total once they are counted.
            while b"of 400 file(s) done" not in terminal:
                ready, _, _ = select.select([master], [], [], 60)
                self.assertTrue(ready, "no progress line with the total appeared")
                terminal += os.read(master, 4096)
            out, _ = proc.communicate(timeout=120)
            terminal += read_until_closed(master)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

        self.assertEqual(proc.returncode, 0)
        self.assertEqual(len(lines(out)), 400)
        self.assertNotIn(b"\x1b", out)
        self.assertNotIn(b"file(s) done", out)
        text = terminal.decode()
        drawn = [part for part in text.split("\r") if "file(s) done" in part]
        for part in drawn:
            visible = part.replace("\x1b[K", "")
            self.assertRegex(visible, r"^joyvert-cli: (\d+ file\(s\) done, \d+ found so far|\d+ of 400 file\(s\) done), "
                                      r"\d{3}-x+(\.\.\.)?$")
            self.assertLess(len(visible), columns)
        # Cleared before the summary, which stands alone on its line.
        self.assertTrue(text.rstrip("\r\n").endswith(
            "\r\x1b[Kjoyvert-cli: 400 file(s): 0 patched, 0 unchanged, 400 skipped, 0 error(s)"),
            repr(text[-200:]))



# Beside the program in the build: made from its --help and packaging/joyvert-cli.h2m.
MAN_PAGE = os.path.join(os.path.dirname(os.path.abspath(CLI)), "joyvert-cli.1.gz")


def help_options():
    """Every option name --help lists, short and long."""
    text = run("--help").stdout.decode()
    return sorted({name for head in re.findall(r"(?m)^  (-[-\w,]+)", text) for name in head.split(",")})


class ManPageTest(unittest.TestCase):
    SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "REPORT LINES", "BACKUPS", "RESTORING", "EXIT STATUS",
                "FILES", "EXAMPLES"]
    REPORT_TAGS = ["[OK]", "[NOCHANGE]", "[SKIP]", "[ERROR] Could not read", "[ERROR] Could not back up",
                   "[ERROR] Could not write", "[ERROR] Changed while being patched", "[RESTORED]"]

    def test_the_page_lists_every_option_and_explains_the_report_lines(self):
        if not os.path.isfile(MAN_PAGE):
            self.skipTest("no man page beside the program (help2man was not found when it was built)")
        if shutil.which("man") is None:
            self.skipTest("no man program here")
        shown = subprocess.run(["man", "-l", MAN_PAGE], capture_output=True, text=True, timeout=60,
                               env=dict(os.environ, MANPAGER="cat", MANWIDTH="100", LC_ALL="C.UTF-8"))
        self.assertEqual(shown.returncode, 0, shown.stderr)
        text = re.sub(r".\x08", "", shown.stdout)
        at = [re.search(r"(?m)^%s$" % heading, text) for heading in self.SECTIONS]
        self.assertTrue(all(at), [h for h, m in zip(self.SECTIONS, at) if not m])
        section = {h: text[m.end():] for h, m in zip(self.SECTIONS, at)}
        options = section["OPTIONS"][:section["OPTIONS"].find("REPORT LINES")]
        for option in help_options():
            with self.subTest(option=option):
                # Each option heads its own entry, never run into another's text.
                self.assertRegex(options, r"(?m)^       (-\w,)?%s([ ,]|$)" % re.escape(option))
        report = section["REPORT LINES"]
        for tag in self.REPORT_TAGS:
            self.assertIn(tag, report)

    def test_help_keeps_each_description_apart_from_its_option(self):
        # help2man tells an option from its text by two spaces at least.
        text = run("--help").stdout.decode()
        for line in re.findall(r"(?m)^  -.*$", text):
            with self.subTest(line=line):
                head = re.split(r" {2,}", line.strip())[0]
                for word in head.split(" "):
                    self.assertRegex(word, r"^(-[-\w,]+|[A-Z][a-z]+:|[A-Z]+|\.\.\.)$")


if __name__ == "__main__":
    unittest.main()
