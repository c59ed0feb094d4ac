"""The release artefacts as a user gets them: the Debian package installed with
dpkg into a throwaway root, and the Windows zip unpacked and run under Wine.

Usage: test_release.py DIST VERSION WINEPREFIX
DIST holds the artefacts of `bash scripts/release`; WINEPREFIX is a prefix
inside the build folder that this test may start and stop.
"""

import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from test_cli import make_rom, swapped_refs  # noqa: E402

DIST, VERSION, PREFIX = (os.path.abspath(a) if i != 1 else a for i, a in enumerate(sys.argv[1:4]))
del sys.argv[1:4]

DEB = os.path.join(DIST, "joyvert-cli_%s_amd64.deb" % VERSION)
ZIP = os.path.join(DIST, "joyvert-%s-win64.zip" % VERSION)
ZIP_FOLDER = "joyvert-%s-win64" % VERSION
WINDOW_TITLE = "Joyvert - Genesis/Mega Drive Controller Port Swapper"
OPTIONS = ["--help", "--no-swap", "--no-checksum", "--no-backup", "--dry-run", "--json", "--quiet", "--version"]
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "gdi32.dll", "comdlg32.dll", "ole32.dll",
               "shell32.dll", "advapi32.dll"}
REFS = [(0x200, 0x03), (0x300, 0x09)]

# (files to make, arguments): run alike by the package's program and the zip's,
# which must give the same exit status and the same report lines.
SAME_ON_BOTH = [
    ({"Ромы/ゲーム.bin": make_rom(REFS), "Ромы/Παιχνίδι.md": make_rom()}, ["Ромы"]),
    ({"Ру.gen": make_rom(REFS)}, ["--dry-run", "Ру.gen"]),
    ({"empty.bin": b""}, ["empty.bin"]),
    ({"g.bin": make_rom(REFS)}, ["g.bin", "нет.bin"]),
    ({"g.bin": make_rom(REFS)}, ["--bogus", "g.bin"]),
]


def run_to_files(command, **kwargs):
    """Output through files: a Wine server started by the command inherits its
    handles and would hold pipes open after the command ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL, timeout=300, **kwargs)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(command, r.returncode, out.read(), err.read())


def put_files(root, files):
    for relpath, data in files.items():
        path = os.path.join(root, relpath)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def version_resource(exe):
    """The file version numbers and the ProductVersion text of a PE file's version resource."""
    with open(exe, "rb") as f:
        data = f.read()
    fixed = data.find(struct.pack("<I", 0xFEEF04BD))
    if fixed < 0:
        return None, None
    ms, ls = struct.unpack("<II", data[fixed + 8:fixed + 16])
    numbers = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    key = "ProductVersion\0".encode("utf-16-le")
    at = data.find(key, fixed)
    if at < 0:
        return numbers, None
    at += len(key)
    while data[at:at + 2] == b"\0\0":
        at += 2
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return numbers, data[at:end].decode("utf-16-le")


INSTALL = {}


def setUpModule():
    """The package installed once with dpkg into a throwaway root, as into a new system."""
    root = tempfile.mkdtemp(prefix="joyvert-deb-")
    admin = os.path.join(root, "var", "lib", "dpkg")
    for sub in ("info", "updates"):
        os.makedirs(os.path.join(admin, sub))
    open(os.path.join(admin, "status"), "w").close()
    # The throwaway root holds no libraries; the declared dependencies are
    # checked against this machine instead, whose libraries the program uses.
    # --path-include undoes any path-exclude of a minimal system's dpkg configuration.
    result = subprocess.run(["dpkg", "--root=" + root, "--force-depends", "--path-include=*", "-i", DEB],
                            capture_output=True, text=True, timeout=120)
    INSTALL.update(root=root, result=result, cli=os.path.join(root, "usr", "bin", "joyvert-cli"))


def tearDownModule():
    shutil.rmtree(INSTALL["root"], True)


class Installed(unittest.TestCase):
    """joyvert-cli installed from the .deb with dpkg into a throwaway root."""

    def setUp(self):
        self.root, self.cli, self.install = INSTALL["root"], INSTALL["cli"], INSTALL["result"]

    def test_dpkg_installs_the_package(self):
        self.assertEqual(self.install.returncode, 0, self.install.stderr)
        status = subprocess.run(["dpkg", "--root=" + self.root, "-s", "joyvert-cli"],
                                capture_output=True, text=True).stdout
        self.assertIn("Status: install ok installed", status)
        self.assertIn("Version: " + VERSION, status)

    def test_declared_dependencies_are_met_here(self):
        depends = subprocess.run(["dpkg-deb", "-f", DEB, "Depends"], capture_output=True, text=True).stdout
        declared = [d.strip() for d in depends.split(",") if d.strip()]
        self.assertTrue({"libc6", "libstdc++6"} <= {d.split()[0] for d in declared}, depends)
        for dep in declared:
            with self.subTest(dep=dep):
                m = re.fullmatch(r"(\S+)(?: \((\S+) (\S+)\))?", dep)
                self.assertIsNotNone(m, dep)
                name, relation, wanted = m.groups()
                have = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name],
                                      capture_output=True, text=True).stdout
                self.assertTrue(have, name + " is not installed here")
                if relation:
                    self.assertEqual(subprocess.run(["dpkg", "--compare-versions", have, relation, wanted]).returncode,
                                     0, "%s %s does not satisfy %s" % (name, have, dep))

    def test_the_package_recommends_bash_completion(self):
        # Its completion file does nothing without it.
        recommends = subprocess.run(["dpkg-deb", "-f", DEB, "Recommends"], capture_output=True, text=True).stdout
        self.assertIn("bash-completion", [r.strip().split()[0] for r in recommends.split(",") if r.strip()])

    def test_version_and_copyright(self):
        result = subprocess.run([self.cli, "--version"], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout.strip()), (0, VERSION))
        with open(os.path.join(self.root, "usr/share/doc/joyvert-cli/copyright")) as f:
            copyright_text = f.read()
        self.assertIn("Copyright: 2026 The Joyvert developers", copyright_text)
        self.assertIn("License: Expat", copyright_text)
        self.assertIn(" Permission is hereby granted, free of charge", copyright_text)

    def test_man_shows_the_page_with_every_option(self):
        page = os.path.join(self.root, "usr/share/man/man1/joyvert-cli.1.gz")
        with gzip.open(page, "rt") as f:
            self.assertIn(".TH JOYVERT-CLI 1", f.read().replace('"', ""))
        shown = subprocess.run(["man", "-l", page], capture_output=True, text=True,
                               env=dict(os.environ, MANPAGER="cat", MANWIDTH="100", LC_ALL="C.UTF-8"))
        self.assertEqual(shown.returncode, 0, shown.stderr)
        text = re.sub(r".\x08", "", shown.stdout)
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "REPORT LINES", "BACKUPS", "RESTORING",
                        "EXIT STATUS", "FILES", "EXAMPLES"):
            self.assertRegex(text, r"(?m)^%s$" % heading)
        self.assertIn("joyvert-cli - ", text)
        help_text = subprocess.run([self.cli, "--help"], capture_output=True, text=True).stdout
        in_help = {name for group in re.findall(r"(?m)^  (-[-\w,]+)", help_text) for name in group.split(",")}
        self.assertTrue(set(OPTIONS) <= in_help)
        for option in sorted(in_help):
            self.assertIn(option, text)
        for tag in ("[OK]", "[NOCHANGE]", "[SKIP]", "[ERROR]", "[RESTORED]"):
            self.assertIn(tag, text[text.find("REPORT LINES"):])

    def complete(self, *words):
        """What the installed completion offers for the words typed so far (the last one being completed)."""
        script = os.path.join(self.root, "usr/share/bash-completion/completions/joyvert-cli")
        quoted = " ".join("'%s'" % w for w in words)
        shell = ('source "$1"; COMP_WORDS=(joyvert-cli %s); COMP_CWORD=%d; '
                 'COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}; '
                 '_joyvert_cli joyvert-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; '
                 'printf "%%s\\n" "${COMPREPLY[@]}"') % (quoted, len(words))
        with tempfile.TemporaryDirectory() as cwd:
            put_files(cwd, {"roms/game.bin": b"", "readme.txt": b""})
            result = subprocess.run(["bash", "--norc", "-c", shell, "bash", script], cwd=cwd,
                                    capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return sorted(line for line in result.stdout.splitlines() if line)

    def test_completion_offers_the_options_and_then_files(self):
        help_text = subprocess.run([self.cli, "--help"], capture_output=True, text=True).stdout
        in_help = set(re.findall(r"(?m)^  (-[-\w,]+)", help_text))
        every_option = sorted({name for group in in_help for name in group.split(",")})
        self.assertTrue(set(OPTIONS) <= set(every_option))
        # (words typed, what must be offered)
        cases = [
            (["-"], every_option),
            (["--no-"], ["--no-backup", "--no-checksum", "--no-swap"]),
            (["--dry-run", "--j"], ["--json"]),
            (["r"], ["readme.txt", "roms"]),
            (["--", "-"], []),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), offered)

    def test_the_installed_program_patches_a_file(self):
        with tempfile.TemporaryDirectory() as cwd:
            put_files(cwd, {"Игра.bin": make_rom(REFS)})
            result = subprocess.run([self.cli, "Игра.bin"], cwd=cwd, capture_output=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.decode().startswith("[OK] Игра.bin - ports swapped: 2 occurrence(s)"))
            with open(os.path.join(cwd, "Игра.bin"), "rb") as f:
                self.assertEqual(f.read(), make_rom(swapped_refs(REFS)))
            with open(os.path.join(cwd, "Игра.bin.bak"), "rb") as f:
                self.assertEqual(f.read(), make_rom(REFS))


class Unpacked(unittest.TestCase):
    """The Windows zip unpacked into a folder, its programs run from there under Wine."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="joyvert-zip-")
        with zipfile.ZipFile(ZIP) as z:
            cls.names = sorted(z.namelist())
            z.extractall(cls.root)
        cls.folder = os.path.join(cls.root, ZIP_FOLDER)
        cls.env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", DISPLAY="")
        cls.env.pop("WAYLAND_DISPLAY", None)
        if not os.path.isfile(os.path.join(PREFIX, "system.reg")):
            os.makedirs(PREFIX, exist_ok=True)
            run_to_files(["wineboot", "-i"], env=cls.env)

    @classmethod
    def tearDownClass(cls):
        # The prefix is this test's own, so its server may be stopped as a whole.
        subprocess.run(["wineserver", "-k"], env=cls.env, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(cls.root, True)

    def test_the_zip_holds_both_programs_the_guide_and_the_licence(self):
        self.assertEqual(self.names, sorted(ZIP_FOLDER + "/" + n for n in
                                            ("joyvert.exe", "joyvert-cli.exe", "README.txt", "LICENSE")))
        with open(os.path.join(self.folder, "LICENSE")) as f:
            self.assertIn("Copyright (c) 2026 The Joyvert developers", f.read())
        # The guide for Windows users, not the developers' README: what the
        # lines mean, that a second batch swaps back, and how to undo.
        with open(os.path.join(self.folder, "README.txt"), encoding="utf-8") as f:
            guide = " ".join(f.read().split())
        for text in ("[OK]", "[NOCHANGE]", "[SKIP]", "[ERROR]", "--- Done ---",
                     "A second batch over the same files swaps their ports back", ".bak", "joyvert-cli.exe --restore"):
            self.assertIn(text, guide)
        self.assertNotIn("cmake", guide.lower())

    def test_both_programs_are_standalone_and_carry_the_version(self):
        numbers = tuple(int(n) for n in VERSION.split(".")) + (0,)
        for exe in ("joyvert.exe", "joyvert-cli.exe"):
            with self.subTest(exe=exe):
                path = os.path.join(self.folder, exe)
                headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path],
                                         capture_output=True, text=True, check=True).stdout
                dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", headers)}
                self.assertTrue(dlls and dlls <= SYSTEM_DLLS, dlls - SYSTEM_DLLS)
                self.assertEqual(version_resource(path), (numbers[:4], VERSION))

    def wine_cli(self, args, cwd):
        return run_to_files(["wine", os.path.join(self.folder, "joyvert-cli.exe"), *args], cwd=cwd, env=self.env)

    def test_the_command_line_behaves_as_the_installed_package(self):
        for files, args in SAME_ON_BOTH:
            with self.subTest(args=args):
                results = []
                for program in ("linux", "windows"):
                    with tempfile.TemporaryDirectory() as cwd:
                        put_files(cwd, files)
                        if program == "linux":
                            r = subprocess.run([INSTALL["cli"], *args], cwd=cwd, capture_output=True)
                        else:
                            r = self.wine_cli(args, cwd)
                        # The walk's order is the folder's order, which the two systems may not share.
                        out = sorted(r.stdout.decode().replace("\\", "/").splitlines())
                        results.append((r.returncode, out, snapshot_files(cwd)))
                self.assertEqual(results[0], results[1])

    def test_the_command_line_patches_a_non_latin_name(self):
        with tempfile.TemporaryDirectory() as cwd:
            put_files(cwd, {"ゲーム Игра.bin": make_rom(REFS)})
            result = self.wine_cli(["ゲーム Игра.bin"], cwd)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.decode().startswith("[OK] ゲーム Игра.bin - ports swapped: 2"))
            with open(os.path.join(cwd, "ゲーム Игра.bin"), "rb") as f:
                self.assertEqual(f.read(), make_rom(swapped_refs(REFS)))

    def test_the_window_opens(self):
        # The command-line runs before this one started the prefix's Wine
        # server without a display; a window needs a server of its own.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], pass_fds=(write_end,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        app = None
        try:
            with os.fdopen(read_end, "rb") as f:
                number = f.readline().strip().decode()
            self.assertTrue(number.isdigit(), "Xvfb did not report a display")
            env = dict(self.env, DISPLAY=":" + number)
            app = subprocess.Popen(["wine", os.path.join(self.folder, "joyvert.exe")], cwd=self.folder, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            found = ""
            deadline = time.time() + 90
            while not found and time.time() < deadline and app.poll() is None:
                found = subprocess.run(["xdotool", "search", "--name", "^%s$" % re.escape(WINDOW_TITLE)],
                                       env=env, capture_output=True, text=True).stdout.strip()
                time.sleep(0.5)
            self.assertTrue(found, "no window titled %r appeared" % WINDOW_TITLE)
        finally:
            if app is not None and app.poll() is None:
                app.kill()
                app.wait()
            subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL, timeout=60)
            xvfb.terminate()
            try:
                xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                xvfb.kill()
                xvfb.wait()


def snapshot_files(root):
    state = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                state[os.path.relpath(path, root)] = f.read()
    return state


if __name__ == "__main__":
    unittest.main(verbosity=2)
