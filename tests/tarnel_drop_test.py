#!/usr/bin/env python3
"""tarnel-drop on its own, and end to end: tarnel-drop -> Drop -> tarnelsvc -> poplib.

Usage: tarnel_drop_test.py PATH_TO_TARNELSVC PATH_TO_TARNEL_DROP
"""
import os
import poplib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from tarnel_testing import add_user, free_port, serving, wait_for

SERVICE = None
DROP_TOOL = None

EX_OK, EX_USAGE, EX_TEMPFAIL = 0, 64, 75


class FolderCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarnel-drop-")
        self.drop = os.path.join(self.folder, "Drop")
        os.makedirs(self.drop)
        self.write_settings("[TARNEL]\r\nDrop=%s\r\n" % self.drop)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def write_settings(self, text):
        with open(os.path.join(self.folder, "tarnel.ini"), "w", newline="") as ini:
            ini.write(text)

    def run_drop(self, args, message=b""):
        return subprocess.run([DROP_TOOL, "--dir", self.folder] + args, input=message,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)

    def dropped(self):
        """The files in Drop; hidden ones (the service's sorted folder) left out."""
        return sorted(name for name in os.listdir(self.drop) if not name.startswith("."))


class DropToolTest(FolderCase):
    def test_message_gets_envelope_return_path_and_crlf_line_ends(self):
        path_line = b"Return-Path: <s@y.test>\r\n"
        cases = [
            # (sender, input, stored after the envelope lines)
            ("s@y.test", b"Subject: lf\n\nbody\nlast", path_line + b"Subject: lf\r\n\r\nbody\r\nlast\r\n"),
            ("s@y.test", b"Subject: crlf\r\n\r\nbody\r\n", path_line + b"Subject: crlf\r\n\r\nbody\r\n"),
            ("s@y.test", b"Subject: mixed\r\n\nlone\rcr\n",
             path_line + b"Subject: mixed\r\n\r\nlone\rcr\r\n"),
            ("s@y.test", b"Subject: cr end\n\nx\r", path_line + b"Subject: cr end\r\n\r\nx\r\n"),
            ("s@y.test", b"", path_line),
            ("", b"Subject: bounce\n\n", b"Return-Path: <>\r\nSubject: bounce\r\n\r\n"),
            ("s@y.test", b"return-path: <kept@y.test>\nSubject: own\n\n",
             b"return-path: <kept@y.test>\r\nSubject: own\r\n\r\n"),
        ]
        for sender, message, expected in cases:
            with self.subTest(message=message):
                for name in self.dropped():
                    os.remove(os.path.join(self.drop, name))
                result = self.run_drop(["-f", sender, "a@x.test", "b@x.test"], message)
                self.assertEqual(result.returncode, EX_OK, result.stderr)
                names = self.dropped()
                self.assertEqual(len(names), 1)
                self.assertTrue(names[0].endswith(".eml"))
                path = os.path.join(self.drop, names[0])
                with open(path, "rb") as stored:
                    self.assertEqual(stored.read(), b"x-sender: " + sender.encode() +
                                     b"\r\nx-receiver: a@x.test\r\nx-receiver: b@x.test\r\n" + expected)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)

    def test_envelope_lines_inside_the_message_header_are_left_out(self):
        message = (b"x-receiver: intruder@x.test\nSubject: hi\nX-Receiver: kept\n"
                   b"x-sender: forged\r\nx-sendery\n\nx-receiver: in the body\n")
        self.assertEqual(self.run_drop(["-f", "", "a@x.test"], message).returncode, EX_OK)
        with open(os.path.join(self.drop, self.dropped()[0]), "rb") as stored:
            self.assertEqual(stored.read(),
                             b"x-sender: \r\nx-receiver: a@x.test\r\nReturn-Path: <>\r\nSubject: hi\r\n"
                             b"X-Receiver: kept\r\nx-sendery\r\n\r\nx-receiver: in the body\r\n")

    def test_bad_arguments_are_refused_without_a_file(self):
        cases = [
            [],
            ["-f"],
            ["-f", "s@y.test"],
            ["a@x.test"],
            ["--bogus", "-f", "s@y.test", "a@x.test"],
            ["-f", "s@y.test\r\nx-receiver: b@x.test", "a@x.test"],
            ["-f", "s@y.test", "a@x.test\nx"],
            ["-f", "s@y.test", "a@x.test\r"],
            ["-f", "s@y.test", ""],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_drop(args, b"Subject: x\n\nbody\n").returncode, EX_USAGE)
                self.assertEqual(self.dropped(), [])

    def test_recipient_that_looks_like_an_option_follows_double_dash(self):
        result = self.run_drop(["-f", "s@y.test", "--", "-odd@x.test"], b"\n")
        self.assertEqual(result.returncode, EX_OK, result.stderr)
        with open(os.path.join(self.drop, self.dropped()[0]), "rb") as stored:
            self.assertIn(b"x-receiver: -odd@x.test\r\n", stored.read())

    def test_every_drop_gets_its_own_name(self):
        for _ in range(5):
            self.assertEqual(self.run_drop(["-f", "s", "a"], b"\n").returncode, EX_OK)
        self.assertEqual(len(self.dropped()), 5)

    def test_missing_settings_file_is_named_in_one_line_and_deferred(self):
        typo = os.path.join(self.folder, "typo")
        result = subprocess.run([DROP_TOOL, "--dir", typo, "-f", "s", "a"], input=b"\n",
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(result.returncode, EX_TEMPFAIL)
        self.assertEqual(result.stderr.decode(),
                         "tarnel-drop: cannot read %s: No such file or directory (wrong --dir?); "
                         "message deferred, to be retried\n" % os.path.join(typo, "tarnel.ini"))
        self.write_settings("[TARNEL]\r\nMailBox=/\r\n")
        result = self.run_drop(["-f", "s", "a"], b"\n")
        self.assertEqual(result.stderr.decode(), "tarnel-drop: no Drop folder set in %s; "
                         "message deferred, to be retried\n" % os.path.join(self.folder, "tarnel.ini"))
        self.assertEqual(self.dropped(), [])

    def test_message_that_cannot_be_stored_now_is_a_temporary_failure(self):
        shutil.rmtree(self.drop)
        self.assertEqual(self.run_drop(["-f", "s", "a"], b"\n").returncode, EX_TEMPFAIL)
        with open(self.drop, "w") as blocker:  # a file where the folder belongs
            blocker.write("x")
        self.assertEqual(self.run_drop(["-f", "s", "a"], b"\n").returncode, EX_TEMPFAIL)
        os.remove(self.drop)
        os.makedirs(self.drop)
        self.write_settings("[TARNEL]\r\nMailBox=/\r\n")
        self.assertEqual(self.run_drop(["-f", "s", "a"], b"\n").returncode, EX_TEMPFAIL)
        self.assertEqual(self.dropped(), [])


class EndToEndTest(FolderCase):
    """A message handed over by tarnel-drop is fetched back with poplib."""

    def setUp(self):
        super().setUp()
        self.mailbox = os.path.join(self.folder, "MailBox")
        os.makedirs(self.mailbox)
        self.write_settings("[TARNEL]\r\nMailBox=%s\r\nDrop=%s\r\nLogFile=%s\r\n" % (
            self.mailbox, self.drop, os.path.join(self.folder, "tarnel.log")))
        with open(os.path.join(self.folder, "filter.txt"), "w", newline="") as filter_file:
            filter_file.write("[alice@example.org]\r\nalice\r\n")
        add_user(self.folder, "alice", "s3cret")
        self.port = free_port()
        self.process = subprocess.Popen(
            [SERVICE, "--dir", self.folder, "--port", str(self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.assertTrue(serving(self.process, self.port), "tarnelsvc did not start listening")

    def tearDown(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()
        super().tearDown()

    def test_dropped_messages_are_fetched_in_drop_order(self):
        bodies = [
            b"Subject: first\n\nHello Alice.\n.leading dot\nlast line\n",
            b"Subject: second\n\nsecond body\n",
        ]
        for body in bodies:
            result = self.run_drop(["-f", "bob@example.org", "alice@example.org"], body)
            self.assertEqual(result.returncode, EX_OK, result.stderr)
            time.sleep(0.05)  # file times tick with the kernel's coarse clock
        self.assertTrue(wait_for(lambda: self.dropped() == []), "Drop was not emptied")

        client = poplib.POP3("127.0.0.1", self.port, timeout=10)
        try:
            client.user("alice")
            client.pass_("s3cret")
            self.assertEqual(client.stat()[0], 2)
            for number, body in enumerate(bodies, start=1):
                _, lines, _ = client.retr(number)
                self.assertEqual(lines, [b"Return-Path: <bob@example.org>"] +
                                 body.rstrip(b"\n").split(b"\n"))
            client.quit()
        finally:
            client.close()

        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.process.wait(timeout=20), 0)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    SERVICE, DROP_TOOL = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
