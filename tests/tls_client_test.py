#!/usr/bin/env python3
"""POP3 over TLS end to end: the real tarnelsvc with a certificate made at test
time, against Python's poplib and ssl, curl and openssl s_client.

Usage: tls_client_test.py PATH_TO_TARNELSVC
"""
import base64
import os
import poplib
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from tarnel_testing import add_user, free_port, make_certificate, wait_for

SERVICE = None
GREETING = b"+OK TARNEL Version 0.1\r\n"
REFUSED = b"-ERR [AUTH] Plaintext authentication is disabled; use STLS or port 995.\r\n"
COMMON_CAPABILITIES = [b"TOP", b"UIDL", b"RESP-CODES", b"AUTH-RESP-CODE", b"PIPELINING"]
IMPLEMENTATION = b"IMPLEMENTATION Tarnel 0.1"


def read_line(sock):
    """One line with its CR LF, byte by byte, so nothing behind it is taken."""
    line = b""
    while not line.endswith(b"\n"):
        byte = sock.recv(1)
        if not byte:
            break
        line += byte
    return line


def listening_ports(pid):
    """The TCP ports that process `pid` listens on, from /proc."""
    listening = {}
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as table:
            for row in table.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A":  # LISTEN
                    listening[fields[9]] = int(fields[1].split(":")[-1], 16)
    ports = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        if target.startswith("socket:[") and target[8:-1] in listening:
            ports.append(listening[target[8:-1]])
    return sorted(ports)


def read_capabilities(sock):
    """Sends CAPA and returns the listed lines without the status and the dot."""
    sock.sendall(b"CAPA\r\n")
    assert read_line(sock) == b"+OK Capability list follows\r\n"
    lines = []
    while (line := read_line(sock)) != b".\r\n":
        lines.append(line.rstrip(b"\r\n"))
    return lines


class TlsServiceCase(unittest.TestCase):
    """tarnelsvc in a fresh folder with a self-signed certificate for localhost;
    user "alice" with password "s3cret:x" and two messages."""

    settings = ""  # more lines for tarnel.ini

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarnel-tls-")
        self.log = os.path.join(self.folder, "pop.log")
        alice = os.path.join(self.folder, "MailBox", "alice")
        os.makedirs(alice)
        os.makedirs(os.path.join(self.folder, "Drop"))
        self.certificate, self.key = make_certificate(os.path.join(self.folder, "server"))
        with open(self.certificate) as pem:
            self.trusted = pem.read()  # what clients accept: this and later certificates
        add_user(self.folder, "alice", "s3cret:x")
        self.messages = [b"Subject: one\r\n\r\nfirst\r\n",
                         b"Subject: big\r\n\r\n" + b"0123456789abcdef\r\n" * 120000]
        for index, text in enumerate(self.messages):
            path = os.path.join(alice, "m%d.eml" % index)
            with open(path, "wb") as message:
                message.write(text)
            os.utime(path, (1_000_000 + index, 1_000_000 + index))
        self.port, self.pop3s_port = free_port(), free_port()
        self.process = None

    def tearDown(self):
        if self.process is not None:
            self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def write_settings(self, tls=True, extra=""):
        lines = ["[TARNEL]", "MailBox=" + os.path.join(self.folder, "MailBox"),
                 "Drop=" + os.path.join(self.folder, "Drop"), "LogFile=" + self.log]
        if tls:
            lines += ["TlsCertificate=" + self.certificate, "TlsKey=" + self.key]
        with open(os.path.join(self.folder, "tarnel.ini"), "w", newline="") as ini:
            ini.write("\r\n".join(lines) + "\r\n" + self.settings + extra)

    def start(self, tls=True, extra=""):
        self.write_settings(tls, extra)
        logged = len(self.log_text())
        self.process = subprocess.Popen(
            [SERVICE, "--dir", self.folder, "--port", str(self.port),
             "--pop3s-port", str(self.pop3s_port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Both listeners are open before the accept loop logs its start.
        if not wait_for(lambda: "POP3 Service Start." in self.log_text()[logged:]
                        or self.process.poll() is not None, 20):
            self.fail("tarnelsvc did not start")
        self.assertIsNone(self.process.poll(), "tarnelsvc exited")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=30)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.process.stderr.close()
            self.process = None
        self.assertEqual(code, 0)

    def log_text(self):
        try:
            with open(self.log, "rb") as log:
                return log.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_texts(self):
        """The log lines without their time stamps."""
        return [line[20:] for line in self.log_text().split("\r\n")
                if len(line) > 20 and line[4] == "/"]

    def context(self):
        """A client context that checks the server's certificate for localhost."""
        return ssl.create_default_context(cadata=self.trusted)

    def plain(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.assertEqual(read_line(sock), GREETING)
        return sock

    def implicit(self, context=None):
        raw = socket.create_connection(("127.0.0.1", self.pop3s_port), timeout=10)
        sock = (context or self.context()).wrap_socket(raw, server_hostname="localhost")
        self.assertEqual(read_line(sock), GREETING)
        return sock

    def starttls(self):
        sock = self.plain()
        sock.sendall(b"STLS\r\n")
        self.assertEqual(read_line(sock), b"+OK Begin TLS negotiation.\r\n")
        return self.context().wrap_socket(sock, server_hostname="localhost")

    def command(self, sock, line):
        sock.sendall(line + b"\r\n")
        return read_line(sock)

    def login(self, sock):
        self.assertEqual(self.command(sock, b"USER alice"), b"+OK Password required for alice\r\n")
        self.assertTrue(self.command(sock, b"PASS s3cret:x").startswith(b"+OK alice has 2 "))


class RealClientsTest(TlsServiceCase):
    def test_poplib_over_implicit_tls_and_after_stls(self):
        self.start()
        client = poplib.POP3_SSL("127.0.0.1", self.pop3s_port, context=self.context(),
                                 timeout=20)
        self.assertEqual(client.sock.version(), "TLSv1.3")
        self.assertNotIn("STLS", client.capa())
        self.assertEqual(client.capa()["SASL"], ["PLAIN"])
        client.user("alice")
        client.pass_("s3cret:x")
        self.assertEqual(client.stat(), (2, sum(len(text) for text in self.messages)))
        _, lines, _ = client.retr(2)  # 2 MB through TLS records and partial writes
        self.assertEqual(b"\r\n".join(lines) + b"\r\n", self.messages[1])
        client.quit()

        client = poplib.POP3("127.0.0.1", self.port, timeout=20)
        self.assertIn("STLS", client.capa())
        client.stls(self.context())
        self.assertNotIn("STLS", client.capa())  # asked again inside TLS
        client.user("alice")
        client.pass_("s3cret:x")
        _, lines, _ = client.retr(1)
        self.assertEqual(b"\r\n".join(lines) + b"\r\n", self.messages[0])
        client.quit()

    def test_curl_over_implicit_tls_and_stls(self):
        self.start()
        curl = ["curl", "--silent", "--show-error", "--max-time", "30",
                "--cacert", self.certificate, "--user", "alice:s3cret:x"]
        listing = subprocess.run(curl + ["pop3s://127.0.0.1:%d/" % self.pop3s_port],
                                 capture_output=True, check=True).stdout
        self.assertEqual(listing, b"1 %d\r\n2 %d\r\n" % tuple(len(t) for t in self.messages))
        fetched = subprocess.run(curl + ["--ssl-reqd", "pop3://127.0.0.1:%d/1" % self.port],
                                 capture_output=True, check=True).stdout
        self.assertEqual(fetched, self.messages[0])
        self.assertIn("(not logged in),127.0.0.1,[r]STLS", self.log_text())

    def test_openssl_s_client_starttls(self):
        self.start()
        result = subprocess.run(
            ["openssl", "s_client", "-starttls", "pop3", "-connect",
             "127.0.0.1:%d" % self.port, "-CAfile", self.certificate, "-verify_return_error",
             "-ign_eof", "-quiet"],
            input=b"CAPA\r\nQUIT\r\n", capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.split(b"\r\n")
        self.assertEqual(lines[0], b"+OK Capability list follows")
        self.assertNotIn(b"STLS", lines)
        self.assertIn(b"USER", lines)
        self.assertTrue(any(line.startswith(b"+OK Pop server at ") for line in lines))


class StartTlsTest(TlsServiceCase):
    def test_commands_sent_with_stls_are_dropped_not_run_inside_tls(self):
        self.start()
        sock = self.plain()
        sock.sendall(b"STLS\r\nUSER alice\r\n")  # one packet
        self.assertEqual(read_line(sock), b"+OK Begin TLS negotiation.\r\n")
        sock = self.context().wrap_socket(sock, server_hostname="localhost")
        # The first reply inside TLS answers NOOP: USER was never read.
        self.assertEqual(self.command(sock, b"NOOP"), b"+OK\r\n")
        self.assertEqual(self.command(sock, b"PASS s3cret:x"), b'-ERR Unknown command: "PASS"\r\n')
        sock.close()
        self.assertNotIn("[r]USER alice", self.log_text())

    def test_stls_refused_inside_tls_and_after_user(self):
        self.start()
        for sock in (self.implicit(), self.starttls()):
            self.assertEqual(self.command(sock, b"STLS"),
                             b"-ERR Command not permitted when TLS active.\r\n")
            sock.close()
        sock = self.plain()
        self.assertEqual(self.command(sock, b"USER alice"), b"+OK Password required for alice\r\n")
        self.assertEqual(self.command(sock, b"STLS"),
                         b"-ERR Command not permitted after USER or AUTH.\r\n")
        self.assertEqual(self.command(sock, b"PASS s3cret:x")[:15], b"+OK alice has 2")
        sock.close()

    def test_capabilities_per_state_and_connection(self):
        self.start()
        user_and_sasl = [b"USER", b"SASL PLAIN"]
        plain = self.plain()
        self.assertEqual(read_capabilities(plain),
                         COMMON_CAPABILITIES + user_and_sasl + [b"STLS", IMPLEMENTATION])
        self.command(plain, b"USER alice")
        self.assertEqual(read_capabilities(plain),
                         COMMON_CAPABILITIES + user_and_sasl + [IMPLEMENTATION])
        plain.close()
        for ended, sock in enumerate((self.implicit(), self.starttls()), start=1):
            self.assertEqual(read_capabilities(sock),
                             COMMON_CAPABILITIES + user_and_sasl + [IMPLEMENTATION])
            self.login(sock)
            self.assertEqual(read_capabilities(sock), COMMON_CAPABILITIES + [IMPLEMENTATION])
            sock.close()
            # alice's mailbox is free again before the next login
            self.assertTrue(wait_for(
                lambda: self.log_text().count("alice,127.0.0.1,disconnected.") == ended))

    def test_listeners_and_stls_follow_the_settings(self):
        self.start()
        self.assertEqual(listening_ports(self.process.pid), sorted([self.port, self.pop3s_port]))
        self.stop()

        self.pop3s_port = 0  # no implicit TLS; STLS still works
        self.start()
        self.assertEqual(listening_ports(self.process.pid), [self.port])
        sock = self.starttls()
        self.login(sock)
        sock.close()
        self.stop()

        self.pop3s_port = free_port()
        self.start(tls=False)  # no certificate: nothing of TLS
        self.assertEqual(listening_ports(self.process.pid), [self.port])
        sock = self.plain()
        self.assertEqual(read_capabilities(sock),
                         COMMON_CAPABILITIES + [b"USER", b"SASL PLAIN", IMPLEMENTATION])
        self.assertEqual(self.command(sock, b"STLS"), b'-ERR Unknown command: "STLS"\r\n')
        self.login(sock)
        sock.close()


class PlaintextLoginTest(TlsServiceCase):
    def test_never_refuses_login_in_clear_and_allows_it_after_stls(self):
        self.start(extra="PlaintextLogin=never\r\n")
        sock = self.plain()
        self.assertEqual(read_capabilities(sock), COMMON_CAPABILITIES + [b"STLS", IMPLEMENTATION])
        self.assertEqual(self.command(sock, b"USER alice"), REFUSED)
        self.assertEqual(self.command(sock, b"PASS s3cret:x"), b'-ERR Unknown command: "PASS"\r\n')
        credentials = base64.b64encode(b"\0alice\0s3cret:x")
        self.assertEqual(self.command(sock, b"AUTH PLAIN " + credentials), REFUSED)
        self.assertEqual(self.command(sock, b"AUTH"), REFUSED)
        # A refused USER does not stop the switch to TLS.
        sock.sendall(b"STLS\r\n")
        self.assertEqual(read_line(sock), b"+OK Begin TLS negotiation.\r\n")
        sock = self.context().wrap_socket(sock, server_hostname="localhost")
        self.login(sock)
        sock.close()
        sock = self.implicit()
        self.assertTrue(self.command(sock, b"AUTH PLAIN " + credentials).startswith(b"+OK alice"))
        sock.close()

    def test_default_with_a_certificate_allows_loopback_clients(self):
        self.start()
        sock = self.plain()
        self.login(sock)
        sock.close()

    def test_allow_and_a_bad_value(self):
        self.start(extra="PlaintextLogin=allow\r\n")
        sock = self.plain()
        self.login(sock)
        sock.close()
        self.stop()
        self.write_settings(extra="PlaintextLogin=sometimes\r\n")
        result = subprocess.run([SERVICE, "--dir", self.folder, "--port", str(self.port)],
                                capture_output=True, text=True, timeout=20)
        self.assertEqual(result.returncode, 64)
        self.assertIn("PlaintextLogin", result.stderr)
        self.assertIn("'sometimes'", result.stderr)


class CertificateTest(TlsServiceCase):
    def served_certificate(self):
        sock = self.implicit()
        der = sock.getpeercert(binary_form=True)
        sock.close()
        return der

    def stored_certificate(self, path):
        with open(path) as pem:
            return ssl.PEM_cert_to_DER_cert(pem.read())

    def test_sighup_reloads_a_good_pair_and_keeps_the_old_one_for_a_broken_pair(self):
        self.start()
        first = self.stored_certificate(self.certificate)
        self.assertEqual(self.served_certificate(), first)
        open_session = self.implicit()
        self.login(open_session)

        new_certificate, new_key = make_certificate(os.path.join(self.folder, "renewed"))
        with open(new_certificate) as pem:
            self.trusted += pem.read()
        os.replace(new_certificate, self.certificate)
        os.replace(new_key, self.key)
        self.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "TLS certificate reloaded." in self.log_text()))
        second = self.stored_certificate(self.certificate)
        self.assertNotEqual(second, first)
        self.assertEqual(self.served_certificate(), second)
        self.assertEqual(self.command(open_session, b"NOOP"), b"+OK\r\n")  # goes on

        with open(self.certificate, "w") as broken:
            broken.write("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
        self.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "Cannot reload" in self.log_text()))
        errors = [text for text in self.log_texts() if text.startswith("ERR,")]
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].startswith(
            "ERR,-,(pop),Cannot reload the TLS certificate: %s: " % self.certificate), errors)
        self.assertTrue(errors[0].endswith("; the previous one stays in use."), errors)
        self.assertEqual(self.served_certificate(), second)
        self.assertEqual(self.command(open_session, b"QUIT")[:18], b"+OK Pop server at ")
        open_session.close()

    def test_sighup_reopens_the_log_after_rotation(self):
        self.start()
        os.rename(self.log, self.log + ".1")
        self.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: os.path.exists(self.log)))
        self.plain().close()
        self.assertTrue(wait_for(lambda: "disconnected." in self.log_text()))
        text = self.log_text()
        self.assertTrue(text.startswith("\r\n ------- Session created on "), text)
        self.assertIn("(not logged in),127.0.0.1,connected.", text)
        with open(self.log + ".1", encoding="utf-8") as old:
            self.assertNotIn("connected.", old.read())

    def test_start_fails_on_a_pair_that_does_not_load(self):
        other_certificate, other_key = make_certificate(os.path.join(self.folder, "other"))
        missing = os.path.join(self.folder, "missing.crt")
        cases = [
            (missing, self.key, "%s: No such file or directory" % missing),
            (self.certificate, other_key,
             "%s: key values mismatch (not the key of %s)" % (other_key, self.certificate)),
        ]
        for certificate, key, reason in cases:
            with self.subTest(reason=reason):
                if os.path.exists(self.log):
                    os.remove(self.log)
                self.certificate, self.key = certificate, key
                self.write_settings()
                result = subprocess.run(
                    [SERVICE, "--dir", self.folder, "--port", str(self.port)],
                    capture_output=True, text=True, timeout=20)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertEqual(self.log_texts()[0],
                                 "ERR,-,(pop),Cannot load the TLS certificate: " + reason)


class ImplicitTlsTest(TlsServiceCase):
    settings = "MaxSessionsPerAddress=50\r\n"  # all 50 places from 127.0.0.1

    def test_fifty_places_are_shared_by_both_listeners(self):
        self.start()
        sessions = [self.plain() for _ in range(25)] + [self.implicit() for _ in range(25)]
        busy = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.assertEqual(read_line(busy), b"-ERR [SYS/TEMP] Busy\r\n")
        self.assertEqual(busy.recv(10), b"")
        busy.close()
        with self.assertRaises(OSError):  # closed before the handshake
            self.implicit()
        sessions.pop().close()
        self.assertTrue(wait_for(lambda: self.log_text().count("disconnected.") == 3))
        sessions.append(self.implicit())
        for sock in sessions:
            sock.close()

    def test_time_outs_hold_for_tls_sessions(self):
        self.start(extra="LoginTimeout=2\r\nIdleTimeout=2\r\n")
        silent = self.implicit()
        self.assertEqual(read_line(silent), b"-ERR Disconnected for inactivity.\r\n")
        silent.close()
        idle = self.implicit()
        idle.sendall(b"USER alice\r\nPASS s3cret:x\r\n")
        read_line(idle)
        self.assertTrue(read_line(idle).startswith(b"+OK alice has 2 messages"))
        self.assertEqual(read_line(idle), b"-ERR Disconnected for inactivity.\r\n")
        idle.close()
        self.assertTrue(wait_for(lambda: "INF,alice,127.0.0.1,Disconnected for inactivity."
                                 in self.log_text()))

    def test_a_client_that_stops_reading_is_closed_after_the_idle_time(self):
        big = os.path.join(self.folder, "MailBox", "alice", "m2.eml")
        with open(big, "wb") as message:  # far more than the socket buffers hold
            message.write((b"x" * 998 + b"\r\n") * 24_000)
        os.utime(big, (1_000_002, 1_000_002))
        self.start(extra="IdleTimeout=2\r\nTransferPause=0\r\n")
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(15)
        raw.connect(("127.0.0.1", self.pop3s_port))
        sock = self.context().wrap_socket(raw, server_hostname="localhost")
        self.assertEqual(read_line(sock), GREETING)
        sock.sendall(b"USER alice\r\nPASS s3cret:x\r\n")
        read_line(sock)
        self.assertTrue(read_line(sock).startswith(b"+OK alice has 3 messages"))
        sock.sendall(b"RETR 3\r\n")  # and read nothing more
        self.assertTrue(wait_for(lambda: "INF,alice,127.0.0.1,Disconnected for inactivity."
                                 in self.log_text()))
        sock.close()

    def test_failed_handshake_is_logged_once_with_address_and_reason(self):
        self.start()
        sock = socket.create_connection(("127.0.0.1", self.pop3s_port), timeout=10)
        sock.sendall(b"USER alice\r\n")  # plain text where a handshake belongs
        try:
            sock.recv(100)  # at most an alert, then the close
        except OSError:
            pass
        sock.close()
        self.assertTrue(wait_for(lambda: "disconnected." in self.log_text()))
        texts = [t for t in self.log_texts() if ",127.0.0.1," in t]
        self.assertEqual(texts, ["INF,(not logged in),127.0.0.1,connected.",
                                 "WAR,(not logged in),127.0.0.1,TLS handshake failed: "
                                 "wrong version number",
                                 "INF,(not logged in),127.0.0.1,disconnected."])

    def test_resumption_alpn_and_versions(self):
        self.start()
        context = self.context()
        first = self.implicit(context)
        self.assertEqual(self.command(first, b"NOOP"), b"+OK\r\n")  # the ticket has arrived
        ticket = first.session
        first.close()
        raw = socket.create_connection(("127.0.0.1", self.pop3s_port), timeout=10)
        again = context.wrap_socket(raw, server_hostname="localhost", session=ticket)
        self.assertEqual(read_line(again), GREETING)
        self.assertTrue(again.session_reused)
        again.close()

        context = self.context()
        context.set_alpn_protocols(["pop3"])
        sock = self.implicit(context)
        self.assertEqual(sock.selected_alpn_protocol(), "pop3")
        sock.close()
        context = self.context()
        context.set_alpn_protocols(["imap"])  # meant for another protocol: refused
        with self.assertRaises(ssl.SSLError):
            self.implicit(context)

        context = self.context()
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        sock = self.implicit(context)
        self.assertEqual(sock.version(), "TLSv1.2")
        sock.close()


if __name__ == "__main__":
    SERVICE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
