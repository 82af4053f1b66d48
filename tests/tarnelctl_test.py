#!/usr/bin/env python3
"""tarnelctl end to end on temporary program folders: what an administrator
types, what lands in the files, what the service then accepts over POP3, and
the exit codes and error lines of everything that goes wrong.

Usage: tarnelctl_test.py TARNELSVC   (TARNELCTL in the environment)
"""
import fcntl
import os
import poplib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from tarnel_testing import add_user, free_port, tarnelctl, wait_for

SERVICE = sys.argv.pop(1)
EX_USAGE, EX_DATAERR, EX_NOINPUT, EX_NOUSER = 64, 65, 66, 67
EX_CANTCREAT, EX_TEMPFAIL, EX_NOPERM = 73, 75, 77


def as_nobody():
    """The command prefix that runs a program as an unprivileged user (when root)."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]


class TarnelctlTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarnelctl-")
        self.users = os.path.join(self.folder, "userlist.txt")

    def tearDown(self):
        os.chmod(self.folder, 0o700)
        shutil.rmtree(self.folder)

    def ctl(self, *arguments, password=None, prefix=()):
        return subprocess.run(
            [*prefix, tarnelctl(), "--dir", self.folder, *arguments],
            input=None if password is None else password.encode() + b"\n",
            capture_output=True, timeout=30)

    def names(self):
        result = self.ctl("user", "list")
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode().splitlines()

    def lines(self):
        with open(self.users, "rb") as users:
            return users.read().split(b"\r\n")

    def test_users_are_added_changed_listed_and_deleted(self):
        self.assertEqual(self.names(), [])  # no userlist.txt yet: no users, no error
        add_user(self.folder, "alice", "s3cret:x")
        add_user(self.folder, "bob", "pw")
        add_user(self.folder, "ユーザ", "パスワード")
        self.assertEqual(self.names(), ["alice", "bob", "ユーザ"])
        self.assertEqual(os.stat(self.users).st_mode & 0o777, 0o600)
        alice_line = self.lines()[0]
        self.assertTrue(alice_line.startswith(b"alice:"))
        self.assertNotIn(b"s3cret", alice_line)

        self.assertEqual(self.ctl("user", "passwd", "bob", "--password-stdin",
                                  password="new").returncode, 0)
        self.assertEqual(self.ctl("user", "del", "ユーザ").returncode, 0)
        self.assertEqual(self.names(), ["alice", "bob"])
        # An entry nobody changed keeps its line byte for byte.
        self.assertEqual(self.lines()[0], alice_line)

    def test_a_user_added_by_the_tool_logs_in_over_pop3(self):
        os.makedirs(os.path.join(self.folder, "MailBox", "alice"))
        os.makedirs(os.path.join(self.folder, "Drop"))
        with open(os.path.join(self.folder, "tarnel.ini"), "w", newline="") as ini:
            ini.write("[TARNEL]\r\nMailBox=%s/MailBox\r\nDrop=%s/Drop\r\n"
                      % (self.folder, self.folder))
        add_user(self.folder, "alice", "first")
        port = free_port()
        service = subprocess.Popen([SERVICE, "--dir", self.folder, "--port", str(port)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: self.answers(port), 20), "the service did not start")
            self.assertEqual(self.login(port, "alice", "first"), b"+OK")
            self.assertEqual(self.ctl("user", "passwd", "alice", "--password-stdin",
                                      password="second").returncode, 0)
            self.assertEqual(self.login(port, "alice", "second"), b"+OK")
            self.assertEqual(self.login(port, "alice", "first"), b"-ERR")
            self.assertEqual(self.ctl("user", "del", "alice").returncode, 0)
            self.assertEqual(self.login(port, "alice", "second"), b"-ERR")
        finally:
            service.terminate()
            service.wait(timeout=30)

    @staticmethod
    def answers(port):
        try:
            poplib.POP3("127.0.0.1", port, timeout=5).quit()
            return True
        except OSError:
            return False

    @staticmethod
    def login(port, user, password):
        client = poplib.POP3("127.0.0.1", port, timeout=10)
        try:
            client.user(user)
            return client.pass_(password)[:3]
        except poplib.error_proto as refused:
            return refused.args[0][:4]
        finally:
            client.quit()

    def test_errors_name_the_problem_and_change_nothing(self):
        add_user(self.folder, "alice", "pw")
        before = os.stat(self.users)
        cases = [
            # arguments, standard input, exit code, part of the error line
            (["user", "add", "alice", "--password-stdin"], "x", EX_DATAERR, "exists"),
            (["user", "add", "Badmail", "--password-stdin"], "x", EX_DATAERR, "user name"),
            (["user", "add", "a/b", "--password-stdin"], "x", EX_DATAERR, "user name"),
            (["user", "add", "bob", "--password-stdin"], "", EX_NOINPUT, "no password"),
            (["user", "add", "bob", "--password-stdin"], "\r\n", EX_DATAERR, "password"),
            (["user", "add", "bob", "--password-stdin"], "p" * 100, EX_DATAERR, "99"),
            (["user", "add", "bob"], None, EX_NOINPUT, "--password-stdin"),
            (["user", "passwd", "carol", "--password-stdin"], "x", EX_NOUSER, "carol"),
            (["user", "del", "carol"], None, EX_NOUSER, self.users),
            (["user", "add"], None, EX_USAGE, "usage"),
            (["user", "add", "bob", "pw"], None, EX_USAGE, "usage"),
            (["user", "remove", "alice"], None, EX_USAGE, "unknown command"),
            (["user", "list", "--password-stdin"], None, EX_USAGE, "unknown option"),
        ]
        for arguments, password, code, text in cases:
            with self.subTest(arguments=arguments):
                result = subprocess.run([tarnelctl(), "--dir", self.folder, *arguments],
                                        input=b"" if password is None else password.encode(),
                                        capture_output=True, timeout=30)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(text, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
        after = os.stat(self.users)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

    def test_help_for_every_command(self):
        for command in (["user", "list"], ["user", "add"], ["user", "passwd"], ["user", "del"]):
            result = self.ctl(*command, "--help")
            self.assertEqual(result.returncode, 0)
            self.assertIn("usage: tarnelctl [--dir DIR] " + " ".join(command), result.stdout.decode())
        self.assertIn(b"user add NAME", self.ctl("--help").stdout)

    def test_an_unreadable_user_list_is_an_error_not_an_empty_list(self):
        add_user(self.folder, "alice", "pw")
        os.chmod(self.folder, 0o755)
        os.chmod(self.users, 0o600)  # readable by its owner only
        for arguments in (["user", "list"], ["user", "add", "bob", "--password-stdin"]):
            result = self.ctl(*arguments, password="x", prefix=as_nobody())
            self.assertEqual(result.returncode, EX_NOPERM, result.stderr)
            self.assertIn("cannot read %s: Permission denied" % self.users,
                          result.stderr.decode())
        os.unlink(self.users)
        os.mkdir(self.users)  # exists, but no file
        result = self.ctl("user", "list")
        self.assertEqual(result.returncode, EX_NOINPUT)
        self.assertIn(self.users, result.stderr.decode())

    def test_a_read_only_folder_is_reported_with_the_file_and_the_reason(self):
        add_user(self.folder, "alice", "pw")
        os.chmod(self.users, 0o644)
        os.chmod(self.folder, 0o555)
        result = self.ctl("user", "del", "alice", prefix=as_nobody())
        self.assertEqual(result.returncode, EX_NOPERM, result.stderr)
        self.assertIn("Permission denied", result.stderr.decode())
        self.assertIn(self.folder, result.stderr.decode())
        self.assertEqual(self.names(), ["alice"])

    def test_a_save_waits_for_the_lock_of_another_tool(self):
        add_user(self.folder, "alice", "pw")
        with open(os.path.join(self.folder, ".tarnel.lock")) as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            adding = subprocess.Popen([tarnelctl(), "--dir", self.folder, "user", "add", "bob",
                                       "--password-stdin"], stdin=subprocess.PIPE)
            adding.stdin.write(b"pw\n")
            adding.stdin.close()
            # While the other tool holds the lock, the list stays as that tool read it.
            self.assertFalse(wait_for(lambda: adding.poll() is not None, 1))
            self.assertEqual(self.names(), ["alice"])
            fcntl.flock(lock, fcntl.LOCK_UN)
        self.assertEqual(adding.wait(timeout=30), 0)
        self.assertEqual(self.names(), ["alice", "bob"])

    def test_concurrent_adds_lose_no_user(self):
        names = ["user%d" % n for n in range(8)]
        threads = [threading.Thread(target=add_user, args=(self.folder, name, "pw"))
                   for name in names]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        self.assertEqual(sorted(self.names()), names)


if __name__ == "__main__":
    unittest.main()
