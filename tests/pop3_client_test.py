#!/usr/bin/env python3
"""POP3 end to end: the real tarnelsvc against Python's poplib and curl.

Usage: pop3_client_test.py PATH_TO_TARNELSVC
"""
import os
import poplib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

from tarnel_testing import free_port, serving, user_list, wait_for

SERVICE = None


class ServiceCase(unittest.TestCase):
    """Starts tarnelsvc in a fresh folder; one user "alice" with password "s3cret:x"."""

    settings = ""  # more lines of tarnel.ini's [TARNEL] section

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarnel-pop3-")
        self.mailbox = os.path.join(self.folder, "mailbox")
        self.alice = os.path.join(self.mailbox, "alice")
        os.makedirs(self.alice)
        os.makedirs(os.path.join(self.folder, "drop"))
        with open(os.path.join(self.folder, "tarnel.ini"), "w") as ini:
            ini.write("[TARNEL]\r\nMailBox=%s\r\nDrop=%s\r\nLogFile=%s\r\n%s" % (
                self.mailbox, os.path.join(self.folder, "drop"),
                os.path.join(self.folder, "tarnel.log"), self.settings))
        with open(os.path.join(self.folder, "userlist.txt"), "w", newline="") as users:
            users.write(user_list({"alice": "s3cret:x", "bob": "pw"}).removesuffix("\r\n"))
        self.messages = [
            b"Subject: one\r\nFrom: a@example.org\r\n\r\nfirst line\r\n.\r\n..two dots\r\nlast\r\n",
            b"Subject: two\r\n\r\nbody\r\n",
            b"Subject: three\r\n\r\nno final line end",
        ]
        for index, text in enumerate(self.messages):
            path = os.path.join(self.alice, "m%d.eml" % index)
            with open(path, "wb") as message:
                message.write(text)
            os.utime(path, (1_000_000 + index, 1_000_000 + index))
        self.port = free_port()
        self.process = subprocess.Popen(
            [SERVICE, "--dir", self.folder, "--port", str(self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not serving(self.process, self.port):
            self.fail("tarnelsvc did not start listening")

    def tearDown(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=20)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.process.stderr.close()
            shutil.rmtree(self.folder, ignore_errors=True)
        self.assertEqual(code, 0)

    def login(self, user="alice", password="s3cret:x"):
        client = poplib.POP3("127.0.0.1", self.port, timeout=10)
        try:
            client.user(user)
            client.pass_(password)
        except poplib.error_proto:
            client.close()
            raise
        return client

    def wait_until(self, condition):
        self.assertTrue(wait_for(condition), "condition not reached in 10 s")

    def log_text(self):
        with open(os.path.join(self.folder, "tarnel.log"), "rb") as log:
            return log.read().decode("utf-8", "replace")


class PoplibTest(ServiceCase):
    def test_listing_and_retrieval_give_back_the_stored_text(self):
        client = self.login()
        sizes = [len(text) for text in self.messages]
        self.assertEqual(client.stat(), (3, sum(sizes)))
        _, lines, _ = client.list()
        self.assertEqual(lines, [b"%d %d" % (i + 1, s) for i, s in enumerate(sizes)])
        _, uids, _ = client.uidl()
        self.assertEqual(uids, [b"1 m0", b"2 m1", b"3 m2"])
        for number, text in enumerate(self.messages, start=1):
            _, lines, _ = client.retr(number)
            self.assertEqual(b"\r\n".join(lines) + b"\r\n", text.rstrip(b"\r\n") + b"\r\n")
        _, lines, _ = client.top(1, 1)
        self.assertEqual(lines, [b"Subject: one", b"From: a@example.org", b"", b"first line"])
        _, lines, _ = client.top(1, 0)
        self.assertEqual(lines, [b"Subject: one", b"From: a@example.org", b""])
        client.quit()

    def test_quit_deletes_marked_files_and_rset_keeps_them(self):
        client = self.login()
        client.dele(1)
        client.dele(3)
        self.assertEqual(client.stat(), (1, len(self.messages[1])))
        _, lines, _ = client.list()
        self.assertEqual(lines, [b"2 %d" % len(self.messages[1])])
        client.rset()
        self.assertEqual(client.stat()[0], 3)
        client.dele(2)
        client.quit()
        # The files are gone by the time the sign-off reply arrives.
        self.assertEqual(sorted(os.listdir(self.alice)), ["m0.eml", "m2.eml"])

    def test_broken_connection_deletes_nothing(self):
        client = self.login()
        client.dele(1)
        client.sock.shutdown(socket.SHUT_RDWR)
        client.close()
        client = self.wait_for_login()
        self.assertEqual(client.stat()[0], 3)
        client.quit()

    def wait_for_login(self):
        """Logs alice in once her broken session has ended and given her lock back."""
        self.wait_until(lambda: "alice,127.0.0.1,disconnected." in self.log_text())
        return self.login()

    def test_failed_logins(self):
        for user, password in (("alice", "wrong"), ("Alice", "s3cret:x"), ("nobody", "x")):
            with self.subTest(user=user):
                client = poplib.POP3("127.0.0.1", self.port, timeout=10)
                client.user(user)
                with self.assertRaises(poplib.error_proto) as raised:
                    client.pass_(password)
                self.assertEqual(raised.exception.args[0],
                                 b'-ERR [AUTH] Password supplied for "%s" is incorrect.' % user.encode())
                client.quit()
        # The last line of userlist.txt has no line end and still logs in.
        client = self.login("bob", "pw")
        self.assertEqual(client.stat(), (0, 0))
        client.quit()

    def test_log_masks_the_password_and_names_user_and_address(self):
        client = self.login()
        client.stat()
        client.quit()
        self.wait_until(lambda: "alice,127.0.0.1,disconnected." in self.log_text())
        log = self.log_text()
        self.assertNotIn("s3cret", log)
        self.assertIn(",alice,127.0.0.1,", log)
        self.assertIn("(not logged in),127.0.0.1,[r]USER alice", log)
        self.assertIn("alice,127.0.0.1,[s]+OK 3 ", log)


class CurlTest(ServiceCase):
    def curl(self, *arguments):
        return subprocess.run(
            ["curl", "--silent", "--show-error", "--max-time", "20",
             "--user", "alice:s3cret:x"] + list(arguments),
            capture_output=True, check=True).stdout

    def test_curl_lists_and_fetches(self):
        url = "pop3://127.0.0.1:%d/" % self.port
        listing = self.curl(url)
        self.assertEqual(listing, b"".join(b"%d %d\r\n" % (i + 1, len(t))
                                           for i, t in enumerate(self.messages)))
        self.assertEqual(self.curl(url + "2"), self.messages[1])
        # curl undoes the dot-stuffing of RETR.
        self.assertEqual(self.curl(url + "1"), self.messages[0])


if __name__ == "__main__":
    SERVICE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
