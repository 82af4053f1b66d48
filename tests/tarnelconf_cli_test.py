#!/usr/bin/env python3
"""tarnelconf's command line without a display: --help and --version answer,
anything else says in one line that there is no display (or what is wrong
with the arguments) and exits non-zero instead of aborting.

Usage: tarnelconf_cli_test.py TARNELCONF
"""
import os
import subprocess
import sys
import unittest

PROGRAM = sys.argv.pop(1)


def run(*arguments):
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    return subprocess.run([PROGRAM, *arguments], env=environment, capture_output=True,
                          timeout=30)


class TarnelconfCommandLineTest(unittest.TestCase):
    def test_help_and_version_need_no_display(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith(b"Usage: tarnelconf [options]\n"), result.stdout)
        self.assertIn(b"--dir <DIR>", result.stdout)
        result = run("--version")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout.decode(), r"^tarnelconf \d+\.\d+")

    def test_without_a_display_one_line_and_a_failure(self):
        for arguments, text in ((["--dir", "/nonexistent"], b"no display"),
                                (["--bogus"], b"Unknown option 'bogus'"),
                                (["extra"], b"takes no arguments")):
            with self.subTest(arguments=arguments):
                result = run(*arguments)
                self.assertEqual(result.returncode, 1)
                self.assertIn(text, result.stderr.splitlines()[0])
                self.assertEqual(result.stdout, b"")


if __name__ == "__main__":
    unittest.main()
