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

from tarnel_testing import add_user, free_port, make_certificate, tarnelctl, wait_for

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

    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w", newline="") as file:
            file.write(text)

    def test_filter_check_finds_what_the_sorter_would_do_wrong(self):
        add_user(self.folder, "alice", "pw")
        add_user(self.folder, "bob", "pw")
        filter_path = os.path.join(self.folder, "filter.txt")
        cases = [
            # filter.txt, exit code, the findings (line: level), or a part of the only one
            ("[a@x]\r\nalice\r\nbob\r\n[default]\r\nalice\r\n", 0, []),
            ("[a@x]\r\ncarol\r\n[default]\r\nalice\r\n", 1, ["2: error: user 'carol'"]),
            ("[a@x]\nalice \n\tbob\n[default]\nalice\n", 1,
             ["2: error: white space", "3: error: white space"]),
            ("[a@x]\r\n../x\r\nBadmail\r\n[default]\r\nalice\r\n", 1,
             ["2: error: '../x' is no valid user name", "3: error: 'Badmail'"]),
            ("[a@x]\r\nalice\r\n[a@x]\r\nbob\r\n[default]\r\nalice\r\n", 0,
             ["3: warning: duplicate section [a@x]: the one at line 1 counts"]),
            ("stray\r\n[default]\r\nalice\r\n\r\nlost\r\n", 0,
             ["1: warning: line 'stray' is outside", "5: warning: line 'lost' is outside"]),
            ("[a@x]\r\nalice\r\n", 0, [": warning: no [default] section"]),
            ("[default]\r\n\r\n[a@x]\r\nalice\r\n", 0,
             ["1: warning: section [default] has no users"]),
            ("alice\r\n", 1, [": error: no section header"]),
            ("[default]\ralice\r\n", 1, [": error: line 1 ends in a lone CR"]),
        ]
        for text, code, findings in cases:
            with self.subTest(filter=text):
                self.write("filter.txt", text)
                result = self.ctl("filter", "check")
                self.assertEqual(result.returncode, code, result.stdout)
                lines = result.stdout.decode().splitlines()
                self.assertEqual(len(lines), len(findings), lines)
                for line, finding in zip(lines, findings):
                    self.assertTrue(line.startswith(filter_path + ("" if finding[0] == ":" else ":")
                                                    + finding), (line, finding))

    def test_filter_route_uses_the_sorters_lookup(self):
        self.write("filter.txt", "[a@x]\r\nalice\r\nbob\r\n[none@x]\r\n\r\n"
                                 "[default]\r\npostmaster\r\nother\r\n")
        for address, code, users in (("a@x", 0, ["alice", "bob"]),
                                     ("A@x", 0, ["postmaster"]),  # byte for byte
                                     ("z@x", 0, ["postmaster"]),
                                     ("default", 0, ["postmaster", "other"]),
                                     ("none@x", 1, [])):
            result = self.ctl("filter", "route", address)
            self.assertEqual(result.returncode, code)
            self.assertEqual(result.stdout.decode().splitlines(), users)
        os.unlink(os.path.join(self.folder, "filter.txt"))
        result = self.ctl("filter", "route", "a@x")
        self.assertEqual(result.returncode, EX_NOINPUT)
        self.assertIn("filter.txt: No such file", result.stderr.decode())

    def test_config_set_checks_and_keeps_the_rest_of_the_file(self):
        ini = os.path.join(self.folder, "tarnel.ini")
        self.write("tarnel.ini", "; mine\r\n[other]\r\nx=1\r\n[TARNEL]\r\nUnknown=kept\r\n")
        mailbox = os.path.join(self.folder, "MailBox")
        self.assertEqual(self.ctl("config", "set", "MailBox", mailbox).returncode, 0)
        self.assertTrue(os.path.isdir(mailbox))  # created, as the dialog does
        self.assertEqual(self.ctl("config", "set", "pop3sport", "1995").returncode, 0)
        with open(ini, newline="") as text:
            self.assertEqual(text.read(), "; mine\r\n[other]\r\nx=1\r\n[TARNEL]\r\n"
                                          "Unknown=kept\r\nMailBox=%s\r\nPop3sPort=1995\r\n"
                                          % mailbox)
        self.assertEqual(self.ctl("config", "get", "MailBox").stdout.decode(), mailbox + "\n")
        self.assertIn("Pop3sPort=1995\n", self.ctl("config", "get").stdout.decode())
        before = os.stat(ini)
        self.assertEqual(self.ctl("config", "set", "MailBox", mailbox).returncode, 0)
        self.assertEqual(os.stat(ini).st_mtime_ns, before.st_mtime_ns)  # unchanged: not written
        cases = [
            (["MailBox", "relative/path"], EX_DATAERR, "no absolute path"),
            (["Drop", "/nonexistent/parent/Drop"], EX_DATAERR, "does not exist"),
            (["LogFile", os.path.join(self.folder, "missing", "pop.log")], EX_DATAERR,
             "does not exist"),
            (["Pop3sPort", "70000"], EX_DATAERR, "port number"),
            (["PlaintextLogin", "sometimes"], EX_DATAERR, "allow, loopback or never"),
            (["Colour", "blue"], EX_USAGE, "unknown key Colour"),
        ]
        for arguments, code, text in cases:
            with self.subTest(arguments=arguments):
                result = self.ctl("config", "set", *arguments)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(text, result.stderr.decode())
        self.assertEqual(os.stat(ini).st_mtime_ns, before.st_mtime_ns)

    def test_config_check(self):
        folder = self.folder
        certificate, key = make_certificate(os.path.join(folder, "server"))
        broken = os.path.join(folder, "broken.pem")
        with open(broken, "w") as pem:
            pem.write("not a certificate\n")
        os.mkdir(os.path.join(folder, "MailBox"))
        os.mkdir(os.path.join(folder, "Drop"))
        good = "[TARNEL]\r\nMailBox=%s/MailBox\r\nDrop=%s/Drop\r\nLogFile=%s/pop.log\r\n" % (
            folder, folder, folder)
        cases = [
            (good, 0, []),
            (good + "TlsCertificate=%s\r\nTlsKey=%s\r\n" % (certificate, key), 0, []),
            (good + "TlsCertificate=%s\r\nTlsKey=%s\r\n" % (broken, key), 1,
             ["error: TlsCertificate/TlsKey: " + broken]),
            (good + "Backup=%s/Backup\r\n" % folder, 0, ["warning: Backup: %s/Backup does not "
                                                         "exist (it can be created)" % folder]),
            ("[TARNEL]\r\nMailBox=mail\r\nDrop=%s/Drop\r\n" % folder, 1,
             ["error: MailBox: mail is no absolute path", "warning: LogFile: not set"]),
            ("[TARNEL]\r\nMailBox=%s/MailBox\r\nDrop=/nonexistent/Drop\r\nLogFile=/nonexistent/"
             "pop.log\r\n" % folder, 1,
             ["error: Drop: /nonexistent/Drop does not exist, and its parent",
              "error: LogFile: the folder /nonexistent does not exist"]),
            (good + "Pop3sPort=x\r\n", 1, ["error: %s/tarnel.ini: Pop3sPort needs" % folder]),
        ]
        for text, code, findings in cases:
            with self.subTest(ini=text):
                self.write("tarnel.ini", text)
                result = self.ctl("config", "check")
                self.assertEqual(result.returncode, code, result.stdout)
                lines = result.stdout.decode().splitlines()
                self.assertEqual(len(lines), len(findings), lines)
                for line, finding in zip(lines, findings):
                    self.assertTrue(line.startswith("%s/tarnel.ini: %s" % (folder, finding)), line)

    def test_help_for_every_command(self):
        for command in (["user", "list"], ["user", "add"], ["user", "passwd"], ["user", "del"],
                        ["filter", "check"], ["filter", "route"], ["config", "keys"],
                        ["config", "get"], ["config", "set"], ["config", "check"]):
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
