#!/usr/bin/env python3
"""End-to-end tests of joyvert.exe under Wine, driven as a person uses it.

A private Xvfb display and a Wine prefix inside the build folder are set up;
joyvert.exe runs in a Wine virtual desktop. xdotool clicks the buttons and
boxes, types into the open-file dialog, steps through the folder browser's
tree and answers the prompt. The test-only probe (probe.cpp, run in the same
prefix) reads the log pane, the boxes, the prompt and the dialogs' state.
The files on disk are checked against an independent model of the patch.

Usage: e2e.py BUILD_DIR   (the mingw build folder)
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

MAIN_TITLE = "Joyvert - Genesis/Mega Drive Controller Port Swapper"
FILE_DIALOG = "Select ROM file(s) to patch"
FOLDER_DIALOG = "Browse for Folder"  # the browser's own caption; our text is inside it
PROMPT = "Confirm Patch"
READY = "Ready. Select ROM file(s) or a folder to begin."
DONE = "--- Done ---"
STOPPED = "--- Stopped: "  # then the number of files left and " file(s) left ---"
BATCH_CONTROLS = (1002, 1003, 1004, 1005, 1006)  # the two buttons and the three boxes
BIG_BATCH = 1500     # files of the batch the window must stay alive through
HUGE_BATCH = 10000   # files of the batch whose every line the log must keep
HERE = os.path.dirname(os.path.abspath(__file__))
# The drag source needs Debian's python3-xlib, which only Debian's own Python sees.
SYSTEM_PYTHON = "/usr/bin/python3"
ROM_EXTENSIONS = (".bin", ".md", ".gen", ".smd")
SCREEN = (1024, 768)
TRACE = os.environ.get("JOYVERT_E2E_TRACE") == "1"  # print every probe and input step
T0 = time.time()


def trace(*what):
    if TRACE:
        print(f"    {time.time() - T0:7.2f} " + " ".join(str(w) for w in what), flush=True)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_equal(got, want, what):
    if got != want:
        raise Failure(f"{what}:\n  got:  {got!r}\n  want: {want!r}")


# ---------------------------------------------------------------------------
# Test ROM images and a model of what patching does to them

def make_rom(refs=(), checksum=0x1234, size=1024):
    data = bytearray(b"\x4e" * size)
    data[0x100:0x110] = b"SEGA MEGA DRIVE "
    for offset, register in refs:
        data[offset:offset + 4] = bytes([0x00, 0xA1, 0x00, register])
    data[0x18E] = checksum >> 8
    data[0x18F] = checksum & 0xFF
    return bytes(data)


def image_sum(data):
    total = 0
    for i in range(0x200, len(data), 2):
        total += data[i] << 8
        if i + 1 < len(data):
            total += data[i + 1]
    return total & 0xFFFF


def correct_checksum(data):
    data = bytearray(data)
    s = image_sum(data)
    data[0x18E], data[0x18F] = s >> 8, s & 0xFF
    return bytes(data)


PARTNER = {0x03: 0x05, 0x05: 0x03, 0x09: 0x0B, 0x0B: 0x09}
REJECTION = ("File does not look like a Genesis/Mega Drive ROM (too small or missing SEGA header)"
             " - skipped.")


def expected_patch(name, data, swap, fix):
    """(report line, new bytes or None when the file stays as it is)."""
    if data is None or len(data) == 0:
        return f"[ERROR] Could not read: {name}", None
    if len(data) < 514 or b"SEGA" not in data[0x100:0x110]:
        return f"[SKIP] {name} - {REJECTION}", None
    image = bytearray(data)
    old = (image[0x18E] << 8) | image[0x18F]
    valid = image_sum(image) == old
    swaps = 0
    if swap:
        for i in range(len(image) - 3):
            if image[i] == 0 and image[i + 1] == 0xA1 and image[i + 2] == 0 and image[i + 3] in PARTNER:
                image[i + 3] = PARTNER[image[i + 3]]
                swaps += 1
    fixed = False
    new = old
    if fix:
        new = image_sum(image)
        if new != old:
            image[0x18E], image[0x18F] = new >> 8, new & 0xFF
            fixed = True
    if swaps == 0 and not fixed:
        state = "already correct" if valid else "unchanged"
        return f"[NOCHANGE] {name} - nothing to patch (checksum was {state})", None
    suffix = " (fixed)" if fixed else ""
    line = (f"[OK] {name} - ports swapped: {swaps} occurrence(s), checksum {old:04X} -> {new:04X}{suffix}")
    return line, bytes(image)


def totals_line(lines):
    """The line a finished batch logs before its closing line, from its report lines' tags."""
    n = {tag: sum(line.startswith(tag) for line in lines) for tag in ("[OK]", "[NOCHANGE]", "[SKIP]", "[ERROR]")}
    errors = n["[ERROR]"]
    return (f"--- {n['[OK]']:,} patched, {n['[NOCHANGE]']:,} unchanged, {n['[SKIP]']:,} skipped, "
            f"{errors:,} error{'' if errors == 1 else 's'} ---")


def closing(lines):
    """The last two lines of a batch that ran to its end: its totals, then the closing line."""
    return [totals_line(lines), DONE]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def snapshot(root):
    """Every file under root with its bytes: what a refused batch must leave alone."""
    files = {}
    for folder, _, names in os.walk(root):
        for n in names:
            p = os.path.join(folder, n)
            files[os.path.relpath(p, root)] = read_bytes(p)
    return files


def rom_files(root):
    """The files a folder batch hands to the job: regular files with a ROM extension."""
    found = []
    for folder, dirs, names in os.walk(root):
        for n in names:
            p = os.path.join(folder, n)
            base, ext = os.path.splitext(n)
            if os.path.isfile(p) and ext.lower() in ROM_EXTENSIONS and base:
                found.append(p)
    return found


class Expectation:
    """What a batch over some files should log and leave on disk, worked out
    from the files as they are before it starts."""

    def __init__(self, paths, swap, fix, backup):
        self.lines = []
        self.after = {}
        self.backups = {}
        for p in paths:
            data = read_bytes(p) if os.path.isfile(p) else None
            line, new = expected_patch(os.path.basename(p), data, swap, fix)
            self.lines.append(line)
            bak = p + ".bak"
            if new is not None:
                self.after[p] = new
                if backup and not os.path.lexists(bak):
                    self.backups[bak] = data
                elif os.path.lexists(bak):
                    self.backups[bak] = read_bytes(bak)  # an existing backup is kept
            else:
                self.after[p] = data
                if os.path.lexists(bak):
                    self.backups[bak] = read_bytes(bak)
        self.no_backup = [p + ".bak" for p in paths if p + ".bak" not in self.backups]

    def check_disk(self):
        for p, data in self.after.items():
            if data is None:
                continue
            check(read_bytes(p) == data, f"{p}: contents not as expected")
        for bak, data in self.backups.items():
            check(os.path.isfile(bak), f"{bak}: backup missing")
            check(read_bytes(bak) == data, f"{bak}: backup contents not as expected")
        for bak in self.no_backup:
            check(not os.path.lexists(bak), f"{bak}: backup made where none was expected")


# ---------------------------------------------------------------------------
# The display, Wine and the program

class Desktop:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.exe = os.path.join(self.build, "src", "gui", "joyvert.exe")
        self.probe_exe = os.path.join(self.build, "tests", "gui", "joyvert_probe.exe")
        self.work = os.path.join(self.build, "gui-e2e")
        self.prefix = os.path.join(self.work, "wineprefix")
        self.xvfb = None
        self.app = None
        self.display = None
        self.server_started = False

    # -- environment -------------------------------------------------------
    def env(self, display=True):
        env = dict(os.environ)
        env["WINEPREFIX"] = self.prefix
        env["WINEDEBUG"] = "-all"
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d"
        env["DISPLAY"] = self.display if display and self.display else ""
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def wine(self, args, timeout=60, display=True):
        # Output goes through files, not pipes: Wine's own background processes,
        # started by whichever program comes first, inherit the handles and would
        # hold a pipe open long after the program ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            r = subprocess.run(["wine"] + args, env=self.env(display), stdout=out, stderr=err,
                               stdin=subprocess.DEVNULL, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode, out.read(), err.read())

    def stop_server(self):
        # The prefix is this test's own, so its server may be stopped as a whole.
        subprocess.run(["wineserver", "-k"], env=self.env(False), stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env(False), stderr=subprocess.DEVNULL, timeout=60)

    def prepare_prefix(self, drives):
        os.makedirs(self.work, exist_ok=True)
        self.stop_server()  # whatever an interrupted earlier run left behind
        if not os.path.isfile(os.path.join(self.prefix, "system.reg")):
            os.makedirs(self.prefix, exist_ok=True)
            subprocess.run(["wineboot", "-i"], env=self.env(False), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300)
        # Every window of the prefix in one virtual desktop the size of the
        # screen: Wine then manages windows and focus itself, and the probe
        # sees the program's windows.
        for key, name, value in (("HKCU\\Software\\Wine\\Explorer", "Desktop", "Default"),
                                 ("HKCU\\Software\\Wine\\Explorer\\Desktops", "Default",
                                  f"{SCREEN[0]}x{SCREEN[1]}")):
            r = self.wine(["reg", "add", key, "/v", name, "/d", value, "/f"], timeout=120, display=False)
            check(r.returncode == 0, f"reg add {key} failed")
        # Debian's Wine does not look in fonts-wine's folder; the caption buttons
        # of the virtual desktop's windows need its Marlett.
        marlett = "/usr/share/wine/fonts/marlett.ttf"
        fonts = os.path.join(self.prefix, "drive_c", "windows", "Fonts")
        if os.path.isfile(marlett) and os.path.isdir(fonts):
            shutil.copy(marlett, fonts)
        self.stop_server()
        devices = os.path.join(self.prefix, "dosdevices")
        for letter, target in drives.items():
            link = os.path.join(devices, letter + ":")
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(target, link)

    def start_display(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
             "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.time() + 30
        while not number.endswith(b"\n") and time.time() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        check(number.strip().isdigit(), "Xvfb did not report a display")
        self.display = ":" + number.strip().decode()

    def start_app(self, *args):
        # The current folder is where the log hook leaves the text of a closing window.
        self.app = subprocess.Popen(["wine", self.exe] + list(args), env=self.env(), cwd=self.work,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.server_started = True
        return self.wait_window(MAIN_TITLE, 60)

    def app_exit_code(self, timeout=30):
        code = self.app.wait(timeout=timeout)
        self.app = None
        return code

    def close(self):
        if self.app is not None and self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        if self.server_started:
            self.stop_server()
        if self.xvfb is not None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()

    # -- reading, through the probe ------------------------------------------
    def probe(self, *args, timeout=60, ok=True):
        trace("probe", *args)
        r = self.wine([self.probe_exe] + list(args), timeout=timeout)
        if ok and r.returncode != 0:
            raise Failure(f"probe {' '.join(args)}: {r.stderr.decode(errors='replace').strip()}")
        return r.returncode, r.stdout.decode("utf-8")

    def log(self):
        return self.probe("log")[1]

    def checks(self):
        return [int(x) for x in self.probe("checks")[1].split()]

    @staticmethod
    def parse_window(text):
        info = {"children": []}
        for line in text.splitlines():
            key, _, rest = line.partition(" ")
            if key == "child":
                f = rest.split(" ", 11)
                info["children"].append({
                    "id": int(f[0]), "class": f[1], "style": int(f[2]), "exstyle": int(f[3]),
                    "x": int(f[4]), "y": int(f[5]), "w": int(f[6]), "h": int(f[7]),
                    "sx": int(f[8]), "sy": int(f[9]), "visible": f[10] == "1",
                    "text": unescape(f[11]) if len(f) > 11 else ""})
            elif key in ("rect", "client"):
                info[key] = [int(v) for v in rest.split()]
            elif key in ("style", "enabled"):
                info[key] = int(rest)
            else:
                info[key] = unescape(rest)
        return info

    def wait_window(self, title, seconds=20):
        return self.parse_window(self.probe("wait", title, str(seconds), timeout=seconds + 30)[1])

    def window(self, title):
        return self.parse_window(self.probe("dialog", title)[1])

    def window_exists(self, title):
        return self.probe("dialog", title, ok=False)[0] == 0

    def wait_gone(self, title, seconds=20):
        self.probe("gone", title, str(seconds), timeout=seconds + 30)

    def main_window(self):
        return self.parse_window(self.probe("main")[1])

    def controls_enabled(self):
        """The two buttons and three boxes: True for each one enabled."""
        disabled = 0x08000000  # WS_DISABLED
        styles = {c["id"]: c["style"] for c in self.main_window()["children"]}
        return [not styles[i] & disabled for i in BATCH_CONTROLS]

    def drop(self, paths):
        """Drags paths from an X client onto the log pane and drops them there,
        as a file manager does."""
        client = self.main_window()["client"]
        x, y = client[0] + 10 + 565 // 2, client[1] + 155 + 150
        trace("drop", *paths)
        r = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "xdnd_drop.py"), str(x), str(y)] + list(paths),
                           env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        check(r.returncode == 0, f"drop not taken: {r.stdout.decode(errors='replace').strip()}")

    def watch_batch(self, seconds=300):
        """Samples a running batch until its last line (probe watch): a list of
        (answered, milliseconds, [enabled per control], log line count, last line, window title)."""
        samples = []
        for line in self.probe("watch", str(seconds), timeout=seconds + 60)[1].splitlines():
            f = line.split(" ", 5)
            title, _, last = f[5].partition("\t")
            samples.append((f[1] == "1", int(f[2]), [c == "1" for c in f[3]], int(f[4]), unescape(last),
                            unescape(title)))
        return samples

    def start_log_at_close(self):
        """Sets the test hook that saves the log pane's text as the window closes;
        returns the process holding it and the file the text will be in."""
        saved = os.path.join(self.work, "joyvert-log-at-close.txt")
        if os.path.exists(saved):
            os.remove(saved)
        dll = os.path.join(self.build, "tests", "gui", "joyvert_log_at_close.dll")
        out = tempfile.TemporaryFile()
        holder = subprocess.Popen(["wine", self.probe_exe, "hook", "Z:" + dll.replace("/", "\\"), "300"],
                                  env=self.env(), stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        deadline = time.time() + 60
        while True:
            out.seek(0)
            if b"hooked" in out.read():
                return holder, saved
            check(holder.poll() is None, "the log hook could not be set")
            check(time.time() < deadline, "the log hook was not set in time")
            time.sleep(0.1)

    def prompt(self):
        self.wait_window(PROMPT)
        info = {"buttons": {}}
        for line in self.probe("prompt")[1].splitlines():
            key, _, rest = line.partition(" ")
            if key == "button":
                f = rest.split(" ", 4)
                info["buttons"][int(f[0])] = {"x": int(f[1]), "y": int(f[2]), "default": f[3] == "1",
                                              "text": f[4]}
            elif key == "text":
                info["text"] = unescape(rest)
            else:
                info[key] = int(rest)
        return info

    def tree_selection(self):
        """(labels from the root to the selected item, whether it is expanded)."""
        labels, expanded = [], False
        for line in self.probe("tree", FOLDER_DIALOG)[1].splitlines():
            key, _, rest = line.partition(" ")
            if key == "item":
                labels.append(unescape(rest))
            else:
                expanded = rest == "1"
        return labels, expanded

    # -- input, as a user gives it -----------------------------------------
    def xdotool(self, *args):
        trace("xdotool", *args)
        subprocess.run(["xdotool"] + list(args), env=self.env(), check=True, timeout=60)

    def click_at(self, x, y):
        self.xdotool("mousemove", str(x), str(y), "click", "1")

    def click_child(self, info, control_id):
        for c in info["children"]:
            if c["id"] == control_id:
                self.click_at(c["sx"] + c["w"] // 2, c["sy"] + c["h"] // 2)
                return
        raise Failure(f"no control {control_id}")

    def key(self, *keys):
        self.xdotool("key", "--delay", "60", *keys)

    def type_text(self, text):
        self.xdotool("type", "--delay", "40", text)


def unescape(text):
    out = []
    i = 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"r": "\r", "n": "\n", "\\": "\\"}[text[i + 1]])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


# ---------------------------------------------------------------------------
# Steps of a user's session

def wait_until(read, done, what, seconds=5):
    """Polls read() until done(value): input reaches the program a little after
    xdotool returns, so every key or click is followed by a wait for its effect."""
    deadline = time.time() + seconds
    while True:
        value = read()
        if done(value):
            return value
        if time.time() >= deadline:
            raise Failure(f"{what}: still {value!r}")
        time.sleep(0.1)


def click_box(desk, main, box, state):
    desk.click_child(main, box)
    wait_until(desk.checks, lambda v: v == state, f"boxes after clicking {box}")


def log_lines(desk):
    text = desk.log()
    check(text.endswith("\r\n"), f"log text does not end in a line break: {text!r}")
    return text[:-2].split("\r\n")


def wait_batch_end(desk, before, seconds=60):
    """The log once a batch has added its closing line. The window answers while
    the batch runs and the log grows, so only the closing line ends the wait."""
    deadline = time.time() + seconds
    while True:
        code, text = desk.probe("log", ok=False)
        if code != 0:  # busy with the batch for longer than the probe waits
            check(time.time() < deadline, "batch did not finish")
            continue
        check(text.endswith("\r\n"), f"log text does not end in a line break: {text!r}")
        lines = text[:-2].split("\r\n")
        if len(lines) > len(before) and lines[-1] == DONE:
            check_equal(lines[:len(before)], before, "earlier log lines")
            return lines[len(before):]
        check(time.time() < deadline, f"batch did not finish; log: {lines!r}")
        time.sleep(0.2)


def check_no_trace(desk, before_log, tree_before, root):
    """A cancelled dialog or a No: no prompt left, no log line, no file touched."""
    time.sleep(0.5)  # a prompt that should not come would be up by now
    check(not desk.window_exists(PROMPT), "a prompt is showing")
    check_equal(log_lines(desk), before_log, "log after a refused or cancelled batch")
    check(snapshot(root) == tree_before, "files changed after a refused or cancelled batch")


def name_field(desk):
    for c in desk.window(FILE_DIALOG)["children"]:
        if c["class"] == "ComboBoxEx32":
            return c["text"]
    raise Failure("file dialog has no file-name field")


def look_in(desk):
    for c in desk.window(FILE_DIALOG)["children"]:
        if c["id"] == 1137:
            return c["text"]
    raise Failure("file dialog has no Look in box")


def fill_name_field(desk, text):
    """Types into the open-file dialog's name field and waits until every key has arrived."""
    desk.key("End", "shift+Home", "BackSpace")
    wait_until(lambda: name_field(desk), lambda v: v == "", "file-name field after clearing it")
    desk.type_text(text)
    wait_until(lambda: name_field(desk), lambda v: v == text, "file-name field")


def open_file_dialog(desk):
    desk.click_child(desk.main_window(), 1002)
    info = desk.wait_window(FILE_DIALOG)
    check(info["enabled"] == 1, "file dialog disabled")
    check(not desk.main_window()["enabled"], "main window not disabled under its dialog")
    return info


def choose_files(desk, folder, names):
    """In the open-file dialog: one full path, or a folder then several quoted names."""
    open_file_dialog(desk)
    if len(names) == 1:
        fill_name_field(desk, folder + names[0])
        desk.key("Return")
        return
    fill_name_field(desk, folder)
    desk.key("Return")
    want = folder.rstrip("\\").split("\\")[-1]
    deadline = time.time() + 20
    while want not in look_in(desk):
        check(time.time() < deadline, f"dialog did not open {folder}")
        time.sleep(0.2)
    fill_name_field(desk, " ".join(f'"{n}"' for n in names))
    desk.key("Return")


def choose_file_from_list(desk, folder, name):
    """Picks a file by stepping through the dialog's file list with the arrow
    keys: how a name that cannot be typed is chosen."""
    open_file_dialog(desk)
    fill_name_field(desk, folder)
    desk.key("Return")
    want = folder.rstrip("\\").split("\\")[-1]
    deadline = time.time() + 20
    while want not in look_in(desk):
        check(time.time() < deadline, f"dialog did not open {folder}")
        time.sleep(0.2)
    desk.key("shift+Tab", "Home")  # from the name field back to the file list
    # Selecting a file puts its name in the name field; the list has no folders here.
    field = wait_until(lambda: name_field(desk), lambda v: v != folder, "name field after Home")
    for _ in range(30):
        if field == name:
            desk.key("Return")
            return
        desk.key("Down")
        field = wait_until(lambda: name_field(desk), lambda v, was=field: v != was,
                           f"file list stepping; {name} not reached")
    raise Failure(f"{name} not found in the file list")


def browse_to(desk, path):
    """In the folder browser: from the selected Desktop item, down the tree
    along path (a list of label tests), with the arrow keys."""
    info = desk.wait_window(FOLDER_DIALOG)
    check(any(c["text"] == "Select a folder to scan for ROMs (subfolders included)" for c in info["children"]),
          "folder browser does not show its title text")
    check(not desk.main_window()["enabled"], "main window not disabled under the folder browser")
    state = desk.tree_selection()
    check_equal(state[0], ["Desktop"], "first selection in the folder browser")
    for depth, want in enumerate(path, start=2):
        # Right opens a closed item, and on an open one steps to its first child.
        for _ in range(2):
            if len(state[0]) == depth:
                break
            desk.key("Right")
            state = wait_until(desk.tree_selection, lambda v, was=state: v != was,
                               f"opening {state[0][-1]!r} in the folder browser")
        check(len(state[0]) == depth, f"cannot open {state[0]!r} in the folder browser")
        for _ in range(40):
            if len(state[0]) == depth and want(state[0][-1]):
                break
            desk.key("Down")
            state = wait_until(desk.tree_selection, lambda v, was=state: v[0] != was[0],
                               f"stepping down the folder browser at depth {depth}")
        else:
            raise Failure(f"folder browser: no item at depth {depth} matches; at {state[0]!r}")
    return info


def answer(desk, prompt, button):
    b = prompt["buttons"][button]
    desk.click_at(b["x"], b["y"])
    desk.wait_gone(PROMPT)


def check_prompt(prompt, text):
    check_equal(prompt["text"], text, "prompt text")
    check_equal(prompt["owner"], 1, "prompt owned by the main window")
    check_equal(prompt["icon"], 1, "prompt shows its icon")
    check_equal(sorted(prompt["buttons"]), [6, 7], "prompt buttons (Yes, No)")
    check(prompt["buttons"][7]["default"] and not prompt["buttons"][6]["default"], "No is not the default")


def prompt_text(heading, target, swap=True, fix=True, backup=True):
    ops = ""
    if swap:
        ops += "\n  \u2022 Swap controller Port 1 <-> Port 2"
    if fix:
        ops += "\n  \u2022 Fix ROM checksum"
    if backup:
        ops += "\n  \u2022 Create .bak backup of each file"
    return heading + target + "\n\nOperations:" + (ops or "\n  (no operations selected)") + "\n\nProceed?"


def one_file_heading():
    return "You are about to patch:\n  "


def files_heading(n):
    return f"You are about to patch {n} ROM file(s) in:\n  "


FOLDER_HEADING = "You are about to patch all ROM files (recursively) in:\n  "


# ---------------------------------------------------------------------------
# The scenarios

def make_fixtures(work):
    files = os.path.join(work, "files")   # drive S:
    tree = os.path.join(work, "tree")     # drive R:
    for d in (files, tree):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    refs = [(0x300, 0x03), (0x411, 0x09), (0x520, 0x05)]
    write_bytes(os.path.join(files, "one.bin"), make_rom(refs[:2], 0x1234))
    write_bytes(os.path.join(files, "two.md"), make_rom(refs, 0x0000, size=2049))
    write_bytes(os.path.join(files, "three.gen"), correct_checksum(make_rom([(0x600, 0x0B)])))
    my = os.path.join(files, "My Roms")
    write_bytes(os.path.join(my, "Sonic 2 (W).md"), make_rom(refs, 0xBEEF))
    write_bytes(os.path.join(my, "not a rom.bin"), b"\x00" * 600)
    write_bytes(os.path.join(my, "z last.gen"), correct_checksum(make_rom()))
    write_bytes(os.path.join(my, "\u30b2\u30fc\u30e0 \u00e9t\u00e9.bin"), make_rom(refs[:1], 0x0101))

    write_bytes(os.path.join(tree, "top.bin"), make_rom(refs, 0x1111))
    write_bytes(os.path.join(tree, "UPPER.BIN"), make_rom(refs[1:], 0x2222))
    write_bytes(os.path.join(tree, "Mixed.Md"), make_rom(refs[:1]))
    write_bytes(os.path.join(tree, "clean.gen"), correct_checksum(make_rom()))
    write_bytes(os.path.join(tree, "small.gen"), make_rom()[:300])
    write_bytes(os.path.join(tree, "empty.md"), b"")
    write_bytes(os.path.join(tree, "readme.txt"), b"not a rom\n")
    write_bytes(os.path.join(tree, ".bin"), make_rom(refs))
    write_bytes(os.path.join(tree, "kept.bin"), make_rom(refs[:2]))
    write_bytes(os.path.join(tree, "kept.bin.bak"), b"an older backup")
    write_bytes(os.path.join(tree, "roms.bin", "inner.md"), make_rom(refs[2:], 0x0F0F))
    write_bytes(os.path.join(tree, "sub one", "deep", "deeper", "d.bin"), make_rom(refs, 0x7777))
    # Folder links, as emulator front ends make them (Wine shows a host link
    # to a folder as a Windows one): a walk that entered them would meet the
    # files below twice and swap them back.
    os.symlink("sub one", os.path.join(tree, "genesis"))
    os.symlink("..", os.path.join(tree, "sub one", "deep", "up"))
    jp = os.path.join(tree, "sub one", "\u30b2\u30fc\u30e0")
    write_bytes(os.path.join(jp, "\u30bd\u30cb\u30c3\u30af.bin"), make_rom(refs[:2], 0x4444))
    write_bytes(os.path.join(jp, "ok.gen"), correct_checksum(make_rom(refs[:1])))
    write_bytes(os.path.join(jp, "sum only.md"), make_rom((), 0x9999))
    return files, tree


def make_batch_fixtures(work):
    """Drive Q: a folder batch of BIG_BATCH ROMs that each need patching, in
    subfolders. Drive P: what is dropped: loose files, a folder of HUGE_BATCH
    ROMs that need nothing (quick, yet one line each) and a mixed drop."""
    big = os.path.join(work, "big")
    drops = os.path.join(work, "drops")
    for d in (big, drops):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    refs = [(0x300, 0x03), (0x411, 0x09), (0x520, 0x05)]
    for i in range(BIG_BATCH):
        write_bytes(os.path.join(big, f"set{i // 100:02d}", f"game{i:04d}.bin"), make_rom(refs[:1 + i % 3], i))
    clean = correct_checksum(make_rom())
    for i in range(HUGE_BATCH):
        write_bytes(os.path.join(drops, "many", f"part{i // 1000}", f"rom{i:05d}.md"), clean)
    write_bytes(os.path.join(drops, "first.bin"), make_rom(refs[:2], 0x5151))
    write_bytes(os.path.join(drops, "second file.gen"), make_rom(refs[2:], 0x5252))
    write_bytes(os.path.join(drops, "\u30b2\u30fc\u30e0.md"), make_rom(refs, 0x5353))
    write_bytes(os.path.join(drops, "ignored.bin"), make_rom(refs, 0x5454))
    mix = os.path.join(drops, "mix")
    write_bytes(os.path.join(mix, "a.bin"), make_rom(refs[:1], 0x6161))
    write_bytes(os.path.join(mix, "sub", "inner one.md"), make_rom(refs[1:], 0x6262))
    write_bytes(os.path.join(mix, "sub", "inner two.smd"), make_rom(refs[:1], 0x6363))
    write_bytes(os.path.join(mix, "sub", "notes.txt"), b"not a rom\n")
    write_bytes(os.path.join(mix, "b.txt"), make_rom(refs[2:], 0x6464))  # dropped files go whatever their name
    write_bytes(os.path.join(drops, "no roms", "notes.txt"), b"not a rom\n")
    return big, drops


def run_scenarios(desk, files, tree, big, drops):
    passed = []

    def scenario(name):
        def wrap(fn):
            start = time.time()
            fn()
            passed.append(name)
            print(f"  ok   {name} ({time.time() - start:.1f} s)", flush=True)
        return wrap

    @scenario("starts with the ready line, three ticked boxes and the fixed layout")
    def _():
        desk.start_app()
        check_equal(desk.log(), READY + "\r\n", "log at start")
        check_equal(desk.checks(), [1, 1, 1], "boxes at start")
        info = desk.main_window()
        check_equal(info["title"], MAIN_TITLE, "title")
        check_equal(info["class"], "JoyvertWindow", "class")
        visible_clip = 0x10000000 | 0x04000000  # WS_VISIBLE, and WS_CLIPSIBLINGS that the system adds
        check_equal(info["style"] & ~visible_clip, 0x00CA0000, "window style (no sizing border, no maximise box)")
        check_equal(info["rect"][2:], [605, 500], "window size")
        want = [
            (1002, "Button", 0x50000000, 10, 55, 180, 30, "Select ROM File(s)..."),
            (1003, "Button", 0x50000000, 200, 55, 180, 30, "Scan Folder (batch)..."),
            (1004, "Button", 0x50000003, 10, 95, 250, 22, "Swap controller Port 1 <-> 2"),
            (1005, "Button", 0x50000003, 270, 95, 180, 22, "Fix ROM checksum"),
            (1006, "Button", 0x50000003, 10, 122, 250, 22, "Create .bak backup"),
            (1001, "Edit", 0x50A00844, 10, 155, 565, 300, READY + "\r\n"),
        ]
        got = []
        for c in info["children"]:
            style = c["style"]
            if c["class"] == "Edit":
                style |= 0x00800000  # the edit control draws its WS_BORDER itself and drops the bit
            got.append((c["id"], c["class"], style, c["x"], c["y"], c["w"], c["h"], c["text"]))
        check_equal(got, want, "controls")

    @scenario("clicking the boxes toggles them and logs nothing")
    def _():
        main = desk.main_window()
        for box, state in ((1004, [0, 1, 1]), (1005, [0, 0, 1]), (1006, [0, 0, 0]),
                           (1004, [1, 0, 0]), (1005, [1, 1, 0]), (1006, [1, 1, 1])):
            click_box(desk, main, box, state)
        check_equal(desk.log(), READY + "\r\n", "log after clicking the boxes")

    @scenario("file dialog cancelled: no prompt, nothing logged")
    def _():
        before, disk = log_lines(desk), snapshot(files)
        info = open_file_dialog(desk)
        check_equal(info["title"], FILE_DIALOG, "file dialog title")
        filter_box = [c for c in info["children"] if c["id"] == 1136]
        check(filter_box and filter_box[0]["text"] == "Genesis/Mega Drive ROMs (*.bin;*.md;*.gen;*.smd)",
              "first filter not in force")
        check_equal(name_field(desk), "", "file-name field at open")
        desk.key("Escape")
        desk.wait_gone(FILE_DIALOG)
        check_no_trace(desk, before, disk, files)

    @scenario("one file, answered No with Enter: nothing logged, file untouched")
    def _():
        before, disk = log_lines(desk), snapshot(files)
        choose_files(desk, "S:\\", ["one.bin"])
        check_prompt(desk.prompt(), prompt_text(one_file_heading(), "one.bin"))
        desk.key("Return")  # No is the default button
        desk.wait_gone(PROMPT)
        check_no_trace(desk, before, disk, files)

    @scenario("one file, answered Yes: patched, backed up, its line, the totals and the closing line")
    def _():
        before = log_lines(desk)
        path = os.path.join(files, "one.bin")
        expect = Expectation([path], True, True, True)
        choose_files(desk, "S:\\", ["one.bin"])
        p = desk.prompt()
        check_prompt(p, prompt_text(one_file_heading(), "one.bin"))
        answer(desk, p, 6)
        added = wait_batch_end(desk, before)
        check_equal(added, ["--- Patching 1 file ---"] + expect.lines + closing(expect.lines), "log of a one-file batch")
        check(added[1].startswith("[OK] one.bin - ports swapped: 2 occurrence(s)"), "one.bin not patched")
        expect.check_disk()

    @scenario("three files at a drive root, answered No: nothing logged")
    def _():
        before, disk = log_lines(desk), snapshot(files)
        choose_files(desk, "S:\\", ["two.md", "one.bin", "three.gen"])
        p = desk.prompt()
        check_prompt(p, prompt_text(files_heading(3), "S:\\"))
        answer(desk, p, 7)
        check_no_trace(desk, before, disk, files)

    @scenario("three files at a drive root, answered Yes: in dialog order, joined without a doubled separator")
    def _():
        before = log_lines(desk)
        names = ["two.md", "one.bin", "three.gen"]
        expect = Expectation([os.path.join(files, n) for n in names], True, True, True)
        choose_files(desk, "S:\\", names)
        p = desk.prompt()
        check_prompt(p, prompt_text(files_heading(3), "S:\\"))
        answer(desk, p, 6)
        added = wait_batch_end(desk, before)
        check_equal(added, ["--- Patching 3 file(s) ---"] + expect.lines + closing(expect.lines), "log of a three-file batch")
        # one.bin was patched a moment ago: now only its references are swapped back.
        check(added[2].startswith("[OK] one.bin - ports swapped: 2 occurrence(s)"), "one.bin line")
        check(added[3].startswith("[OK] three.gen - ports swapped: 1 occurrence(s)"), "three.gen line")
        expect.check_disk()

    @scenario("three files in a folder with spaces, one not a ROM: the batch goes on")
    def _():
        before = log_lines(desk)
        names = ["Sonic 2 (W).md", "not a rom.bin", "z last.gen"]
        folder = os.path.join(files, "My Roms")
        expect = Expectation([os.path.join(folder, n) for n in names], True, True, True)
        choose_files(desk, "S:\\My Roms\\", names)
        p = desk.prompt()
        check_prompt(p, prompt_text(files_heading(3), "S:\\My Roms"))
        answer(desk, p, 6)
        added = wait_batch_end(desk, before)
        check_equal(added, ["--- Patching 3 file(s) ---"] + expect.lines + closing(expect.lines), "log of a mixed batch")
        check(added[2].startswith("[SKIP] not a rom.bin - "), "the non-ROM is not skipped")
        check(added[3].startswith("[NOCHANGE] z last.gen"), "z last.gen line")
        expect.check_disk()

    @scenario("window after a batch, as a screenshot")
    def _():
        rect = desk.main_window()["rect"]
        shot = os.path.join(desk.work, "joyvert-window.png")
        subprocess.run(["import", "-window", "root", "-crop", f"{rect[2]}x{rect[3]}+{rect[0]}+{rect[1]}",
                        "+repage", shot], env=desk.env(), check=True, timeout=60)
        check(os.path.getsize(shot) > 0, "empty screenshot")

    @scenario("one file with a non-Latin name, picked from the list: named unchanged")
    def _():
        before = log_lines(desk)
        name = "\u30b2\u30fc\u30e0 \u00e9t\u00e9.bin"
        expect = Expectation([os.path.join(files, "My Roms", name)], True, True, True)
        choose_file_from_list(desk, "S:\\My Roms\\", name)
        p = desk.prompt()
        check_prompt(p, prompt_text(one_file_heading(), name))
        answer(desk, p, 6)
        added = wait_batch_end(desk, before)
        check_equal(added, ["--- Patching 1 file ---"] + expect.lines + closing(expect.lines), "log of a non-Latin file")
        check(added[1].startswith("[OK] " + name), "non-Latin name not shown unchanged")
        expect.check_disk()

    drive_item = lambda letter: (lambda label: label.endswith(f"({letter}:)"))
    exact = lambda text: (lambda label: label == text)
    my_computer = exact("My Computer")

    @scenario("folder browser cancelled: no prompt, nothing logged")
    def _():
        before, disk = log_lines(desk), snapshot(tree)
        desk.click_child(desk.main_window(), 1003)
        info = browse_to(desk, [my_computer, drive_item("R")])
        desk.click_child(info, 2)  # Cancel
        desk.wait_gone(FOLDER_DIALOG)
        check_no_trace(desk, before, disk, tree)

    @scenario("folder batch answered No: nothing logged, no file touched")
    def _():
        before, disk = log_lines(desk), snapshot(tree)
        desk.click_child(desk.main_window(), 1003)
        info = browse_to(desk, [my_computer, drive_item("R")])
        desk.click_child(info, 1)  # OK
        p = desk.prompt()
        check_prompt(p, prompt_text(FOLDER_HEADING, "R:\\"))
        answer(desk, p, 7)
        check_no_trace(desk, before, disk, tree)

    @scenario("boxes unticked before a folder batch: the prompt and the files follow them")
    def _():
        main = desk.main_window()
        click_box(desk, main, 1004, [0, 1, 1])
        click_box(desk, main, 1006, [0, 1, 0])
        before = log_lines(desk)
        folder = os.path.join(tree, "sub one", "\u30b2\u30fc\u30e0")
        expect = Expectation(rom_files(folder), False, True, False)
        desk.click_child(main, 1003)
        info = browse_to(desk, [my_computer, drive_item("R"), exact("sub one"), exact("\u30b2\u30fc\u30e0")])
        desk.click_child(info, 1)
        p = desk.prompt()
        target = "R:\\sub one\\\u30b2\u30fc\u30e0"
        check_prompt(p, prompt_text(FOLDER_HEADING, target, swap=False, fix=True, backup=False))
        answer(desk, p, 6)
        added = wait_batch_end(desk, before)
        check_equal(added[0], f"--- Scanning folder: {target} ---", "opening line")
        check_equal(added[-2:], closing(expect.lines), "totals and closing line")
        check_equal(sorted(added[1:-2]), sorted(expect.lines), "report lines of the checksum-only batch")
        check(any(l.startswith("[OK] sum only.md - ports swapped: 0 occurrence(s), checksum 9999 -> ")
                  for l in added), "checksum-only fix not reported")
        # With the swap box on, ok.gen's reference would have been swapped.
        check("[NOCHANGE] ok.gen - nothing to patch (checksum was already correct)" in added, "swap box ignored")
        expect.check_disk()
        click_box(desk, main, 1004, [1, 1, 0])
        click_box(desk, main, 1006, [1, 1, 1])

    @scenario("folder batch on a drive root with subfolders, answered Yes")
    def _():
        before = log_lines(desk)
        paths = rom_files(tree)
        expect = Expectation(paths, True, True, True)
        untouched = {p: read_bytes(p) for p in (os.path.join(tree, "readme.txt"), os.path.join(tree, ".bin"))}
        desk.click_child(desk.main_window(), 1003)
        info = browse_to(desk, [my_computer, drive_item("R")])
        desk.click_child(info, 1)
        p = desk.prompt()
        check_prompt(p, prompt_text(FOLDER_HEADING, "R:\\"))
        answer(desk, p, 6)
        added = wait_batch_end(desk, before)
        check_equal(added[0], "--- Scanning folder: R:\\ ---", "opening line")
        check_equal(added[-2:], closing(expect.lines), "totals and closing line")
        check_equal(sorted(added[1:-2]), sorted(expect.lines), "report lines of the folder batch")
        for want in ("[ERROR] Could not read: empty.md", f"[SKIP] small.gen - {REJECTION}",
                     "[NOCHANGE] clean.gen - nothing to patch (checksum was already correct)"):
            check(want in added, f"missing line {want!r}")
        check(any(l.startswith("[OK] d.bin - ports swapped: 3 occurrence(s)") for l in added), "deep file")
        check(any(l.startswith("[OK] inner.md - ") for l in added), "file inside a folder named roms.bin")
        # Pre-order: a folder's files come together, right where the folder is met.
        deep = [i for i, l in enumerate(added) if "\u30bd\u30cb\u30c3\u30af.bin" in l or " ok.gen" in l
                or "sum only.md" in l]
        check(deep == list(range(deep[0], deep[0] + 3)), "a subfolder's files are not together")
        check_equal(read_bytes(os.path.join(tree, "kept.bin.bak")), b"an older backup", "existing backup")
        for p_, data in untouched.items():
            check_equal(read_bytes(p_), data, f"{p_} must be passed over")
        expect.check_disk()

    @scenario(f"a {BIG_BATCH}-file folder batch: the window answers throughout, lines come as files finish, "
              "the title counts the files, "
              "the controls are off until the closing line, drops and dialogs wait")
    def _():
        before = log_lines(desk)
        paths = rom_files(big)
        expect = Expectation(paths, True, True, True)
        ignored = os.path.join(drops, "ignored.bin")
        ignored_bytes = read_bytes(ignored)
        desk.click_child(desk.main_window(), 1003)
        info = browse_to(desk, [my_computer, drive_item("Q")])
        desk.click_child(info, 1)
        p = desk.prompt()
        check_prompt(p, prompt_text(FOLDER_HEADING, "Q:\\"))
        start = time.time()
        answer(desk, p, 6)
        watched = {}
        watcher = threading.Thread(target=lambda: watched.update(samples=desk.watch_batch()))
        watcher.start()
        try:
            # While it runs: a drop and the (disabled) file button bring up nothing.
            desk.drop([ignored])
            desk.click_child(desk.main_window(), 1002)
            time.sleep(1)
            check(not desk.window_exists(PROMPT), "a drop during a batch brought up the prompt")
            check(not desk.window_exists(FILE_DIALOG), "the file dialog opened during a batch")
            check(watcher.is_alive(), "the batch ended before the drop and the click could be tried")
        finally:
            watcher.join()
        took = time.time() - start
        samples = watched["samples"]
        added = wait_batch_end(desk, before)
        check_equal(added[0], "--- Scanning folder: Q:\\ ---", "opening line")
        check_equal(added[-2:], closing(expect.lines), "totals and closing line")
        check_equal(sorted(added[1:-2]), sorted(expect.lines), "report lines of the big batch")
        check_equal(len(added), BIG_BATCH + 3, "lines of the big batch")
        slowest = max(ms for _, ms, _, _, _, _ in samples)
        check(all(answered for answered, _, _, _, _, _ in samples), "the window did not answer within a second")
        running = [smp for smp in samples if smp[4] != DONE]
        check(all(not any(enabled) for _, _, enabled, _, _, _ in running),
              "a button or box was enabled during the batch")
        # The title tells how far the batch is: files done, then of how many once they are counted.
        titles = [title for _, _, _, _, _, title in running]
        for title in titles:
            check(re.fullmatch(r"Joyvert - [\d,]+ (of 1,500 )?files", title), f"title during the batch: {title!r}")
        check(any(title.endswith(" of 1,500 files") for title in titles), f"no title with the total: {titles[-5:]!r}")
        check_equal(desk.main_window()["title"], MAIN_TITLE, "title after the batch")
        first, last = len(before) + 1, len(before) + BIG_BATCH + 3  # opening line alone; every line
        partial = sorted({count for _, _, _, count, _, _ in running if first < count < last})
        check(len(partial) >= 3, f"report lines did not come as files finished: counts {partial}")
        check(samples[-1][4] == DONE and samples[-1][3] == last, "watch did not end on the closing line")
        check_equal(desk.controls_enabled(), [True] * 5, "buttons and boxes after the batch")
        check(not desk.window_exists(PROMPT), "a dropped file was taken up after the batch")
        check_equal(read_bytes(ignored), ignored_bytes, "file dropped during the batch")
        expect.check_disk()
        times = sorted(ms for _, ms, _, _, _, _ in samples)
        print(f"       {BIG_BATCH} files in {took:.1f} s; {len(samples)} samples, answers in {times[len(times) // 2]} ms "
              f"(median), {times[len(times) * 95 // 100]} ms (95th percentile), {slowest} ms (slowest); "
              f"{len(partial)} partial logs seen", flush=True)

    def drop_one_file(dropped, path, what):
        """Drops the paths dropped, which come to the one file path: the one-file
        prompt, Yes, its lines."""
        before = log_lines(desk)
        expect = Expectation([path], True, True, True)
        desk.drop(dropped)
        p = desk.prompt()
        check_prompt(p, prompt_text(one_file_heading(), os.path.basename(path)))
        answer(desk, p, 6)
        added = wait_batch_end(desk, before)
        check_equal(added, ["--- Patching 1 file ---"] + expect.lines + closing(expect.lines), what)
        expect.check_disk()

    @scenario("one file dropped: the one-file prompt and lines")
    def _():
        path = os.path.join(drops, "\u30b2\u30fc\u30e0.md")
        drop_one_file([path], path, "log of a dropped file")

    @scenario("two files dropped, answered No, then Yes: the file-list prompt and lines, in the order dropped")
    def _():
        paths = [os.path.join(drops, "second file.gen"), os.path.join(drops, "first.bin")]
        before, disk = log_lines(desk), snapshot(drops)
        desk.drop(paths)
        p = desk.prompt()
        check_prompt(p, prompt_text(files_heading(2), "P:\\"))
        answer(desk, p, 7)
        check_no_trace(desk, before, disk, drops)
        expect = Expectation(paths, True, True, True)
        desk.drop(paths)
        p = desk.prompt()
        check_prompt(p, prompt_text(files_heading(2), "P:\\"))
        answer(desk, p, 6)
        added = wait_batch_end(desk, before)
        check_equal(added, ["--- Patching 2 file(s) ---"] + expect.lines + closing(expect.lines), "log of two dropped files")
        expect.check_disk()

    @scenario(f"a folder of {HUGE_BATCH} files dropped: the folder batch, every line kept in the log")
    def _():
        before = log_lines(desk)
        folder = os.path.join(drops, "many")
        expect = Expectation(rom_files(folder), True, True, True)
        desk.drop([folder])
        p = desk.prompt()
        check_prompt(p, prompt_text(FOLDER_HEADING, "P:\\many"))
        start = time.time()
        answer(desk, p, 6)
        added = wait_batch_end(desk, before, seconds=900)
        check_equal(added[0], "--- Scanning folder: P:\\many ---", "opening line")
        check_equal(len(added), HUGE_BATCH + 3, "lines of the huge batch")
        check_equal(added[-2:], closing(expect.lines), "totals and closing line of the huge batch")
        check_equal(sorted(added[1:-2]), sorted(expect.lines), "report lines of the huge batch")
        expect.check_disk()
        print(f"       {HUGE_BATCH} files in {time.time() - start:.1f} s, log {len(desk.log())} characters",
              flush=True)

    @scenario("a folder and files dropped together: each file and each folder's ROMs in order, one prompt")
    def _():
        before = log_lines(desk)
        mix = os.path.join(drops, "mix")
        dropped = [os.path.join(mix, "b.txt"), os.path.join(mix, "sub"), os.path.join(mix, "a.bin")]
        inner = [os.path.join(mix, "sub", n) for n in ("inner one.md", "inner two.smd")]
        expect = Expectation([dropped[0]] + inner + [dropped[2]], True, True, True)
        desk.drop(dropped)
        p = desk.prompt()
        check_prompt(p, prompt_text(files_heading(4), "P:\\mix"))
        answer(desk, p, 6)
        added = wait_batch_end(desk, before)
        check_equal(added[0], "--- Patching 4 file(s) ---", "opening line of a mixed drop")
        check_equal(added[1], expect.lines[0], "the first dropped file first")
        check_equal(sorted(added[2:4]), sorted(expect.lines[1:3]), "the dropped folder's ROMs in its place")
        check_equal(added[4:], [expect.lines[3]] + closing(expect.lines), "the last dropped file last")
        expect.check_disk()

    @scenario("a folder without ROMs and one file dropped together: the one-file prompt and lines")
    def _():
        path = os.path.join(drops, "first.bin")
        drop_one_file([os.path.join(drops, "no roms"), path], path, "log of a drop that makes one file")

    @scenario("closing with Alt+F4 ends the program with exit code 0")
    def _():
        main = desk.main_window()
        desk.click_at(main["client"][0] + 300, main["client"][1] + 20)  # the empty band: activates the window
        desk.key("alt+F4")
        check_equal(desk.app_exit_code(), 0, "exit code")

    @scenario("a restart forgets the boxes: all ticked again, only the ready line; arguments are ignored")
    def _():
        desk.start_app()
        main = desk.main_window()
        click_box(desk, main, 1005, [1, 0, 1])
        desk.click_at(main["client"][0] + 300, main["client"][1] + 20)
        desk.key("alt+F4")
        check_equal(desk.app_exit_code(), 0, "exit code")
        desk.start_app("--no-backup", "S:\\one.bin")
        check_equal(desk.checks(), [1, 1, 1], "boxes after a restart")
        check_equal(desk.log(), READY + "\r\n", "log after a restart")
        desk.click_at(main["client"][0] + 300, main["client"][1] + 20)
        desk.key("alt+F4")
        check_equal(desk.app_exit_code(), 0, "exit code")

    @scenario("closing during a batch: stops after the file in hand, every file old or fully patched, "
              "the stop line last, exit code 0")
    def _():
        desk.start_app()
        paths = rom_files(big)
        old = {p_: read_bytes(p_) for p_ in paths}
        old_backups = {p_: read_bytes(p_ + ".bak") for p_ in paths}
        expect = Expectation(paths, True, True, True)
        lines_of = dict(zip(expect.lines, paths))
        holder, saved = desk.start_log_at_close()
        try:
            main = desk.main_window()
            desk.click_child(main, 1003)
            info = browse_to(desk, [my_computer, drive_item("Q")])
            desk.click_child(info, 1)
            answer(desk, desk.prompt(), 6)
            wait_until(lambda: len(log_lines(desk)), lambda n: n >= 52, "report lines before closing", 60)
            desk.click_at(main["client"][0] + 300, main["client"][1] + 20)  # the empty band: activates the window
            desk.key("alt+F4")
            check_equal(desk.app_exit_code(timeout=60), 0, "exit code")
            holder.wait(timeout=60)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
        check(os.path.isfile(saved), "the log of the closed window was not saved")
        with open(saved, "rb") as f:
            log = f.read().decode("utf-8")
        check(log.endswith("\r\n"), "saved log does not end in a line break")
        lines = log[:-2].split("\r\n")
        check_equal(lines[:2], [READY, "--- Scanning folder: Q:\\ ---"], "first lines of the stopped batch")
        reported = lines[2:-1]
        left = len(paths) - len(reported)
        check(0 < left < len(paths) - 50, f"{len(reported)} files reported: the batch did not stop early")
        check_equal(lines[-1], f"{STOPPED}{left} file(s) left ---", "stop line")
        done = set()
        for line in reported:
            check(line in lines_of, f"unexpected report line {line!r}")
            done.add(lines_of[line])
        for p_ in paths:
            want = expect.after[p_] if p_ in done else old[p_]
            check(read_bytes(p_) == want, f"{p_}: neither as it was nor fully patched as reported")
            check(read_bytes(p_ + ".bak") == old_backups[p_], f"{p_}.bak: an existing backup changed")
        names = {n for _, _, ns in os.walk(big) for n in ns}
        leftovers = sorted(n for n in names if not n.endswith((".bin", ".bin.bak")))
        check_equal(leftovers, [], "files left in the batch's folders")
        print(f"       stopped with {left} of {len(paths)} files left", flush=True)

    return passed


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    for tool in ("wine", "wineserver", "Xvfb", "xdotool", "import"):
        if shutil.which(tool) is None:
            print(f"e2e: {tool} is missing (bash scripts/setup installs it)", file=sys.stderr)
            return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # a timeout still cleans up
    desk = Desktop(sys.argv[1])
    for exe in (desk.exe, desk.probe_exe):
        if not os.path.isfile(exe):
            print(f"e2e: {exe} is missing; build the mingw preset first", file=sys.stderr)
            return 1
    start = time.time()
    passed = []
    failed = 0
    try:
        os.makedirs(desk.work, exist_ok=True)
        files, tree = make_fixtures(desk.work)
        big, drops = make_batch_fixtures(desk.work)
        desk.prepare_prefix({"r": tree, "s": files, "q": big, "p": drops})
        desk.start_display()
        print(f"GUI end-to-end tests on display {desk.display}", flush=True)
        passed = run_scenarios(desk, files, tree, big, drops)
    except Exception as e:  # noqa: BLE001 - report any failure with the scene it happened in
        failed = 1
        print(f"  FAIL {e}" if isinstance(e, Failure) else traceback.format_exc(), flush=True)
        if desk.display:
            shot = os.path.join(desk.work, "failure.png")
            subprocess.run(["import", "-window", "root", shot], env=desk.env(), timeout=60,
                           stderr=subprocess.DEVNULL)
            print(f"  screen at the failure: {shot}")
    finally:
        desk.close()
    print(f"GUI end-to-end tests took {time.time() - start:.0f} s")
    print(f"{len(passed)} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
