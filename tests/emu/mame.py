"""Runs a two-player test cartridge in MAME, headless, and tells which player
each pad drives and how often the game touches each I/O register.

MAME's Lua script (mame_probe.lua) lets the cartridge run, holds button B
on pad 1 and then on pad 2, and reads the player words the cartridge keeps
in RAM (see twopad/twopad.inc); read and write taps count the accesses to
0xA10000-0xA1001F. No window, no sound, no ROM set: the genesis system runs
a bare cartridge. A fixed number of frames, so the answer is the same every
run.

Run as a script for a quick look: mame.py ROM...   (one JSON object per ROM)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass

MAME = "/usr/games/mame"
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mame_probe.lua")
TIMEOUT = 60             # seconds of real time; the script itself needs about one
EMULATED_LIMIT = 30      # seconds of emulated time: MAME stops by itself if the script fails

REGISTERS = {
    0xA10001: "version",
    0xA10003: "port 1 data", 0xA10005: "port 2 data", 0xA10007: "expansion data",
    0xA10009: "port 1 control", 0xA1000B: "port 2 control", 0xA1000D: "expansion control",
}
EXPANSION = (0xA10007, 0xA1000D)
CHECKSUM_TEST = {0x600D: "right", 0xBAD0: "wrong"}


class EmulatorError(RuntimeError):
    pass


@dataclass(frozen=True)
class Probe:
    drives: dict          # pad (1, 2) -> players (1, 2) whose word changed while its B was held
    reads: dict           # register address -> reads over the whole run
    writes: dict          # register address -> writes over the whole run
    start_writes: dict    # register address -> writes up to the first sample (start-up)
    frames: int           # frames the cartridge counted
    checksum_test: str    # the cartridge's own header checksum test: right, wrong or not run
    samples: dict         # the raw player words: idle, pad1, after1, pad2, after2

    def expansion_accesses(self):
        return sum(self.reads.get(a, 0) + self.writes.get(a, 0) for a in EXPANSION)

    def as_json(self):
        return {
            "drives": {str(pad): [f"player{p}" for p in players] for pad, players in self.drives.items()},
            "reads": {f"{a:06X}": n for a, n in sorted(self.reads.items())},
            "writes": {f"{a:06X}": n for a, n in sorted(self.writes.items())},
            "start_writes": {f"{a:06X}": n for a, n in sorted(self.start_writes.items())},
            "frames": self.frames,
            "checksum_test": self.checksum_test,
            "samples": self.samples,
        }

    def __str__(self):
        pads = "; ".join(f"pad {pad} -> " + (", ".join(f"player {p}" for p in players) or "nobody")
                         for pad, players in sorted(self.drives.items()))
        def counts(accesses):
            return ", ".join(f"{REGISTERS.get(a, f'{a:06X}')} {n}" for a, n in sorted(accesses.items())) or "none"
        return (f"{pads}; reads: {counts(self.reads)}; writes: {counts(self.writes)}; "
                f"own checksum test {self.checksum_test}")


def _parse(raw):
    samples = raw["samples"]
    idle = samples["idle"]
    for pad in (1, 2):
        if samples[f"after{pad}"] != idle:
            raise EmulatorError(f"the player words did not come back after pad {pad} was released: {samples}")
    drives = {pad: [p + 1 for p in range(2) if samples[f"pad{pad}"][p] != idle[p]] for pad in (1, 2)}
    if raw["cart_frames"] == 0:
        raise EmulatorError("the cartridge never reached its frame loop")
    return Probe(drives=drives,
                 reads={int(a, 16): n for a, n in raw["reads"].items()},
                 writes={int(a, 16): n for a, n in raw["writes"].items()},
                 start_writes={int(a, 16): n for a, n in raw["start_writes"].items()},
                 frames=raw["cart_frames"],
                 checksum_test=CHECKSUM_TEST.get(raw["checksum_test"], "not run"),
                 samples=samples)


def probe(rom):
    """Runs rom in MAME and returns what the cartridge did."""
    work = tempfile.mkdtemp(prefix="joyvert-mame-")
    try:
        out = os.path.join(work, "probe.json")
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(os.path.join(work, "roms"))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # Everything MAME would keep between runs stays in the private folder.
        env.update(HOME=work, XDG_RUNTIME_DIR=runtime, SDL_AUDIODRIVER="dummy",
                   JOYVERT_PROBE_OUT=out)
        command = [MAME, "genesis", "-cart", os.path.abspath(rom),
                   "-video", "none", "-sound", "none", "-nothrottle",
                   "-autoboot_script", SCRIPT, "-seconds_to_run", str(EMULATED_LIMIT),
                   "-noreadconfig", "-rompath", os.path.join(work, "roms"),
                   "-cfg_directory", os.path.join(work, "cfg"),
                   "-nvram_directory", os.path.join(work, "nvram")]
        try:
            run = subprocess.run(command, env=env, cwd=work, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise EmulatorError(f"MAME did not finish {os.path.basename(rom)} in {TIMEOUT} s")
        if not os.path.exists(out):
            said = (run.stdout + run.stderr).strip()[-600:]
            raise EmulatorError(f"MAME ended (status {run.returncode}) without a result "
                                f"for {os.path.basename(rom)}: {said}")
        with open(out) as f:
            return _parse(json.load(f))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: mame.py ROM...")
    for path in sys.argv[1:]:
        print(json.dumps({"rom": path, **probe(path).as_json()}))
