"""Runs a cartridge in BlastEm on a private X display and finds out which
controller pad it reacts to.

The pad test cartridges show the state of button B as the backdrop colour
(see common.inc). BlastEm's private configuration binds one key to B on
pad 1 and another key to B on pad 2; each key is held in turn while the
window's colour is read with ImageMagick's import.

Run as a script for a quick look: blastem.py ROM...
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

BLASTEM = "/usr/games/blastem"
DEFAULT_CONFIG = "/etc/blastem/default.cfg"
PAD_KEYS = {1: "s", 2: "k"}

# Backdrop colours of the test cartridges: (header checksum right, B held).
COLOUR_STATES = {
    "blue": (True, False),
    "green": (True, True),
    "red": (False, False),
    "yellow": (False, True),
}

# A good start shows its picture within about a second even on a busy machine.
# Some starts (one in ten under load) hang before they open a window, with
# the emulation running; those are killed and started again.
WINDOW_TIMEOUT = 3.0     # a start that shows no window by then is retried
PICTURE_TIMEOUT = 5.0    # ... and one whose cartridge paints nothing by then
REACT_TIMEOUT = 2.0      # how long a key is held at least before "no reaction"
REACT_MARGIN = 4         # ... and at least this many times the slowest reaction seen
START_ATTEMPTS = 6
COMMAND_TIMEOUT = 15


class EmulatorError(RuntimeError):
    pass


def _log(text):
    print(f"[blastem] {text}", file=sys.stderr, flush=True)


def classify(rgb):
    """Names the backdrop colour of a pixel, or None for anything else
    (BlastEm's black window before the cartridge paints, for one)."""
    r, g, b = rgb
    hi = lambda v: v >= 160
    lo = lambda v: v <= 64
    if lo(r) and lo(g) and hi(b):
        return "blue"
    if lo(r) and hi(g) and lo(b):
        return "green"
    if hi(r) and lo(g) and lo(b):
        return "red"
    if hi(r) and hi(g) and lo(b):
        return "yellow"
    return None


def _parse_ppm(data):
    """Mean colour of a binary PPM, scaled to 0-255."""
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m:
        raise EmulatorError("import gave no PPM image")
    w, h, maxval = (int(x) for x in m.groups())
    pixels = data[m.end():]
    width = 2 if maxval > 255 else 1
    count = w * h
    if len(pixels) < count * 3 * width:
        raise EmulatorError("import gave a short PPM image")
    sums = [0, 0, 0]
    for p in range(count):
        for c in range(3):
            at = (p * 3 + c) * width
            sums[c] += int.from_bytes(pixels[at:at + width], "big")
    return tuple(round(s * 255 / (count * maxval)) for s in sums)


def write_config(home):
    """BlastEm's default configuration with the keyboard bound to button B
    of each pad and to nothing else (no stray key can quit or reset)."""
    with open(DEFAULT_CONFIG) as f:
        text = f.read()
    keys = "".join(f"\t\t{key} gamepads.{pad}.b\n" for pad, key in PAD_KEYS.items())
    text, n = re.subn(r"\n\tkeys \{\n.*?\n\t\}\n", "\n\tkeys {\n" + keys + "\t}\n", text,
                      count=1, flags=re.S)
    if n != 1:
        raise EmulatorError(f"no key bindings block in {DEFAULT_CONFIG}")
    conf_dir = os.path.join(home, ".config", "blastem")
    os.makedirs(conf_dir, exist_ok=True)
    with open(os.path.join(conf_dir, "blastem.cfg"), "w") as f:
        f.write(text)


class Display:
    """A private Xvfb server. Xvfb picks a free display number itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(write_end)
        try:
            number = b""
            deadline = time.monotonic() + 10
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise EmulatorError("Xvfb did not start")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise EmulatorError("Xvfb exited at start")
                number += chunk
        except BaseException:
            self.close()
            raise
        finally:
            os.close(read_end)
        self.name = ":" + number.decode().strip()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Emulator:
    """One BlastEm process showing one cartridge."""

    def __init__(self, display, home, rom):
        self.display = display
        self.home = home
        self.rom = rom
        self.proc = None
        self.window = None
        # A busy machine slows the emulator down: a "no reaction" is only
        # believed after a hold well past the slowest reaction it has shown.
        self.slowest_reaction = 0.0
        self.held = {}           # pad -> how long its key was held for a "no"
        self.log_path = os.path.join(home, "blastem.log")
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env = dict(os.environ, DISPLAY=display.name, HOME=home,
                        XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_RUNTIME_DIR=runtime,
                        SDL_AUDIODRIVER="dummy", MESA_SHADER_CACHE_DISABLE="true")

    def _x(self, *args, capture=False):
        return subprocess.run(list(args), env=self.env, timeout=COMMAND_TIMEOUT, check=True,
                              stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                              stderr=subprocess.PIPE).stdout

    def start(self):
        """Starts BlastEm until it shows the cartridge's picture: now and then
        a start crashes or hangs before its window appears."""
        for attempt in range(1, START_ATTEMPTS + 1):
            try:
                if self._start_once():
                    return
                why = "no picture"
            except (EmulatorError, subprocess.SubprocessError) as e:
                why = str(e)
            except BaseException:
                self._kill()
                raise
            _log(f"start {attempt} of {os.path.basename(self.rom)} failed ({why}); "
                 f"BlastEm said: {self._log_tail()!r}")
            self._kill()
        raise EmulatorError(f"BlastEm showed no picture in {START_ATTEMPTS} starts")

    def _start_once(self):
        with open(self.log_path, "wb") as log:
            # BlastEm ignores SIGTERM, so it is always ended with SIGKILL.
            self.proc = subprocess.Popen([BLASTEM, "-g", self.rom], env=self.env, cwd=self.home,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + WINDOW_TIMEOUT
        while self.window is None:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                return False
            try:
                found = self._x("xdotool", "search", "--onlyvisible", "--pid",
                                str(self.proc.pid), capture=True).split()
            except subprocess.CalledProcessError:
                found = []     # nothing yet
            if found:
                self.window = found[0].decode()
            else:
                time.sleep(0.1)
        deadline = time.monotonic() + PICTURE_TIMEOUT
        while classify(self.colour()) is None:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        self._x("xdotool", "windowfocus", "--sync", self.window)
        return True

    def _log_tail(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-300:].decode(errors="replace")
        except OSError:
            return ""

    def colour(self):
        """Mean colour of a patch in the middle of the picture."""
        try:
            geometry = self._x("xdotool", "getwindowgeometry", self.window, capture=True).decode()
            w, h = (int(v) for v in re.search(r"Geometry: (\d+)x(\d+)", geometry).groups())
            data = self._x("import", "-window", self.window,
                           "-crop", f"8x8+{w // 2 - 4}+{h // 2 - 4}", "+repage", "-depth", "8",
                           "ppm:-", capture=True)
        except subprocess.CalledProcessError as e:
            if self.proc.poll() is not None:
                return (0, 0, 0)    # window gone with the process; the caller sees it exit
            raise EmulatorError(f"could not read the window: {e.stderr!r}")
        return _parse_ppm(data)

    def state(self):
        return COLOUR_STATES.get(classify(self.colour()))

    def _wait_state(self, want_pressed, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise EmulatorError(f"BlastEm exited: {self._log_tail()!r}")
            state = self.state()
            if state is not None and state[1] == want_pressed:
                return state
            if time.monotonic() > deadline:
                return None
            time.sleep(0.03)

    def hold_for_no(self):
        return max(REACT_TIMEOUT, REACT_MARGIN * self.slowest_reaction)

    def reacts_to(self, pad):
        """Holds pad's key; True when the cartridge shows B held."""
        key = PAD_KEYS[pad]
        hold = self.hold_for_no()
        start = time.monotonic()
        self._x("xdotool", "keydown", key)
        try:
            seen = self._wait_state(True, hold)
        finally:
            self._x("xdotool", "keyup", key)
        if seen is not None:
            self.slowest_reaction = max(self.slowest_reaction, time.monotonic() - start)
        else:
            self.held[pad] = hold
        if self._wait_state(False, PICTURE_TIMEOUT) is None:
            raise EmulatorError(f"the picture stayed 'pressed' after releasing pad {pad}'s key")
        return seen is not None

    def _kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait()
        self.proc = None
        self.window = None

    close = _kill

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()


@dataclass(frozen=True)
class Verdict:
    pads: frozenset       # the pads whose button the cartridge reacted to
    checksum_ok: bool     # the cartridge's own header checksum test passed

    def __str__(self):
        pads = ", ".join(f"pad {p}" for p in sorted(self.pads)) or "no pad"
        return f"reacts to {pads}; own checksum test {'passed' if self.checksum_ok else 'FAILED'}"


def probe(display, home, rom):
    """Starts rom in BlastEm and holds each pad's key in turn."""
    with Emulator(display, home, rom) as emu:
        idle = emu.state()
        if idle is None or idle[1]:
            raise EmulatorError(f"unexpected picture before any key: {emu.colour()}")
        reacted = {pad: emu.reacts_to(pad) for pad in sorted(PAD_KEYS)}
        # A "no" held for less than a reaction seen later would take is tried
        # again, held long enough.
        for pad in sorted(PAD_KEYS):
            if not reacted[pad] and emu.held.get(pad, 0) < emu.hold_for_no():
                reacted[pad] = emu.reacts_to(pad)
        # A "no" only counts if the emulator was running while the key was
        # held: when the last key got none, a reacting key must still work.
        last = max(PAD_KEYS)
        if not reacted[last] and any(reacted.values()):
            again = min(p for p, r in reacted.items() if r)
            if not emu.reacts_to(again):
                raise EmulatorError("the cartridge stopped reacting to any pad")
        return Verdict(frozenset(p for p, r in reacted.items() if r), idle[0])


class Session:
    """A display and a home directory for probing several cartridges."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="joyvert-emu-")
        try:
            write_config(self.home)
            self.display = Display()
        except BaseException:
            shutil.rmtree(self.home, ignore_errors=True)
            raise

    def probe(self, rom):
        return probe(self.display, self.home, rom)

    def close(self):
        self.display.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: blastem.py ROM...")
    with Session() as session:
        for path in sys.argv[1:]:
            print(f"{path}: {session.probe(os.path.abspath(path))}")
