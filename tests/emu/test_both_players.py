"""Proof in MAME of who reads which pad, for cartridges that read both pads.

Builds the two-player test cartridges (build_carts.py), runs each in MAME
(mame.py) as built, after joyvert-cli's plain swap, and after
`joyvert-cli --both-players` when this joyvert-cli has that option, and
checks which player word each pad drives and which I/O registers the game
touches; and that `joyvert-cli --inspect`'s verdict says what MAME shows
the plain swap doing, or that it cannot tell.

    python3 tests/emu/test_both_players.py [-v]

JOYVERT_CLI names the command line program (default: the native build's).
"""
import atexit
import concurrent.futures
import json
import os
import re
import shutil
import signal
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

PORT1, PORT2, EXPANSION, VERSION, PORT1_CONTROL = 0xA10003, 0xA10005, 0xA10007, 0xA10001, 0xA10009

# pad -> the players it drives
AS_BUILT = {1: [1], 2: [2]}
SWAPPED = {1: [2], 2: [1]}
# After the plain swap: (pad -> players, the register the lost player's code
# now polls, the register it is polled as often as). Port 1's address becomes
# port 2's, and what was reached from it lands two further on.
KEEPS_BOTH = (SWAPPED, None, None)
# No port address in the pad code: the swap leaves each pad with its player.
KEEPS_AS_BUILT = (AS_BUILT, None, None)
LOSES_PLAYER2 = ({1: [], 2: [1]}, EXPANSION, PORT2)   # base +2: the expansion port
LOSES_PLAYER1 = ({1: [2], 2: []}, VERSION, PORT1)     # base -2: the version register

# What the plain swap does to each cartridge (all of them still run), and
# whether --both-players must swap the players ("swap"), or may instead leave
# the code as the plain swap leaves it ("swap or leave": a rewrite there is
# easy to get wrong, and the unsure is left alone) but must do nothing else,
# or must leave it so ("leave": no rewrite maps what the code reaches onto
# the other pad). "swap, unsure": --both-players must swap the players, where
# the analysis cannot tell what the plain swap does (its loss is in a switch's
# case only) and says so after the rewrites too (players "unsure").
CASES = {
    "abs": (KEEPS_BOTH, "swap"),
    "base2": (LOSES_PLAYER2, "swap"),
    "base2_mirror": (LOSES_PLAYER1, "swap"),
    "base_disp": (LOSES_PLAYER2, "swap"),
    "index2": (LOSES_PLAYER2, "swap"),
    "clobber": (LOSES_PLAYER2, "swap"),
    "base_in_caller": (LOSES_PLAYER2, "swap"),
    "base_from_callee": (LOSES_PLAYER2, "swap"),
    "decoy": (LOSES_PLAYER2, "swap"),
    "vblank": (LOSES_PLAYER2, "swap"),
    "loop2": (LOSES_PLAYER2, "swap or leave"),
    # Its third read, meant for the expansion port, lands on port 1's control register.
    "three_ports": (({1: [], 2: [1]}, PORT1_CONTROL, PORT2), "swap"),
    "c_O1": (LOSES_PLAYER2, "swap"),
    "c_O2": (LOSES_PLAYER2, "swap"),
    "c_Os": (LOSES_PLAYER2, "swap"),
    # Port 1's index now reads pad 2 and stores it as player 2, the next one
    # reads the expansion port into the word after.
    "c_fixed_ram": (({1: [], 2: [2]}, EXPANSION, PORT2), "swap or leave"),
    "version_base": (KEEPS_AS_BUILT, "leave"),
    "loop_addq": (LOSES_PLAYER2, "swap"),
    "loop_lea": (LOSES_PLAYER2, "swap"),
    "loop_adda": (LOSES_PLAYER2, "swap"),
    "movem": (LOSES_PLAYER2, "swap"),
    # The base register holds RAM after the call: the swap alone is right,
    # and a rewrite of what follows would move a player word.
    "jsr_an": (KEEPS_BOTH, "swap"),
    "trap": (KEEPS_BOTH, "swap"),
    "jump_table": (LOSES_PLAYER2, "swap"),
    "inline_text": (LOSES_PLAYER2, "swap"),
    "sgdk": (LOSES_PLAYER2, "swap"),
    "sgdk_word": (LOSES_PLAYER2, "swap"),
    # addi.l on an index has a same-length twin only where the data register
    # and the condition codes are dead after it: here d0 carries the buttons
    # read through it, so the file must be left as the plain swap leaves it;
    # with d0 cleared before the read, the twin is made.
    "index_addi": (LOSES_PLAYER2, "swap or leave"),
    "index_addi_dead": (LOSES_PLAYER2, "swap"),
    # Another device's reader, never run with pads, keeps its base across a
    # call through a pointer: it stays as the plain swap leaves it, and the
    # pad's reader is turned round on its own.
    "sgdk_switch": (LOSES_PLAYER2, "swap, unsure"),
}

# Cartridges whose start-up stores one value to the same register of all
# three ports, through a base moved on by two: after --both-players those
# writes may be as the plain swap leaves them (the row of three moved on by
# one port); the writes of the frames after the first sample must be as built.
START_UP_AS_PLAIN = {"sgdk", "sgdk_word"}

# Expansion port accesses a cartridge makes as built: a read each frame, or
# TH set up on all three ports once at start-up (a write to its data and to
# its control register).
EXPANSION_AS_BUILT = {"three_ports": "each frame", "sgdk": 2, "sgdk_word": 2}


def setUpModule():
    global BUILT, MANIFEST, HAS_BOTH_PLAYERS
    if not os.access(CLI, os.X_OK):
        raise RuntimeError(f"no joyvert-cli at {CLI}: build it (cmake --build --preset native) "
                           "or name it in JOYVERT_CLI")
    if not os.access(mame.MAME, os.X_OK):
        raise RuntimeError(f"no MAME at {mame.MAME}: run scripts/setup")
    if set(CASES) != set(build_carts.CARTS):
        raise RuntimeError("every cartridge needs its expected outcomes here")
    BUILT = tempfile.mkdtemp(prefix="joyvert-carts-")
    # Also on an interrupted run: the images and every copy go with us.
    atexit.register(shutil.rmtree, BUILT, True)
    MANIFEST = build_carts.build_all(BUILT)
    help_text = subprocess.run([CLI, "--help"], capture_output=True, text=True, timeout=30).stdout
    HAS_BOTH_PLAYERS = BOTH_PLAYERS in help_text
    warm_up()


MAME_AT_ONCE = 2


def warm_up():
    """Runs MAME, two at a time, on every image the tests will ask about:
    each cartridge as built, after the plain swap and after --both-players
    (patched here as the tests patch them, so the bytes are the same). What
    goes wrong here is left for the test that meets it."""
    folder = os.path.join(BUILT, "warm-up")
    patches = [("plain", [])] + ([("both", [BOTH_PLAYERS])] if HAS_BOTH_PLAYERS else [])
    images = []
    for name in CASES:
        built = os.path.join(BUILT, MANIFEST[name]["file"])
        images.append(built)
        for copy, flags in patches:
            path = os.path.join(folder, name, copy, MANIFEST[name]["file"])
            os.makedirs(os.path.dirname(path))
            shutil.copyfile(built, path)
            run = subprocess.run([CLI, "--no-backup", *flags, path], capture_output=True, timeout=60)
            if run.returncode == 0:
                images.append(path)
    todo = {}
    for path in images:
        todo.setdefault(read(path), path)

    def attempt(path):
        try:
            return mame.probe(path)
        except mame.EmulatorError:
            return None
    with concurrent.futures.ThreadPoolExecutor(MAME_AT_ONCE) as pool:
        for image, seen in zip(todo, pool.map(attempt, todo.values())):
            if seen is not None:
                _probes[image] = seen


def inspect(path):
    """joyvert-cli --inspect --json's report of the image at path."""
    run = subprocess.run([CLI, "--inspect", "--json", path], capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError(f"--inspect failed on {path}: {run.stdout}{run.stderr}")
    return json.loads(run.stdout.splitlines()[0])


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


def recommends_both_players(summary):
    """True when a clause of the plain run's summary names --both-players
    without a no, a not or a cannot in it."""
    return any(BOTH_PLAYERS in clause and not re.search(r"\b(cannot|not|no)\b", clause)
               for clause in re.split(r"[;:\n]", summary))


def running(seen):
    """The writes after start-up, register by register."""
    counts = {a: n - seen.start_writes.get(a, 0) for a, n in seen.writes.items()}
    return {a: n for a, n in counts.items() if n}


def first_difference(a, b):
    """Offset of the first byte of code or data where a and b differ (the
    header checksum aside, which follows them), or None."""
    return next((i for i in range(romtool.SUM_START, min(len(a), len(b))) if a[i] != b[i]),
                None if a[:romtool.SUM_START] == b[:romtool.SUM_START] else romtool.CHECKSUM_AT)


def interrupted(signum, frame):
    raise KeyboardInterrupt  # ends the running emulator and cleans up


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
        return self.patch_run(path, *flags).stdout

    def patch_run(self, path, *flags):
        run = subprocess.run([CLI, *flags, path], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run

    def say(self, line):
        # One line each, below the test's name.
        lead = "" if self.printed else "\n"
        self.printed = True
        print(f"{lead}  {line}", file=sys.stderr, flush=True)

    def run_and_check(self, name, path, stage, drives):
        seen = probe(path)
        self.say(f"{name} {stage}: {seen}")
        self.assertEqual(seen.drives, drives, f"{stage}: {seen}")
        self.assertEqual(seen.checksum_test, "right", f"{stage}: {seen}")
        return seen

    def assertChecksumStored(self, image):
        self.assertEqual(romtool.header_checksum(image), romtool.image_sum(image))

    def as_built(self, name):
        return probe(os.path.join(BUILT, MANIFEST[name]["file"]))

    def test_each_cartridge_reads_both_pads_as_built(self):
        for name in build_carts.CARTS:
            with self.subTest(name):
                seen = self.run_and_check(name, os.path.join(BUILT, MANIFEST[name]["file"]),
                                          "as built", AS_BUILT)
                # One read of each pad a frame at least, and as many of one as of the other.
                self.assertGreaterEqual(seen.reads.get(PORT1, 0), seen.frames)
                self.assertEqual(seen.reads.get(PORT1), seen.reads.get(PORT2))
                self.assertEqual(seen.writes.get(PORT1), seen.writes.get(PORT2))
                third = EXPANSION_AS_BUILT.get(name, 0)
                self.assertEqual(seen.expansion_accesses(),
                                 seen.frames if third == "each frame" else third, str(seen))

    def test_plain_swap_keeps_only_absolute_addresses_right(self):
        for name, ((drives, stray, replaced), _) in CASES.items():
            with self.subTest(name):
                path = self.fresh(name)
                self.patch(path)
                self.assertChecksumStored(read(path))
                seen = self.run_and_check(name, path, "after the plain swap", drives)
                if stray is None:
                    self.assertEqual(seen.reads, self.as_built(name).reads, str(seen))
                else:
                    # The lost player's pad code now polls another register,
                    # once for each read of the pad that replaced the other
                    # (the register's own reads, as built, aside).
                    polled = seen.reads.get(stray, 0) - self.as_built(name).reads.get(stray, 0)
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
        for name, (_, wanted) in CASES.items():
            with self.subTest(name):
                path = self.fresh(name)
                built = read(path)
                report = json.loads(self.patch(path, BOTH_PLAYERS, "--json").splitlines()[0])
                patched = read(path)
                if wanted == "swap, unsure":
                    self.assertEqual(report["players"], "unsure", report["verdict"])
                    self.assertIsNone(report["losesPlayer"], report["verdict"])
                self.assertNotEqual(patched, built)
                self.assertChecksumStored(patched)
                plain_path = self.fresh(name, "plain")
                summary = self.patch_run(plain_path).stderr
                plain = read(plain_path)

                if wanted == "leave":
                    at = first_difference(patched, plain)
                    self.assertIsNone(at, f"rewritten at {at or 0:X}, where the plain swap is all it may do")
                    self.say(f"{name} after {BOTH_PLAYERS}: left as the plain swap leaves it")
                elif wanted == "swap or leave" and patched == plain:
                    self.say(f"{name} after {BOTH_PLAYERS}: left as the plain swap leaves it")
                else:
                    seen = self.run_and_check(name, path, f"after {BOTH_PLAYERS}", SWAPPED)
                    # Every register as often as before: nothing polls the
                    # expansion port in a pad's place, and a third port is
                    # still read where it was.
                    built_seen = self.as_built(name)
                    self.assertEqual(seen.reads, built_seen.reads, str(seen))
                    if name in START_UP_AS_PLAIN:
                        self.assertEqual(running(seen), running(built_seen), str(seen))
                    else:
                        self.assertEqual(seen.writes, built_seen.writes, str(seen))

                # Bytes the code never reaches get the plain swap and nothing else.
                for start, end in MANIFEST[name]["unreached"]:
                    self.assertEqual(patched[start:end].hex(), plain[start:end].hex(),
                                     f"unreached bytes {start:X}-{end:X} rewritten")

                # The .bak from the first pass is there: a second run knows the
                # file is patched already, and --again swaps it back.
                self.assertIn("already patched", self.patch(path, BOTH_PLAYERS))
                self.assertEqual(read(path), patched)
                self.patch(path, BOTH_PLAYERS, "--again")
                self.assertEqual(read(path), built, f"a second {BOTH_PLAYERS} pass did not restore {name}")

                # The plain run sends the user to --both-players only where
                # that rewrites the code and keeps both players (seen above).
                if recommends_both_players(summary):
                    self.assertTrue(patched != plain, f"{BOTH_PLAYERS} rewrote nothing, yet the plain "
                                    f"run's summary recommends it: {summary}")

    def test_inspect_verdict_says_what_the_plain_swap_does(self):
        for name, (_, wanted) in CASES.items():
            with self.subTest(name):
                report = inspect(os.path.join(BUILT, MANIFEST[name]["file"]))
                plain = self.fresh(name, "plain")
                self.patch(plain)
                seen = probe(plain)
                # A pad that drives nobody, or both players, is a player lost.
                loses = any(len(players) != 1 for players in seen.drives.values())
                said = judged(report)
                self.say(f"{name}: --inspect says {said!r} ({report['verdict']}); in MAME the plain swap "
                         f"{'loses a player' if loses else 'keeps both'}")
                if said != "unsure":
                    self.assertEqual(said, "loses" if loses else "keeps", report["verdict"])
                # Where --both-players must mend the code, the analysis
                # follows it well enough to know the plain swap breaks it.
                if wanted == "swap" and loses:
                    self.assertEqual(said, "loses", report["verdict"])
                if wanted == "swap, unsure":
                    self.assertEqual(said, "unsure", report["verdict"])


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, interrupted)
    unittest.main()
