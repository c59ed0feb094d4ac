"""joyvert-cli --verify on cartridges we write: each ROM played in MAME
before and after the patch, the verdict on every line, the --json claims and
census, the --report page and its pictures, --apply-verified and the cache.

    python3 tests/emu/test_verify.py [-v]

JOYVERT_CLI names the command line program (default: the native build's).
The input scripts run 300 frames here (--frames) to keep the stage short;
the cache lives in a private folder (XDG_CACHE_HOME), shared by the cases.
"""
import atexit
import html.parser
import json
import os
import re
import shutil
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import build_carts  # noqa: E402
import mame  # noqa: E402
import romtool  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
CLI = os.environ.get("JOYVERT_CLI", os.path.join(ROOT, "build", "native", "src", "cli", "joyvert-cli"))
FRAMES = "300"
TIMEOUT = 1500  # seconds for one run of joyvert-cli over the whole set, on a busy machine

PROVEN_BOTH = "pad 2 now plays as pad 1 did and pad 1 as pad 2 did (300 frames, screens identical)"
# What --verify says of each cartridge after the plain swap.
EXPECTED = {
    # One pad read through absolute addresses: a true swap.
    "port1_abs": ("VERIFIED", PROVEN_BOTH),
    # Two players, the second reached by base plus two: pad 1 drives nobody after the swap.
    "show_base2": ("DIFFERS", "from frame 120, pad 1 does not do what pad 2 did; pad 1 now reaches no player "
                              "(the expansion port is polled instead)"),
    # One player shown, pad 2 polled by base plus two: the screens agree, the census tells.
    "show_one_base2": ("VERIFIED", "pad 2 plays as pad 1 did; pad 1 now reaches no player "
                                   "(the expansion port is polled instead)"),
    # Reads both pads, shows neither.
    "abs": ("UNSURE", "pad 1 changed nothing on screen in 300 frames: the game did not react to the test input"),
}
TOO_BIG = "too_big"  # 32 MiB: MAME 0.251 cannot run a cartridge that large
OUR_FOLDER = re.compile(r"joyvert-run-[0-9a-f]{16}$")  # a run's private folder in the temporary folder


def setUpModule():
    global BUILT, CACHE
    if not os.access(CLI, os.X_OK):
        raise RuntimeError(f"no joyvert-cli at {CLI}: build it (cmake --build --preset native) "
                           "or name it in JOYVERT_CLI")
    if not os.access(mame.MAME, os.X_OK):
        raise RuntimeError(f"no MAME at {mame.MAME}: run scripts/setup")
    BUILT = tempfile.mkdtemp(prefix="joyvert-verify-")
    # Also on an interrupted run: the images, the copies and the cache go with us.
    atexit.register(shutil.rmtree, BUILT, True)
    CACHE = os.path.join(BUILT, "cache")
    carts = os.path.join(BUILT, "carts")
    os.makedirs(carts)
    port1 = romtool.build(os.path.join(HERE, "port1_abs.s"), os.path.join(carts, "port1_abs.bin"))
    build_carts.build("abs", carts)
    for name in build_carts.SHOWING_CARTS:
        build_carts.build(name, carts, build_carts.SHOWING_CARTS)
    size = 32 << 20
    with open(os.path.join(carts, TOO_BIG + ".bin"), "wb") as f:
        f.write((bytes(port1) * (size // len(port1) + 1))[:size])


def interrupted(signum, frame):
    raise KeyboardInterrupt  # ends the running joyvert-cli and cleans up


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cli(*args, cache=None):
    env = dict(os.environ, XDG_CACHE_HOME=cache or CACHE)
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=TIMEOUT, env=env)


def png_pixels(path):
    """Width and height of a PNG whose every chunk checks out and whose image
    data inflates to exactly its rows; raises otherwise."""
    data = read(path)
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: no PNG signature")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise ValueError(f"{path}: chunk {kind} fails its CRC")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        at += 12 + length
    width, height, depth, colour = header[:4]
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    row = 1 + (width * channels * depth + 7) // 8
    if len(zlib.decompress(idat)) != height * row:
        raise ValueError(f"{path}: image data does not fill {width}x{height}")
    return width, height


class ReportPage(html.parser.HTMLParser):
    """The rows of index.html: each row's cells as text, and its pictures."""

    def __init__(self):
        super().__init__()
        self.rows, self.cell = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append({"cells": [], "images": []})
        elif tag == "td":
            self.cell = ""
        elif tag == "img" and self.rows:
            self.rows[-1]["images"].append(dict(attrs)["src"])

    def handle_endtag(self, tag):
        if tag == "td" and self.rows:
            self.rows[-1]["cells"].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


class VerifyTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=BUILT)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def copies(self, names):
        folder = os.path.join(self.dir, "roms")
        os.makedirs(folder)
        for name in names:
            shutil.copyfile(os.path.join(BUILT, "carts", name + ".bin"), os.path.join(folder, name + ".bin"))
        return folder

    def lines(self, stdout):
        """name -> (tag, text) of each report line."""
        found = {}
        for line in stdout.splitlines():
            m = re.match(r"\[(\w+)\] (\S+)\.bin - (.*)$", line)
            if m:
                found.setdefault(m.group(2), (m.group(1), m.group(3)))
            m = re.match(r"\[ERROR\] Could not run in MAME: (\S+)\.bin - (.*)$", line)
            if m:
                found[m.group(1)] = ("ERROR", m.group(2))
        return found

    def test_verdicts_json_report_page_and_the_cache(self):
        folder = self.copies([*EXPECTED, TOO_BIG])
        before = {name: read(os.path.join(folder, name)) for name in os.listdir(folder)}
        report = os.path.join(self.dir, "report")
        run = cli("--verify", "--frames", FRAMES, "--json", "--report", report, folder)
        self.assertEqual(run.returncode, 1, run.stderr)  # one differs (and one cannot run)
        objects = {os.path.basename(o["path"])[:-4]: o for o in map(json.loads, run.stdout.splitlines())}
        self.assertEqual(set(objects), {*EXPECTED, TOO_BIG})
        for name, (tag, text) in EXPECTED.items():
            with self.subTest(name):
                self.assertEqual(objects[name]["line"], f"[{tag}] {name}.bin - {text}")
                self.assertEqual([c["claim"] for c in objects[name]["claims"]],
                                 ["idle", "pad2_as_pad1", "pad1_as_pad2", "both_exchanged"])
        self.assertRegex(objects[TOO_BIG]["line"], r"^\[ERROR\] Could not run in MAME: too_big\.bin - .*MAME")
        self.assertIn("too_big.bin", run.stderr)

        # The claim that failed first, where, and the census that names the lost pad.
        differs = objects["show_base2"]
        self.assertEqual(differs["firstDifference"], 120)  # the input starts at frame 60
        failing = {c["claim"]: c["firstDifference"] for c in differs["claims"] if not c["holds"]}
        self.assertEqual(min(failing.values()), 120)
        self.assertIn("pad1_as_pad2", failing)
        lost = objects["show_one_base2"]
        self.assertTrue(lost["pad1Lost"])
        self.assertFalse(lost["pad2Lost"])
        self.assertTrue(all(c["holds"] for c in lost["claims"]))
        original, patched = lost["census"]["original"]["pad1"], lost["census"]["patched"]["pad2"]
        self.assertEqual(original["reads"].get("A10007", 0), 0)
        self.assertEqual(patched["reads"]["A10007"], original["reads"]["A10005"])
        exact = objects["port1_abs"]
        self.assertTrue(exact["censusExact"])
        # It reads one port: the scripts that differ only on the other are not played.
        self.assertEqual({script: run.get("sameAs") for script, run in exact["census"]["original"].items()},
                         {"pad1": None, "idle": None, "pad2": "idle", "both": "pad1"})
        self.assertEqual(exact["census"]["patched"]["pad2"]["reads"]["A10005"],
                         exact["census"]["original"]["pad1"]["reads"]["A10003"])
        self.assertIn("2 verified (1 both pads proven, 1 pad 2 proven, pad 1 lost), 1 differ, 1 unsure, 1 error",
                      run.stderr)

        # --verify alone writes nothing.
        self.assertEqual({name: read(os.path.join(folder, name)) for name in os.listdir(folder)}, before)

        # The page names every ROM with its line; the pictures load.
        page = ReportPage()
        with open(os.path.join(report, "index.html"), encoding="utf-8") as f:
            page.feed(f.read())
        rows = {row["cells"][0][:-4]: row for row in page.rows if row["cells"]}
        self.assertEqual(set(rows), {*EXPECTED, TOO_BIG})
        for name, row in rows.items():
            with self.subTest(page=name):
                self.assertEqual(row["cells"][1], objects[name]["line"])
                self.assertEqual(len(row["images"]), 0 if name == TOO_BIG else 2)
                for src in row["images"]:
                    self.assertFalse(os.path.isabs(src) or "://" in src, src)
                    self.assertEqual(png_pixels(os.path.join(report, src)), (320, 224))

        # A second run plays nothing again: the same lines, from the cache,
        # and the same pictures in its page (written over the first one's).
        # What it uses is marked used (the cache drops what goes unused): the
        # cache's files made old, the four entries it read are new again.
        first_page = read(os.path.join(report, "index.html"))
        month_ago = time.time() - 30 * 86400
        cached = [os.path.join(d, f) for d, _, files in os.walk(CACHE) for f in files
                  if re.match(r"[0-9a-f]{64}\.", f)]
        for path in cached:
            os.utime(path, (month_ago, month_ago))
        again = cli("--verify", "--frames", FRAMES, "--report", report, folder)
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertEqual(read(os.path.join(report, "index.html")), first_page)
        for name in EXPECTED:
            self.assertIn(objects[name]["line"], again.stdout.splitlines())
        self.assertIn("(4 from the cache)", again.stderr)
        used = {os.path.basename(p) for p in cached if os.path.getmtime(p) > month_ago + 86400}
        # Each: the runs of its two images under their own hashes, and the
        # two pictures under the pair's.
        self.assertEqual(len({name.split(".")[0] for name in used}), 12, used)
        self.assertEqual(len(used), 16, used)

    def test_both_players_rewrite_is_proven(self):
        folder = self.copies(["show_base2"])
        # A MAME that notes each image it is given; a cache of this case's own.
        played = os.path.join(self.dir, "played")
        wrapper = os.path.join(self.dir, "mame-noting")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nsha256sum \"$3\" >> {shlex.quote(played)}\nexec {shlex.quote(mame.MAME)} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        cache = os.path.join(self.dir, "cache")

        def images_played():
            with open(played) as f:
                return [line.split()[0] for line in f]

        plain = cli("--verify", "--frames", FRAMES, "--mame", wrapper, folder, cache=cache)
        self.assertEqual(self.lines(plain.stdout)["show_base2"][0], "DIFFERS", plain.stdout + plain.stderr)
        original, _ = images_played()
        run = cli("--verify", "--both-players", "--frames", FRAMES, "--mame", wrapper, folder, cache=cache)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(self.lines(run.stdout), {"show_base2": ("VERIFIED", PROVEN_BOTH)})
        self.assertIn("1 both pads proven", run.stderr)
        # The original was played for the plain swap: only the rewritten image is new.
        then = images_played()
        self.assertEqual(len(then), 3, then)
        self.assertNotIn(then[2], (original, then[1]))

    def test_apply_verified_writes_exactly_the_proven_files(self):
        names = list(EXPECTED)
        folder = self.copies(names)
        # What the plain patch makes of each, for comparison.
        plain = self.copies_elsewhere(names)
        subprocess.run([CLI, "-q", plain], check=True, timeout=60)
        run = cli("--verify", "--apply-verified", "--frames", FRAMES, folder)
        self.assertEqual(run.returncode, 1, run.stderr)  # show_base2 differs
        found = self.lines(run.stdout)
        for name in names:
            path = os.path.join(folder, name + ".bin")
            proven = EXPECTED[name][0] == "VERIFIED"
            with self.subTest(name):
                self.assertEqual(found[name][0], EXPECTED[name][0])
                if proven:
                    self.assertEqual(read(path), read(os.path.join(plain, name + ".bin")))
                    self.assertEqual(read(path + ".bak"), read(os.path.join(BUILT, "carts", name + ".bin")))
                    self.assertIn(f"[OK] {name}.bin - ports swapped", run.stdout)
                else:
                    self.assertEqual(read(path), read(os.path.join(BUILT, "carts", name + ".bin")))
                    self.assertFalse(os.path.exists(path + ".bak"))
                    self.assertTrue(found[name][1].endswith("(left as it is: not proven)"), found[name])
        self.assertIn("2 written (only what is proven)", run.stderr)

        # Run again: the written files are their .bak patched, proven again
        # from the .bak and left as they are.
        written = {name: read(os.path.join(folder, name + ".bin")) for name in names}
        again = cli("--verify", "--apply-verified", "--frames", FRAMES, folder)
        self.assertEqual({name: read(os.path.join(folder, name + ".bin")) for name in names}, written)
        self.assertIn("[VERIFIED] port1_abs.bin - " + PROVEN_BOTH + " (already patched: left as it is)",
                      again.stdout.splitlines())
        self.assertIn("0 written", again.stderr)

        # With --both-players the two-player cartridge is proven and written too.
        both = cli("--verify", "--apply-verified", "--both-players", "--frames", FRAMES,
                   os.path.join(folder, "show_base2.bin"))
        self.assertEqual(both.returncode, 0, both.stdout + both.stderr)
        self.assertTrue(os.path.exists(os.path.join(folder, "show_base2.bin.bak")))
        self.assertNotEqual(read(os.path.join(folder, "show_base2.bin")),
                            read(os.path.join(BUILT, "carts", "show_base2.bin")))

    def test_a_file_changed_while_it_is_proven_keeps_its_new_bytes(self):
        folder = self.copies(["port1_abs"])
        path = os.path.join(folder, "port1_abs.bin")
        original = read(path)
        # Another name in its header: still a ROM, and one the swap would patch.
        changed = bytearray(original)
        changed[0x120] ^= 0x20
        # A MAME that, as it starts, changes the file in place, as another
        # program might while the proof runs.
        wrapper = os.path.join(self.dir, "mame-and-another-program")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"printf '\\{changed[0x120]:03o}' | dd of={shlex.quote(path)} bs=1 seek={0x120} conv=notrunc 2>/dev/null\n"
                    f"exec {shlex.quote(mame.MAME)} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        run = cli("--verify", "--apply-verified", "--frames", FRAMES, "--mame", wrapper, folder,
                  cache=os.path.join(self.dir, "cache"))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        lines = run.stdout.splitlines()
        self.assertIn("[VERIFIED] port1_abs.bin - " + PROVEN_BOTH, lines)
        self.assertIn("[SKIP] port1_abs.bin - changed since it was verified - left as it is.", lines)
        self.assertIn("0 written (only what is proven), 1 changed since verified (left as it is)", run.stderr)
        self.assertEqual(read(path), bytes(changed))
        self.assertEqual(os.listdir(folder), ["port1_abs.bin"])

    def test_a_killed_runs_folders_are_removed_by_the_next_run(self):
        folder = self.copies(["port1_abs"])
        tmp = os.path.join(self.dir, "tmp")
        os.makedirs(tmp)
        env = dict(os.environ, TMPDIR=tmp, XDG_CACHE_HOME=os.path.join(self.dir, "cache"))

        def ours():
            return {n for n in os.listdir(tmp) if OUR_FOLDER.match(n)}

        run = subprocess.Popen([CLI, "--verify", "--frames", FRAMES, folder], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Killed while MAME plays: once a folder holds what MAME is given.
            deadline = time.monotonic() + TIMEOUT
            while not any(os.path.exists(os.path.join(tmp, n, "plan.lua")) for n in ours()):
                self.assertIsNone(run.poll(), "the run ended before it could be killed")
                self.assertLess(time.monotonic(), deadline, "no folder of the run appeared")
                time.sleep(0.05)
        finally:
            run.kill()
            run.wait()
        left = ours()
        self.assertTrue(left)
        # Not known to be leftovers of ours: a folder of our naming without
        # its lock, a folder of another name, a link to a leftover.
        keep = {"joyvert-run-00000000000000ff", "joyvert-verify-mine", "joyvert-run-00000000000000aa"}
        os.makedirs(os.path.join(tmp, "joyvert-run-00000000000000ff"))
        shutil.copytree(os.path.join(tmp, sorted(left)[0]), os.path.join(tmp, "joyvert-verify-mine"))
        os.symlink(os.path.join(tmp, "joyvert-verify-mine"), os.path.join(tmp, "joyvert-run-00000000000000aa"))

        again = subprocess.run([CLI, "--verify", "--frames", FRAMES, folder], env=env,
                               capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertEqual(set(os.listdir(tmp)), keep)
        self.assertTrue(os.path.exists(os.path.join(tmp, "joyvert-verify-mine", "plan.lua")))

    def test_a_script_not_played_is_the_run_it_would_have_been(self):
        # A script is not played where an earlier run of the same image never
        # read the data register of the pad whose input differs. Each image,
        # the original and the plain swap, played with that shortcut and
        # without it: the same screens and the same counts, script by script.
        # name -> the scripts not played (and the run each repeats), original
        # then patched.
        cases = {
            # Reads port 1 alone; after the swap, port 2 alone.
            "port1_abs": ({"pad2": "idle", "both": "pad1"}, {"pad1": "idle", "both_exchanged": "pad2"}),
            # Port 2 is read once early on, before any button is pressed,
            # and again once pad 1 has pressed a button: with pad 1 idle the
            # game never sees what pad 2 does, with pad 1 pressed it does.
            "show_join": ({"pad2": "idle"}, {"pad1": "idle"}),
            # Both ports read every frame (after the swap: port 2 and the
            # expansion port, never port 1).
            "show_base2": ({}, {"pad1": "idle", "both_exchanged": "pad2"}),
        }
        folder = self.copies(cases)
        plain = self.copies_elsewhere(cases)
        subprocess.run([CLI, "-q", "--no-backup", plain], check=True, timeout=60)
        roles = (("original", folder, [("pad1", "A", None), ("idle", None, None), ("pad2", None, "A"),
                                        ("both", "A", "B")]),
                 ("patched", plain, [("pad2", None, "A"), ("idle", None, None), ("pad1", "A", None),
                                     ("both_exchanged", "B", "A")]))
        for name, expected in cases.items():
            for (role, where, scripts), not_played in zip(roles, expected):
                with self.subTest(name=name, image=role):
                    rom = os.path.join(where, name + ".bin")
                    shortcut = self.play(rom, scripts, derive=True)
                    every = self.play(rom, scripts, derive=False)
                    self.assertEqual(shortcut["same"], not_played)
                    self.assertEqual(every["same"], {})
                    self.assertEqual(shortcut["runs"], every["runs"])
                    if (name, role) == ("show_join", "original"):
                        self.assertIn("read A10005 1", every["runs"]["idle"])  # the early look at port 2

    def play(self, rom, scripts, derive):
        """Runs the runner script of --verify on rom: each script's lines, and
        which scripts were not played (and whose run they repeat)."""
        work = tempfile.mkdtemp(prefix="runner-", dir=self.dir)
        out = os.path.join(work, "result.txt")
        plan = os.path.join(work, "plan.lua")
        with open(plan, "w") as f:
            f.write(f"return {{ frames = {FRAMES}, every = 60, out = [[{out}]], derive = {str(derive).lower()},\n"
                    "  scripts = {\n")
            for script, pad1, pad2 in scripts:
                pads = "".join(f', pad{n} = "{p}"' for n, p in ((1, pad1), (2, pad2)) if p)
                snap = ", snap = true" if script == scripts[0][0] else ""
                f.write(f'    {{ name = "{script}"{pads}{snap} }},\n')
            f.write("  } }\n")
        for sub in ("home", "runtime", "cfg", "nvram", "state", "snap"):
            os.makedirs(os.path.join(work, sub), mode=0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=os.path.join(work, "home"), XDG_RUNTIME_DIR=os.path.join(work, "runtime"),
                   SDL_AUDIODRIVER="dummy", SDL_VIDEODRIVER="dummy", JOYVERT_VERIFY_PLAN=plan)
        subprocess.run([mame.MAME, "genesis", "-cart", rom, "-video", "none", "-sound", "none", "-nothrottle",
                        "-autoboot_script", os.path.join(ROOT, "src", "verify", "runner.lua"),
                        "-seconds_to_run", "600", "-noreadconfig", "-noplugins",
                        "-homepath", os.path.join(work, "home"), "-cfg_directory", os.path.join(work, "cfg"),
                        "-nvram_directory", os.path.join(work, "nvram"),
                        "-state_directory", os.path.join(work, "state"),
                        "-snapshot_directory", os.path.join(work, "snap")],
                       env=env, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        # MAME 0.251 may crash as it exits, after the result is written.
        self.assertTrue(os.path.exists(out), f"MAME wrote no result for {rom}")
        runs, same, current = {}, {}, None
        for line in read(out).decode().splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "run":
                current = rest
                runs[current] = []
            elif kind == "same":
                same[current] = rest
            elif kind in ("screen", "read", "write"):
                runs[current].append(line)
            else:
                self.assertIn(kind, ("end", "done"), line)
        self.assertEqual(set(runs), {s[0] for s in scripts})
        return {"runs": runs, "same": same}

    def copies_elsewhere(self, names):
        folder = os.path.join(self.dir, "plain")
        os.makedirs(folder)
        for name in names:
            shutil.copyfile(os.path.join(BUILT, "carts", name + ".bin"), os.path.join(folder, name + ".bin"))
        return folder

    def test_a_page_of_someone_else_is_never_replaced(self):
        folder = self.copies(["port1_abs"])
        report = os.path.join(self.dir, "report")
        os.makedirs(report)
        with open(os.path.join(report, "index.html"), "w") as f:
            f.write("<html><body>my own page</body></html>\n")
        run = cli("--verify", "--frames", FRAMES, "--report", report, folder)
        self.assertEqual(run.returncode, 2)
        self.assertIn("not a report of joyvert-cli: left as it is", run.stderr)
        self.assertEqual(os.listdir(report), ["index.html"])
        self.assertEqual(read(os.path.join(report, "index.html")), b"<html><body>my own page</body></html>\n")

    def test_missing_mame_is_named_and_nothing_is_touched(self):
        folder = self.copies(["port1_abs"])
        before = read(os.path.join(folder, "port1_abs.bin"))
        run = cli("--verify", "--apply-verified", "--mame", os.path.join(self.dir, "no-such-mame"), folder)
        self.assertEqual(run.returncode, 2)
        self.assertIn("MAME not found at", run.stderr)
        self.assertIn("--mame", run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertEqual(os.listdir(folder), ["port1_abs.bin"])
        self.assertEqual(read(os.path.join(folder, "port1_abs.bin")), before)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, interrupted)
    unittest.main()
