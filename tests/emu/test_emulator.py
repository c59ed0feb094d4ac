"""End-to-end proof on BlastEm that a patched cartridge reads the other pad.

Builds the pad test cartridges from their sources, patches them with
joyvert-cli (and once with joyvert.exe under Wine, through the GUI tests'
driver) and checks in the emulator which pad each one reacts to.

    python3 tests/emu/test_emulator.py [-v]

JOYVERT_CLI names the command line program (default: the native build's),
JOYVERT_MINGW_BUILD the Windows build folder (default: build/mingw).
"""
import atexit
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import blastem  # noqa: E402
import romtool  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
CLI = os.path.abspath(os.environ.get("JOYVERT_CLI", os.path.join(ROOT, "build", "native", "src", "cli", "joyvert-cli")))
# The Windows program's build, and the driver of its own end-to-end tests.
MINGW_BUILD = os.environ.get("JOYVERT_MINGW_BUILD", os.path.join(ROOT, "build", "mingw"))
GUI_TESTS = os.path.join(ROOT, "tests", "gui")
NO_REFERENCE_TEXT = ("No port 1/2 I/O register references found "
                     "(already patched, or code uses indirect addressing).")

# source, fourth bytes of its 00 A1 00 xx runs, the pad it reads
ROMS = {
    "port1_abs": ([0x09, 0x03, 0x03], 1),
    "port2_abs": ([0x0B, 0x05, 0x05], 2),
    "port1_indirect": ([], 1),
}


def setUpModule():
    global SESSION, BUILT, IMAGES
    if not os.access(CLI, os.X_OK):
        raise RuntimeError(f"no joyvert-cli at {CLI}: build it (cmake --build --preset native) "
                           "or name it in JOYVERT_CLI")
    BUILT = tempfile.mkdtemp(prefix="joyvert-roms-")
    atexit.register(shutil.rmtree, BUILT, True)
    IMAGES = {name: romtool.build(os.path.join(HERE, name + ".s"), os.path.join(BUILT, name + ".bin"))
              for name in ROMS}
    SESSION = blastem.Session()
    # Also on an interrupted run: Xvfb and the home directory go with us.
    atexit.register(SESSION.close)


def interrupted(signum, frame):
    raise KeyboardInterrupt  # unwinds through every emulator's cleanup


def read(path):
    with open(path, "rb") as f:
        return f.read()


class EmulatorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=BUILT)  # goes with BUILT even when interrupted
        self.printed = False
        self.addCleanup(shutil.rmtree, self.dir, True)

    def fresh(self, name):
        """A copy of a built cartridge to patch."""
        path = os.path.join(self.dir, name + ".bin")
        shutil.copyfile(os.path.join(BUILT, name + ".bin"), path)
        return path

    def patch(self, path, *flags):
        """Runs joyvert-cli on one file and returns its report line."""
        # Named from its own folder, the file's line names it as the window does.
        run = subprocess.run([CLI, *flags, os.path.basename(path)], capture_output=True, text=True, timeout=60,
                             cwd=os.path.dirname(path))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        lines = [l for l in run.stdout.splitlines() if os.path.basename(path) in l]
        self.assertEqual(len(lines), 1, run.stdout)
        return lines[0]

    def assertVerdict(self, path, pads, checksum_ok=True, stage=""):
        verdict = SESSION.probe(path)
        # One line each, below the test's name.
        lead = "" if self.printed else "\n"
        self.printed = True
        print(f"{lead}  {os.path.basename(path)} {stage}: {verdict}", file=sys.stderr, flush=True)
        self.assertEqual(verdict, blastem.Verdict(frozenset(pads), checksum_ok), str(verdict))

    def test_cartridges_hold_the_intended_references(self):
        for name, (runs, _) in ROMS.items():
            with self.subTest(name):
                image = IMAGES[name]
                self.assertEqual([b for _, b in romtool.io_runs(image)], runs)
                self.assertEqual(romtool.header_checksum(image), romtool.image_sum(image))

    def ok_line(self, name, old, new, fixed=True):
        return (f"[OK] {name}.bin - ports swapped: 3 occurrence(s), checksum {old:04X} -> {new:04X}"
                + (" (fixed)" if fixed else ""))

    def test_absolute_references_follow_each_pass(self):
        for name in ("port1_abs", "port2_abs"):
            with self.subTest(name):
                path = self.fresh(name)
                pad = ROMS[name][1]
                built = romtool.header_checksum(IMAGES[name])
                self.assertVerdict(path, {pad}, stage="as built")

                line = self.patch(path)
                patched = romtool.header_checksum(read(path))
                self.assertNotEqual(patched, built)
                self.assertEqual(line, self.ok_line(name, built, patched))
                self.assertVerdict(path, {3 - pad}, stage="patched once")

                # A second pass is asked for: by default a patched file is left alone.
                line = self.patch(path, "--again")
                self.assertEqual(line, self.ok_line(name, patched, built))
                self.assertEqual(read(path), IMAGES[name])
                self.assertVerdict(path, {pad}, stage="patched twice")

    def test_indirect_access_is_left_alone(self):
        path = self.fresh("port1_indirect")
        line = self.patch(path)
        self.assertEqual(line, "[NOCHANGE] port1_indirect.bin - nothing to patch (checksum was already correct)")
        # The line does not give the reason; the engine's own text does.
        report = json.loads(self.patch(path, "--json"))
        self.assertEqual(report["message"], NO_REFERENCE_TEXT)
        self.assertEqual(read(path), IMAGES["port1_indirect"])
        self.assertVerdict(path, {1}, stage="after the patcher")

    def test_swap_without_checksum_repair_keeps_the_old_checksum(self):
        path = self.fresh("port1_abs")
        built = romtool.header_checksum(IMAGES["port1_abs"])
        line = self.patch(path, "--no-checksum")
        self.assertEqual(line, self.ok_line("port1_abs", built, built, fixed=False))
        image = read(path)
        self.assertEqual(romtool.header_checksum(image), built)
        self.assertNotEqual(romtool.image_sum(image), built)
        # The cartridge's own checksum test now fails, and it reads pad 2.
        self.assertVerdict(path, {2}, checksum_ok=False, stage="patched, checksum kept")

    def test_windows_program_writes_what_the_command_line_writes(self):
        sys.path.insert(0, GUI_TESTS)
        import e2e
        by_cli = self.fresh("port1_abs")
        by_gui = os.path.join(self.dir, "gui", "port1_abs.bin")
        os.makedirs(os.path.dirname(by_gui))
        shutil.copyfile(by_cli, by_gui)
        cli_line = self.patch(by_cli)

        desk = e2e.Desktop(MINGW_BUILD)
        for exe in (desk.exe, desk.probe_exe):
            self.assertTrue(os.path.isfile(exe), f"{exe} is missing: build the mingw preset")
        # A Wine prefix of this suite's own, beside the one of the GUI tests.
        desk.work = os.path.join(desk.build, "emu-gui")
        desk.prefix = os.path.join(desk.work, "wineprefix")
        try:
            desk.prepare_prefix({"s": os.path.dirname(by_gui)})
            desk.start_display()
            desk.start_app()
            before = e2e.log_lines(desk)
            e2e.choose_files(desk, "S:\\", ["port1_abs.bin"])
            e2e.answer(desk, desk.prompt(), 6)  # Yes
            added = e2e.wait_batch_end(desk, before)
        finally:
            desk.close()
        self.assertEqual(added, ["--- Patching 1 file ---", cli_line, *e2e.closing([cli_line])])
        self.assertEqual(read(by_gui), read(by_cli))
        self.assertVerdict(by_gui, {2}, stage="patched by joyvert.exe")

if __name__ == "__main__":
    signal.signal(signal.SIGTERM, interrupted)
    unittest.main()
