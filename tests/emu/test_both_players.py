"""Proof in MAME of who reads which pad, for cartridges that read both pads.

Builds the two-player test cartridges (build_carts.py), runs each in MAME
(mame.py) as built, after joyvert-cli's plain swap, and after
`joyvert-cli --both-players` when this joyvert-cli has that option, and
checks which player word each pad drives and which I/O registers the game
touches.

    python3 tests/emu/test_both_players.py [-v]

JOYVERT_CLI names the command line program (default: the native build's).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import build_carts  # noqa: E402
import mame  # noqa: E402
import romtool  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
CLI = os.environ.get("JOYVERT_CLI", os.path.join(ROOT, "build", "native", "src", "cli", "joyvert-cli"))
BOTH_PLAYERS = "--both-players"

PORT1, PORT2, EXPANSION, VERSION = 0xA10003, 0xA10005, 0xA10007, 0xA10001

# pad -> the players it drives
AS_BUILT = {1: [1], 2: [2]}
SWAPPED = {1: [2], 2: [1]}
# The plain swap moves port 1's address to port 2's; what was reached from it
# lands two further on, and the player it fed reads another register.
LOSES_PLAYER2 = ({1: [], 2: [1]}, EXPANSION, PORT2)   # base +2: the expansion port
LOSES_PLAYER1 = ({1: [2], 2: [], }, VERSION, PORT1)   # base -2: the version register

# What the plain swap does to each cartridge: all of them still run, the
# absolute one swaps the players, the others lose one.
AFTER_PLAIN_SWAP = {
    "abs": (SWAPPED, None, None),
    "base2": LOSES_PLAYER2,
    "base2_mirror": LOSES_PLAYER1,
    "base_disp": LOSES_PLAYER2,
    "index2": LOSES_PLAYER2,
    "clobber": LOSES_PLAYER2,
    "base_in_caller": LOSES_PLAYER2,
    "base_from_callee": LOSES_PLAYER2,
    "decoy": LOSES_PLAYER2,
    "vblank": LOSES_PLAYER2,
    "c_O1": LOSES_PLAYER2,
    "c_O2": LOSES_PLAYER2,
    "c_Os": LOSES_PLAYER2,
}


def setUpModule():
    global BUILT, MANIFEST, HAS_BOTH_PLAYERS
    if not os.access(CLI, os.X_OK):
        raise RuntimeError(f"no joyvert-cli at {CLI}: build it (cmake --build --preset native) "
                           "or name it in JOYVERT_CLI")
    if set(AFTER_PLAIN_SWAP) != set(build_carts.CARTS):
        raise RuntimeError("every cartridge needs its expected outcome after the plain swap")
    BUILT = tempfile.mkdtemp(prefix="joyvert-carts-")
    MANIFEST = build_carts.build_all(BUILT)
    help_text = subprocess.run([CLI, "--help"], capture_output=True, text=True, timeout=30).stdout
    HAS_BOTH_PLAYERS = BOTH_PLAYERS in help_text


def tearDownModule():
    shutil.rmtree(BUILT, ignore_errors=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


_probes = {}


def probe(path):
    """MAME's answer for the image at path; an image already seen (one
    compiled alike at two levels, one patched back) is not run again."""
    image = read(path)
    if image not in _probes:
        _probes[image] = mame.probe(path)
    return _probes[image]


class BothPlayersTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=BUILT)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.printed = False

    def fresh(self, name, copy="patched"):
        """A copy of a built cartridge, in a folder of its own, to patch."""
        folder = os.path.join(self.dir, name, copy)
        os.makedirs(folder)
        path = os.path.join(folder, name + ".bin")
        shutil.copyfile(os.path.join(BUILT, MANIFEST[name]["file"]), path)
        return path

    def patch(self, path, *flags):
        run = subprocess.run([CLI, *flags, path], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run.stdout

    def run_and_check(self, name, path, stage, drives):
        seen = probe(path)
        # One line each, below the test's name.
        lead = "" if self.printed else "\n"
        self.printed = True
        print(f"{lead}  {name} {stage}: {seen}", file=sys.stderr, flush=True)
        self.assertEqual(seen.drives, drives, f"{stage}: {seen}")
        self.assertEqual(seen.checksum_test, "right", f"{stage}: {seen}")
        return seen

    def assertChecksumStored(self, image):
        self.assertEqual(romtool.header_checksum(image), romtool.image_sum(image))

    def test_each_cartridge_reads_both_pads_as_built(self):
        for name in build_carts.CARTS:
            with self.subTest(name):
                seen = self.run_and_check(name, os.path.join(BUILT, MANIFEST[name]["file"]),
                                          "as built", AS_BUILT)
                self.assertEqual(seen.expansion_accesses(), 0, str(seen))
                # One read of each pad a frame at least, and as many of one as of the other.
                self.assertGreaterEqual(seen.reads.get(PORT1, 0), seen.frames)
                self.assertEqual(seen.reads.get(PORT1), seen.reads.get(PORT2))

    def test_plain_swap_keeps_only_absolute_addresses_right(self):
        for name, (drives, stray, replaced) in AFTER_PLAIN_SWAP.items():
            with self.subTest(name):
                path = self.fresh(name)
                self.patch(path)
                self.assertChecksumStored(read(path))
                seen = self.run_and_check(name, path, "after the plain swap", drives)
                if stray is None:
                    self.assertEqual(seen.expansion_accesses(), 0, str(seen))
                else:
                    # The lost player's pad code now polls another register,
                    # once for each read of the pad that replaced the other
                    # (the start-up's own reads, as built, aside).
                    own = probe(os.path.join(BUILT, MANIFEST[name]["file"])).reads.get(stray, 0)
                    polled = seen.reads.get(stray, 0) - own
                    self.assertGreater(polled, 0, str(seen))
                    self.assertEqual(polled, seen.reads.get(replaced), str(seen))

    def test_cartridge_finds_a_wrong_checksum(self):
        # What makes its "right" worth asking for after each patch. (The
        # absolute cartridge's swaps cancel out in the sum: not that one.)
        path = self.fresh("base2")
        self.patch(path, "--no-checksum")
        image = read(path)
        self.assertNotEqual(romtool.header_checksum(image), romtool.image_sum(image))
        seen = probe(path)
        self.assertEqual(seen.checksum_test, "wrong", str(seen))
        self.assertEqual(seen.drives, LOSES_PLAYER2[0], str(seen))

    def test_both_players_swaps_the_players_and_undoes_itself(self):
        if not HAS_BOTH_PLAYERS:
            self.skipTest(f"this joyvert-cli has no {BOTH_PLAYERS} option (not in its --help): "
                          "the two-player rewrite is not checked")
        for name, entry in MANIFEST.items():
            with self.subTest(name):
                path = self.fresh(name)
                built = read(path)
                self.patch(path, BOTH_PLAYERS)
                patched = read(path)
                self.assertNotEqual(patched, built)
                self.assertChecksumStored(patched)
                seen = self.run_and_check(name, path, f"after {BOTH_PLAYERS}", SWAPPED)
                self.assertEqual(seen.expansion_accesses(), 0, str(seen))

                # Bytes the code never reaches get the plain swap and nothing else.
                plain = self.fresh(name, "plain")
                self.patch(plain)
                plain = read(plain)
                for start, end in entry["unreached"]:
                    self.assertEqual(patched[start:end].hex(), plain[start:end].hex(),
                                     f"unreached bytes {start:X}-{end:X} rewritten")

                self.patch(path, BOTH_PLAYERS)
                self.assertEqual(read(path), built, f"a second {BOTH_PLAYERS} pass did not restore {name}")


if __name__ == "__main__":
    unittest.main()
