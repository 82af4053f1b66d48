#!/usr/bin/env python3
"""The real tarnelsvc against misbehaving and hostile clients: time-outs,
failed logins with their delay and the fail2ban filter, IPv6 and Listen.

Usage: pop3_limits_test.py PATH_TO_TARNELSVC PATH_TO_FAIL2BAN_FILTER
"""
import os
import poplib
import socket
import subprocess
import sys
import threading
import time
import unittest

import pop3_client_test
from pop3_client_test import ServiceCase

FILTER = None
INACTIVITY = b"-ERR Disconnected for inactivity.\r\n"


class RawSession:
    """A POP3 client that sends exactly the bytes it is given."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=15)
        self.reader = self.sock.makefile("rb")
        self.greeting = self.reader.readline()

    def command(self, line):
        self.sock.sendall(line.encode() + b"\r\n")
        return self.reader.readline()

    def rest(self):
        """Everything up to the server's close."""
        return self.reader.read()

    def close(self):
        self.reader.close()
        self.sock.close()


class TimeoutTest(ServiceCase):
    settings = "LoginTimeout=2\r\nIdleTimeout=3\r\n"

    def test_silent_client_before_login_is_told_and_closed(self):
        started = time.monotonic()
        client = RawSession(self.port)
        self.assertEqual(client.command("USER alice"), b"+OK Password required for alice\r\n")
        self.assertEqual(client.rest(), INACTIVITY)  # then the close
        self.assertGreater(time.monotonic() - started, 1.9)
        client.close()
        self.wait_until(lambda: "INF,(not logged in),127.0.0.1,Disconnected for inactivity."
                        in self.log_text())

    def test_idle_client_after_login_keeps_its_marked_messages_and_frees_the_lock(self):
        client = self.login()
        client.dele(1)
        started = time.monotonic()
        self.assertEqual(client.file.readline(), INACTIVITY)
        self.assertGreater(time.monotonic() - started, 2.9)
        self.assertEqual(client.file.read(), b"")  # closed after the reply
        client.close()
        # Not QUIT: the marked message is still there, and the lock is free.
        again = self.login()
        self.assertEqual(again.stat()[0], 3)
        again.quit()
        self.assertEqual(self.log_text().count("INF,alice,127.0.0.1,Disconnected for inactivity."), 1)

    def test_client_sending_one_byte_at_a_time_is_closed_too(self):
        client = self.login()
        stop = threading.Event()

        def trickle():
            for byte in b"NOOPNOOPNOOPNOOP":  # never a whole line
                if stop.wait(0.5):
                    return
                try:
                    client.sock.sendall(bytes([byte]))
                except OSError:
                    return

        thread = threading.Thread(target=trickle)
        started = time.monotonic()
        thread.start()
        try:
            self.assertEqual(client.file.readline(), INACTIVITY)
            self.assertLess(time.monotonic() - started, 5)
        finally:
            stop.set()
            thread.join()
        client.close()


class StalledReaderTest(ServiceCase):
    settings = "IdleTimeout=2\r\nTransferPause=0\r\n"

    def test_client_that_stops_reading_a_message_is_closed_and_keeps_its_mail(self):
        # Far more than the send and receive buffers can hold.
        big = os.path.join(self.alice, "m9.eml")
        with open(big, "wb") as message:
            message.write((b"x" * 998 + b"\r\n") * 24_000)
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(15)
        sock.connect(("127.0.0.1", self.port))
        reader = sock.makefile("rb", buffering=0)
        self.assertTrue(reader.readline().startswith(b"+OK"))
        for line in (b"USER alice", b"PASS s3cret:x"):
            sock.sendall(line + b"\r\n")
            self.assertTrue(reader.readline().startswith(b"+OK"))
        sock.sendall(b"RETR 4\r\n")  # and read nothing more
        started = time.monotonic()
        self.wait_until(lambda: "INF,alice,127.0.0.1,Disconnected for inactivity."
                        in self.log_text())
        self.assertGreater(time.monotonic() - started, 1.9)
        self.assertIn("INF,alice,127.0.0.1,disconnected.", self.log_text())
        # The server has closed: what it sent is a cut transfer, never a whole one.
        received = b""
        while chunk := reader.read(1 << 16):
            received += chunk
        self.assertTrue(received.startswith(b"+OK 24000000 octets\r\n"), received[:40])
        self.assertFalse(received.endswith(b"\r\n.\r\n"))
        reader.close()
        sock.close()
        # Nothing was removed and the lock is free again.
        again = self.login()
        self.assertEqual(again.stat()[0], 4)
        again.quit()


    def test_client_that_stops_reading_a_listing_is_closed_once(self):
        # A listing longer than the socket buffers can hold (the kernel lets
        # a send buffer grow to 4 MiB): 100,000 UIDL lines of about 70 bytes.
        padding = "u" * 56
        for index in range(100_000):
            with open(os.path.join(self.alice, "%s%06d.eml" % (padding, index)), "wb") as message:
                message.write(b"x\r\n")
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(15)
        sock.connect(("127.0.0.1", self.port))
        reader = sock.makefile("rb", buffering=0)
        reader.readline()
        sock.sendall(b"USER alice\r\nPASS s3cret:x\r\nUIDL\r\n")  # and read nothing
        self.wait_until(lambda: "INF,alice,127.0.0.1,disconnected." in self.log_text())
        # Ended by the stalled send, not after a second wait for a command.
        log = self.log_text()
        self.assertEqual(log.count("INF,alice,127.0.0.1,Disconnected for inactivity."), 1)
        self.assertNotIn("[s]-ERR Disconnected for inactivity.", log)
        reader.close()
        sock.close()


class FailedLoginTest(ServiceCase):
    def test_three_wrong_passwords_are_slow_and_close_while_others_go_on(self):
        other = self.login("bob", "pw")
        guesser = RawSession(self.port)
        replies = []

        def guess():
            guesser.command("USER alice")
            replies.append((guesser.command("PASS wrong1"), time.monotonic()))
            guesser.command("USER alice")
            replies.append((guesser.command("PASS wrong2"), time.monotonic()))
            # AUTH PLAIN counts the same: "\0alice\0wrong3".
            replies.append((guesser.command("AUTH PLAIN AGFsaWNlAHdyb25nMw=="), time.monotonic()))
            replies.append((guesser.rest(), time.monotonic()))

        started = time.monotonic()
        thread = threading.Thread(target=guess)
        thread.start()
        # While the guesser waits for its answers, the other session is served at once.
        time.sleep(0.5)
        for _ in range(3):
            before = time.monotonic()
            self.assertEqual(other.noop(), b"+OK")
            self.assertLess(time.monotonic() - before, 0.5)
            time.sleep(0.3)
        thread.join(timeout=30)
        self.assertFalse(thread.is_alive())
        wrong = b'-ERR [AUTH] Password supplied for "alice" is incorrect.\r\n'
        self.assertEqual([reply for reply, _ in replies], [wrong, wrong, wrong, b""])
        times = [started] + [at for _, at in replies[:3]]
        for before, after in zip(times, times[1:]):
            self.assertGreater(after - before, 1.9)
        other.quit()
        guesser.close()
        log = self.log_text()
        self.assertEqual(log.count(",WAR,alice,127.0.0.1,Login failed."), 3)
        self.assertNotIn("wrong", log)

    def test_fail2ban_regex_finds_exactly_the_failed_logins(self):
        attempts = [("127.0.0.1", "alice"), ("::1", "nobody"),
                    ("127.0.0.1", "x,10.9.8.7"), ("::1", "alice")]
        for host, user in attempts:
            client = RawSession(self.port, host)
            client.command("USER " + user)
            self.assertTrue(client.command("PASS guess").startswith(b"-ERR [AUTH]"))
            client.close()
        good = self.login()  # a good login, and a few other lines, must not match
        good.stat()
        good.quit()
        self.wait_until(lambda: "alice,127.0.0.1,disconnected." in self.log_text())
        log = os.path.join(self.folder, "tarnel.log")
        with open(log, "rb") as text:
            self.assertGreater(len(text.read().splitlines()), 20)
        # One address per matched line, in log order: exactly the failed
        # logins, each with its real peer (not the address in the user name).
        result = subprocess.run(["fail2ban-regex", "--out", "ip", log, FILTER],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), [host for host, _ in attempts])


class IPv6Test(ServiceCase):
    def test_poplib_and_curl_log_in_over_ipv6_loopback(self):
        client = poplib.POP3("::1", self.port, timeout=10)
        client.user("alice")
        client.pass_("s3cret:x")
        self.assertEqual(client.stat()[0], 3)
        client.quit()
        listing = subprocess.run(
            ["curl", "--silent", "--show-error", "--max-time", "20", "--user", "alice:s3cret:x",
             "pop3://[::1]:%d/" % self.port], capture_output=True, check=True).stdout
        self.assertEqual(listing.count(b"\r\n"), 3)
        self.wait_until(lambda: self.log_text().count("INF,alice,::1,disconnected.") == 2)


class ListenTest(ServiceCase):
    settings = "Listen=127.0.0.1\r\n"

    def test_listen_on_ipv4_loopback_refuses_ipv6(self):
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("::1", self.port), timeout=5)
        client = self.login()
        self.assertEqual(client.stat()[0], 3)
        client.quit()


if __name__ == "__main__":
    pop3_client_test.SERVICE = os.path.abspath(sys.argv.pop(1))
    FILTER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
