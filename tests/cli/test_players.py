"""End-to-end tests of joyvert-cli's controller report and --both-players, on
the two-player test cartridges of tests/emu (assembled and compiled at test
time by tests/emu/build_carts.py with Debian's m68k binutils and gcc).

What each cartridge does in an emulator is proven in tests/emu; here the
command line's report, its summary, its JSON and the bytes it writes.
"""

import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CLI = os.environ.get("JOYVERT_CLI", "joyvert-cli")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "emu"))
import build_carts  # noqa: E402
import romtool  # noqa: E402

LOSES_2 = "player 2 would read the expansion port after the swap"
LOSES_1 = "player 1 would read the version register after the swap"
UNSURE = "cannot tell whether both players are kept"
# cartridge: the verdict's start, and the forms of access the report names
EXPECTED = {
    "abs": ("both players kept", {"absolute"}),
    "base2": (LOSES_2, {"based"}),
    "base2_mirror": (LOSES_1, {"based"}),
    "base_disp": (LOSES_2, {"based"}),
    "index2": (LOSES_2, {"indexed"}),
    "clobber": (LOSES_2, {"absolute", "based"}),
    "base_in_caller": (LOSES_2, {"absolute", "based"}),
    "base_from_callee": (LOSES_2, {"absolute", "based"}),
    "decoy": (LOSES_2, {"based"}),
    "vblank": (LOSES_2, {"based"}),
    # A base stepped in a counted loop: the analysis does not count the turns.
    "loop2": (UNSURE, {"absolute"}),
    "three_ports": (LOSES_2, {"absolute", "based"}),
    "c_fixed_ram": (LOSES_2, {"indexed"}),
    "c_O1": (LOSES_2, {"indexed"}),
    "c_O2": (LOSES_2, {"indexed"}),
    "c_Os": (LOSES_2, {"indexed"}),
    # A base from the version register: no port address, the swap leaves both players as they were.
    "version_base": ("both players kept", {"absolute", "based"}),
    "loop_addq": (LOSES_2, {"absolute", "based"}),
    "loop_lea": (LOSES_2, {"absolute", "based"}),
    "loop_adda": (LOSES_2, {"absolute", "based"}),
    "movem": (LOSES_2, {"absolute", "based"}),
    # The register that held a port is pointed at RAM by the routine or the trap handler.
    "jsr_an": ("both players kept", {"absolute", "based"}),
    "trap": ("both players kept", {"absolute", "based"}),
    "inline_text": (LOSES_2, {"absolute", "based"}),
    # Its start-up steps one base through the three control registers.
    "sgdk": (LOSES_2, {"based", "indexed"}),
    "sgdk_word": (LOSES_2, {"based", "indexed"}),
    # addi.l #port on an index in a data register: d0 is used after it here,
    # so no same-length twin; with d0 and the condition codes dead, there is one.
    "index_addi": (LOSES_2, {"indexed"}),
    "index_addi_dead": (LOSES_2, {"indexed"}),
    # The pads are read only behind a PC-relative jump table, followed within its bounds.
    "jump_table": (LOSES_2, {"absolute", "based"}),
    # A loss only in a case of a switch on a device byte, and another case's
    # base kept across a call through a pointer.
    "sgdk_switch": ("cannot tell whether both players are kept (2 places the analysis cannot follow)",
                    {"absolute", "indexed"}),
}

# Rewritten only where the code is followed: the summary says so apart.
REWRITTEN_IN_PART = {"sgdk_switch"}

# Where the code cannot be followed or no same-length rewrite exists,
# --both-players leaves the file as the plain swap does.
LEFT_AS_PLAIN = {"loop2", "c_fixed_ram", "version_base", "jsr_an", "trap", "index_addi"}


def setUpModule():
    global CARTS, MANIFEST
    CARTS = tempfile.mkdtemp(prefix="joyvert-carts-")
    MANIFEST = build_carts.build_all(CARTS)


def tearDownModule():
    shutil.rmtree(CARTS, True)


def run(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=120)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class PlayersTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="joyvert-players-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def copy(self, name, folder=""):
        target = os.path.join(self.dir, folder)
        os.makedirs(target, exist_ok=True)
        path = os.path.join(target, MANIFEST[name]["file"])
        shutil.copyfile(os.path.join(CARTS, MANIFEST[name]["file"]), path)
        return path

    def test_inspect_names_each_idiom_and_writes_nothing(self):
        for name in MANIFEST:
            with self.subTest(name):
                if name not in EXPECTED:
                    self.skipTest(f"no expected report for the cartridge {name}")
                path = self.copy(name)
                before = read(path)
                r = run("--inspect", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read(path), before)
                self.assertFalse(os.path.exists(path + ".bak"))
                head, *rest = r.stdout.splitlines()
                verdict, forms = EXPECTED[name]
                self.assertTrue(head.startswith(path + ": "), head)  # the path as given
                self.assertIn(verdict, head)
                self.assertTrue(rest[0].startswith("  code reached: "), rest[0])
                named = {form for form in ("absolute", "based", "indexed")
                         for line in rest if f" {form}" in line and "port " in line}
                self.assertEqual(named, forms, r.stdout)
                # Every access that would go wrong is marked, and a rewrite is
                # offered, or what stands in its way is named.
                if verdict in (LOSES_1, LOSES_2):
                    self.assertTrue(any("lost)" in line for line in rest), r.stdout)
                    self.assertTrue(any(line.startswith(("  rewrite $", "  left alone $")) for line in rest), r.stdout)
                # What the analysis cannot follow is named, with where.
                if verdict == UNSURE:
                    self.assertTrue(any(line.startswith("  cannot tell $") for line in rest), r.stdout)

    def test_plain_run_warns_about_files_that_lose_a_player(self):
        for name in ("abs", "base2", "c_O2", "base2_mirror"):
            self.copy(name, "roms")
        r = run("--dry-run", os.path.join(self.dir, "roms"))
        self.assertEqual(r.returncode, 0, r.stderr)
        summary = r.stderr.splitlines()
        self.assertTrue(summary[0].startswith("joyvert-cli: 4 file(s): 4 patched,"), r.stderr)
        warning = next(i for i, line in enumerate(summary) if "lose" in line)
        self.assertIn("3 file(s) would lose a player after this swap (player 2 in 2, player 1 in 1)", summary[warning])
        self.assertIn("--both-players", summary[warning])
        # Each of them is named, with the player it loses.
        self.assertEqual(sorted(summary[warning + 1:]), sorted(
            "  %s: would lose player %d" % (MANIFEST[name]["file"], player)
            for name, player in (("base2", 2), ("c_O2", 2), ("base2_mirror", 1))))
        # The report lines stay those of the plain swap.
        for line in r.stdout.splitlines():
            self.assertRegex(line, r"^\[OK\] \S+ - ports swapped: \d+ occurrence\(s\), checksum [0-9A-F]{4} -> [0-9A-F]{4}")
        # Nothing to warn about: no second line.
        only = self.copy("abs", "one")
        r = run("--dry-run", only)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

    def test_many_files_that_lose_a_player_are_named_up_to_a_limit(self):
        source = self.copy("base2", "roms")
        for i in range(12):
            shutil.copyfile(source, os.path.join(self.dir, "roms", "g%02d.bin" % i))
        r = run("--dry-run", os.path.join(self.dir, "roms"))
        summary = r.stderr.splitlines()
        warning = next(i for i, line in enumerate(summary) if "lose" in line)
        self.assertIn("13 file(s) would lose a player", summary[warning])
        named = summary[warning + 1:]
        self.assertEqual(len(named), 11, named)
        self.assertTrue(all(line.endswith(": would lose player 2") for line in named[:10]), named)
        self.assertEqual(named[10], "  ... and 3 more: --inspect on the same paths lists each one")

    def test_both_players_rewrites_reached_code_and_a_second_pass_restores(self):
        for name, entry in MANIFEST.items():
            with self.subTest(name):
                path = self.copy(name, name)
                built = read(path)
                r = run("--both-players", "--no-backup", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                patched = read(path)
                self.assertEqual(len(patched), len(built))
                self.assertEqual(romtool.header_checksum(patched), romtool.image_sum(patched))
                self.assertTrue(r.stdout.startswith("[OK] "), r.stdout)
                plain = self.copy(name, name + "-plain")
                run("--no-backup", plain)
                plain = read(plain)
                if name in LEFT_AS_PLAIN:
                    self.assertEqual(patched, plain)
                elif name in REWRITTEN_IN_PART:
                    self.assertNotEqual(patched, plain)
                    self.assertIn("1 file(s) rewritten only where the code is followed", r.stderr)
                elif name not in ("abs",):
                    self.assertIn("1 file(s) rewritten to keep both players", r.stderr)
                # Bytes never reached get the plain swap and nothing else.
                differ = [i for i in range(len(built)) if patched[i] != plain[i]]
                for start, end in entry["unreached"]:
                    self.assertFalse([i for i in differ if start <= i < end], f"unreached {start:X}-{end:X} rewritten")
                r = run("--both-players", "--no-backup", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read(path), built)

    def test_a_second_run_with_both_players_knows_the_file_is_patched(self):
        # Backups on: the second run compares the file with its .bak patched
        # the same way, rewrites included, and leaves it; --again undoes it.
        for name in ("base2", "index2", "c_O2"):
            with self.subTest(name):
                path = self.copy(name, name + "-again")
                built = read(path)
                self.assertEqual(run("--both-players", path).returncode, 0)
                patched = read(path)
                self.assertNotEqual(patched, built)
                r = run("--both-players", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("already patched", r.stdout)
                self.assertEqual(read(path), patched)
                r = run("--both-players", "--again", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read(path), built)

    # Each set of the options that changes the cartridge, and what the
    # already-patched line says it did.
    OPTION_SETS = {
        "default": ((), "ports swapped, checksum fixed"),
        "no checksum": (("--no-checksum",), "ports swapped"),
        "no swap": (("--no-swap",), "checksum fixed"),
        "both players": (("--both-players",), "ports swapped, checksum fixed, both players"),
        "both players, no checksum": (("--both-players", "--no-checksum"), "ports swapped, both players"),
    }

    def test_no_second_run_undoes_the_first_whatever_the_options_and_restore_undoes_it(self):
        # A cartridge whose second pad is reached from the first pad's address
        # and whose header checksum is wrong: each set of options gives other bytes.
        built = bytearray(read(os.path.join(CARTS, MANIFEST["base2"]["file"])))
        built[0x18E] ^= 0x5A
        original = bytes(built)
        for first, second in itertools.product(self.OPTION_SETS, repeat=2):
            with self.subTest(first=first, second=second):
                folder = os.path.join(self.dir, "%s then %s" % (first, second))
                os.makedirs(folder)
                path = os.path.join(folder, "game.bin")
                with open(path, "wb") as f:
                    f.write(original)
                options, words = self.OPTION_SETS[first]
                r = run(*options, folder)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("[OK] game.bin"), r.stdout)
                after = read(path)
                self.assertNotEqual(after, original)

                r = run(*self.OPTION_SETS[second][0], folder)
                self.assertEqual(r.returncode, 0, r.stderr)
                line = r.stdout.rstrip("\n")
                self.assertTrue(line == "[SKIP] game.bin - already patched (%s) - skipped." % words or
                                line.startswith("[NOCHANGE] game.bin"), line)
                self.assertEqual(read(path), after)

                r = run("--restore", folder)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "[RESTORED] game.bin - original bytes back from its .bak\n")
                self.assertEqual(read(path), original)
                self.assertEqual(os.listdir(folder), ["game.bin"])

    def test_json_carries_the_report(self):
        path = self.copy("base2")
        r = run("--json", "--both-players", "--dry-run", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        obj = json.loads(r.stdout)
        self.assertEqual(obj["outcome"], "ok")
        self.assertTrue(obj["verdict"].startswith("both players kept ("), obj["verdict"])
        self.assertTrue(obj["rewritesApplied"])
        self.assertFalse(obj["losesPlayer"])
        self.assertGreater(obj["codeReachedBytes"], 0)
        self.assertIn("based", {a["form"] for a in obj["accesses"]})
        rewrite = obj["rewrites"][0]
        self.assertEqual((rewrite["old"][:2], rewrite["new"][:2]), ("54", "55"))  # addq -> subq
        self.assertEqual(obj["leftAlone"], [])
        lost = {(p["player"], p["reaches"]) for p in obj["lostPlaces"]}
        self.assertEqual({player for player, _ in lost}, {2})
        # Without --both-players the same file is reported as losing player 2.
        obj = json.loads(run("--json", "--dry-run", path).stdout)
        self.assertTrue(obj["losesPlayer"])
        self.assertFalse(obj["rewritesApplied"])
        self.assertTrue(obj["verdict"].startswith(LOSES_2))

    def test_both_players_needs_the_swap(self):
        path = self.copy("base2")
        before = read(path)
        r = run("--both-players", "--no-swap", path)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(read(path), before)
        self.assertIn("--both-players", run("--help").stdout)
        self.assertIn("--inspect", run("--help").stdout)


if __name__ == "__main__":
    unittest.main()
