"""joyvert-cli.exe under Wine, for what Windows does its own way: names that the
ANSI code page cannot hold, backslash and drive-letter paths, the read-only
attribute, and exit codes passed back to the caller. Everything else about the
program is tested natively (tests/cli).

JOYVERT_CLI is the .exe, JOYVERT_WINE_RUN the script that runs it under Wine.
"""

import json
import os
import pty
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from test_cli import TreeTest, lines, make_rom, ok_line, read_until_closed, snapshot, stored_checksum, swapped_refs

CLI = os.environ.get("JOYVERT_CLI", "joyvert-cli.exe")
WINE_RUN = os.environ.get("JOYVERT_WINE_RUN", "wine")
VERSION = os.environ.get("JOYVERT_VERSION", "")

# Cyrillic, Greek, CJK, and a letter outside the Basic Multilingual Plane
# (two UTF-16 units), none of which the ANSI code page can hold all at once.
WIDE_NAMES = ["Игра.bin", "Παιχνίδι.md", "ゲーム.gen", "\U0001F3AE.smd"]
REFS = [(0x200, 0x03), (0x300, 0x09)]


def run(*args, cwd):
    # Output through files: a Wine server started by this run inherits the
    # handles and would hold pipes open after the program ended.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run([WINE_RUN, CLI, *args], cwd=cwd, stdout=out, stderr=err,
                           stdin=subprocess.DEVNULL, timeout=120)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(r.args, r.returncode, out.read(), err.read())


def windows_path(path):
    """The drive-letter form Wine gives a host path (Z: is the host's root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WideNameTest(TreeTest):
    def test_non_latin_names_are_found_patched_and_reported(self):
        for name in WIDE_NAMES:
            self.put(name, make_rom(REFS))
        self.put("Папка/子/" + WIDE_NAMES[0], make_rom(REFS))
        result = run(*WIDE_NAMES, "Папка", cwd=self.root)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        old, new = stored_checksum(make_rom(REFS)), stored_checksum(make_rom(swapped_refs(REFS)))
        self.assertEqual(lines(result.stdout), [ok_line(name, 2, old, new, True)
                                                for name in WIDE_NAMES + WIDE_NAMES[:1]])
        for name in WIDE_NAMES + ["Папка/子/" + WIDE_NAMES[0]]:
            with self.subTest(name=name):
                self.assertEqual(self.read(name), make_rom(swapped_refs(REFS)))
                self.assertEqual(self.read(name + ".bak"), make_rom(REFS))

    def test_json_carries_the_whole_path_in_utf8(self):
        self.put("Папка/ゲーム.bin", make_rom(REFS))
        result = run("--json", "--dry-run", "Папка", cwd=self.root)
        self.assertEqual(result.returncode, 0)
        [record] = [json.loads(line) for line in lines(result.stdout)]
        self.assertEqual((record["path"], record["outcome"]), ("Папка\\ゲーム.bin", "ok"))

    def test_a_missing_non_latin_path_is_named_as_given(self):
        self.put("ゲーム.bin", make_rom(REFS))
        before = snapshot(self.root)
        result = run("ゲーム.bin", "Нет.bin", cwd=self.root)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(lines(result.stderr), ["joyvert-cli: Нет.bin: No such file or directory",
                                                "joyvert-cli: nothing was changed."])
        self.assertEqual(snapshot(self.root), before)


    def test_a_console_shows_non_latin_names_as_they_are(self):
        # Wine gives the program a console when its output is a terminal.
        names = WIDE_NAMES[:3]  # Wine's terminal console mangles letters of two UTF-16 units
        for name in names:
            self.put(name, make_rom(REFS))
        main, secondary = pty.openpty()
        with subprocess.Popen([WINE_RUN, CLI, "--dry-run", *names], cwd=self.root, stdin=secondary,
                              stdout=secondary, stderr=secondary) as process:
            os.close(secondary)
            shown = read_until_closed(main)
            os.close(main)
            self.assertEqual(process.wait(timeout=60), 0)
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown.decode("utf-8", "replace"))
        for name in names:
            self.assertIn("[OK] %s - ports swapped: 2" % name, text)


class WindowsPathTest(TreeTest):
    def test_backslash_and_drive_letter_paths(self):
        self.put("a/b/one.bin", make_rom(REFS))
        self.put("a/b/two.bin", make_rom(REFS))
        self.put("a/c/three.bin", make_rom(REFS))
        # (path as typed, file it must reach, how its line names it: a file by
        # the path as typed, a walked one by its path below the folder)
        two = windows_path(os.path.join(self.root, "a/b/two.bin"))
        cases = [
            ("a\\b\\one.bin", "a/b/one.bin", "a\\b\\one.bin"),
            (two, "a/b/two.bin", two),
            (windows_path(os.path.join(self.root, "a/c")) + "\\", "a/c/three.bin", "three.bin"),
            ("a", "a/c/three.bin", "c\\three.bin"),
        ]
        for typed, relpath, shown in cases:
            with self.subTest(typed=typed):
                if typed == "a":
                    typed_lines = lines(run("--no-backup", "--dry-run", typed, cwd=self.root).stdout)
                    self.assertIn(shown, [line.split(" - ")[0].split(" ", 1)[1] for line in typed_lines])
                    continue
                result = run("--no-backup", typed, cwd=self.root)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(len(lines(result.stdout)), 1)
                self.assertTrue(lines(result.stdout)[0].startswith("[OK] %s - " % shown), lines(result.stdout))
                self.assertEqual(self.read(relpath), make_rom(swapped_refs(REFS)))


class ReadOnlyTest(TreeTest):
    def test_a_read_only_file_is_left_as_it_was(self):
        # Wine shows a file without write permission as FILE_ATTRIBUTE_READONLY,
        # which stops the replace even for root, as on Windows.
        for options, left in [((), ["ro.bin", "ro.bin.bak"]), (("--no-backup",), ["ro.bin"])]:
            with self.subTest(options=options):
                self.put("ro/ro.bin", make_rom(REFS))
                os.chmod(os.path.join(self.root, "ro/ro.bin"), 0o444)
                result = run(*options, "ro", cwd=self.root)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(lines(result.stdout), ["[ERROR] Could not write: ro.bin"])
                self.assertEqual(self.read("ro/ro.bin"), make_rom(REFS))
                self.assertEqual(sorted(os.listdir(os.path.join(self.root, "ro"))), left)
                if "ro.bin.bak" in left:
                    self.assertEqual(self.read("ro/ro.bin.bak"), make_rom(REFS))
                for name in left:
                    os.chmod(os.path.join(self.root, "ro", name), 0o644)
                    os.remove(os.path.join(self.root, "ro", name))


class LinkTest(TreeTest):
    """Links made on the host are what Wine shows as Windows links (its own
    CreateSymbolicLinkW makes nothing): a folder link carries the reparse-point
    attribute, a file link looks like its target, a dangling one is listed nowhere."""

    def link(self, target, relpath):
        os.symlink(target, os.path.join(self.root, relpath))

    def test_folder_links_are_not_entered_and_a_file_link_keeps_its_link(self):
        self.put("roms/megadrive/g.bin", make_rom(REFS))
        self.put("elsewhere/o.dat", make_rom(REFS))
        self.link("megadrive", "roms/genesis")    # a front end's second name for a folder
        self.link(".", "roms/megadrive/self")     # a link to the folder being walked
        self.link("..", "roms/megadrive/up.md")
        self.link("megadrive/g.bin", "roms/alias.bin")
        self.link("../elsewhere/o.dat", "roms/outside.md")

        result = run("roms", cwd=self.root)

        self.assertEqual(result.returncode, 0, result.stderr.decode())
        old, new = stored_checksum(make_rom(REFS)), stored_checksum(make_rom(swapped_refs(REFS)))
        self.assertEqual(sorted(lines(result.stdout)), sorted([
            ok_line("megadrive\\g.bin", 2, old, new, True),
            ok_line("outside.md", 2, old, new, True),
            "[SKIP] alias.bin - Same file as another path of this run - skipped.",
        ]))
        for relpath in ("roms/megadrive/g.bin", "elsewhere/o.dat"):
            self.assertEqual(self.read(relpath), make_rom(swapped_refs(REFS)), relpath)
        for relpath in ("roms/alias.bin", "roms/outside.md", "roms/genesis", "roms/megadrive/self"):
            self.assertTrue(os.path.islink(os.path.join(self.root, relpath)), relpath)
        self.assertEqual(self.read("roms/outside.md.bak"), make_rom(REFS))  # beside the link, as on Linux

    def test_a_dangling_link_under_the_backup_name_stops_the_rewrite(self):
        self.put("g.bin", make_rom(REFS))
        self.link("nowhere", "g.bin.bak")

        result = run("g.bin", cwd=self.root)

        self.assertEqual(result.returncode, 1)
        self.assertEqual(lines(result.stdout), ["[ERROR] Could not back up: g.bin"])
        self.assertEqual(lines(result.stderr)[0],
                         "joyvert-cli: g.bin: something that is not a backup bears its name")
        self.assertEqual(self.read("g.bin"), make_rom(REFS))
        self.assertEqual(os.readlink(os.path.join(self.root, "g.bin.bak")), "nowhere")

    def test_one_file_under_two_spellings_is_patched_once(self):
        self.put("Game.bin", make_rom(REFS))
        result = run("Game.bin", "GAME.BIN", cwd=self.root)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        old, new = stored_checksum(make_rom(REFS)), stored_checksum(make_rom(swapped_refs(REFS)))
        self.assertEqual(lines(result.stdout), [
            ok_line("Game.bin", 2, old, new, True),
            "[SKIP] GAME.BIN - Same file as another path of this run - skipped.",
        ])
        self.assertEqual(self.read("Game.bin"), make_rom(swapped_refs(REFS)))


class LongPathTest(TreeTest):
    def test_paths_past_260_characters_are_walked_and_patched(self):
        deep = "/".join(c * 100 for c in "abc")
        self.put(deep + "/walked.bin", make_rom(REFS))
        self.put(deep + "/named.md", make_rom(REFS))
        named = windows_path(os.path.join(self.root, deep, "named.md"))
        self.assertGreater(len(named), 300)

        result = run("--no-backup", "a" * 100, named, cwd=self.root)

        self.assertEqual(result.returncode, 0, result.stderr.decode())
        shown = [line.split(" - ")[0] for line in lines(result.stdout)]
        below = "b" * 100 + "\\" + "c" * 100 + "\\"
        # The walk, in listing order, by the path below the folder; the named file by the path as given.
        self.assertEqual(sorted(shown[:2]), ["[OK] %snamed.md" % below, "[OK] %swalked.bin" % below])
        self.assertEqual(shown[2:], ["[SKIP] " + named])
        for name in ("walked.bin", "named.md"):
            self.assertEqual(self.read(deep + "/" + name), make_rom(swapped_refs(REFS)), name)


class LongNameTest(TreeTest):
    def test_a_name_that_cannot_take_bak_says_why_and_no_backup_patches_it(self):
        name = "L" * 251 + ".bin"  # 255 characters: the backup's would be 259
        self.put(name, make_rom(REFS))

        result = run(name, cwd=self.root)

        self.assertEqual(result.returncode, 1)
        self.assertEqual(lines(result.stdout), ["[ERROR] Could not back up: " + name])
        self.assertIn("too long for this file system; --no-backup patches it without a backup",
                      result.stderr.decode())
        self.assertEqual(self.read(name), make_rom(REFS))
        self.assertEqual(run("--no-backup", name, cwd=self.root).returncode, 0)
        self.assertEqual(self.read(name), make_rom(swapped_refs(REFS)))


class ExitCodeTest(TreeTest):
    # Success, file errors and missing paths are checked above; here the
    # command-line mistake and the early exits of CLI11.
    def test_mistake_help_and_version(self):
        self.put("good.bin", make_rom(REFS))
        before = snapshot(self.root)
        mistake = run("--bogus", "good.bin", cwd=self.root)
        self.assertEqual((mistake.returncode, mistake.stdout), (2, b""))
        self.assertIn("--bogus", mistake.stderr.decode())
        self.assertEqual(snapshot(self.root), before)
        help_ = run("--help", cwd=self.root)
        self.assertEqual(help_.returncode, 0)
        self.assertIn("--dry-run", help_.stdout.decode())
        version = run("--version", cwd=self.root)
        self.assertEqual((version.returncode, version.stdout.decode().strip()), (0, VERSION))


if __name__ == "__main__":
    unittest.main()


class VerifyTest(TreeTest):
    """--verify's Windows side: finding MAME, and starting it with
    CreateProcessW. A Windows MAME is not at hand under Wine, so Wine's own
    hostname.exe stands in: started, it says it wants other arguments and
    ends, which is what a MAME that cannot run the ROM looks like."""

    def test_a_mame_that_gives_no_result_is_an_error_line_and_nothing_is_written(self):
        self.put("game.bin", make_rom(REFS))
        result = run("--verify", "--apply-verified", "--frames", "60",
                     "--mame", "C:\\windows\\system32\\hostname.exe", "game.bin", cwd=self.root)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        [line] = lines(result.stdout)
        self.assertRegex(line, r"^\[ERROR\] Could not run in MAME: game\.bin - MAME ended \(status \d+\) "
                               r"without a result")
        # Wine touches the folder's time by itself; what is in it stays.
        self.assertEqual(os.listdir(self.root), ["game.bin"])
        self.assertEqual(self.read("game.bin"), make_rom(REFS))

    def test_missing_mame_names_mame_exe(self):
        self.put("game.bin", make_rom(REFS))
        result = run("--verify", "game.bin", cwd=self.root)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(lines(result.stderr),
                         ["joyvert-cli: MAME not found: give the path of mame.exe with --mame PATH"])
