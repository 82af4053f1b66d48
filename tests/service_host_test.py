#!/usr/bin/env python3
"""Runs the real tarnelsvc binary: signals, systemd notifications, exit codes."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

from tarnel_testing import free_port

BINARY = sys.argv.pop(1)


class ServiceHostTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        self.log = os.path.join(self.dir, "pop.log")
        os.mkdir(os.path.join(self.dir, "Drop"))
        os.mkdir(os.path.join(self.dir, "MailBox"))
        self.write_ini("[TARNEL]\r\nMailBox=%s/MailBox\r\nDrop=%s/Drop\r\nLogFile=%s\r\n"
                       % (self.dir, self.dir, self.log))
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify_path = os.path.join(self.dir, "notify")
        self.notify.bind(self.notify_path)
        self.notify.settimeout(10)
        self.port = free_port()

    def tearDown(self):
        self.notify.close()
        self.folder.cleanup()

    def write_ini(self, text):
        with open(os.path.join(self.dir, "tarnel.ini"), "w", newline="") as ini:
            ini.write(text)

    def start(self, *extra):
        env = dict(os.environ, NOTIFY_SOCKET=self.notify_path)
        return subprocess.Popen([BINARY, "--dir", self.dir, "--port", str(self.port), *extra],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def notification(self):
        return self.notify.recv(4096).decode()

    def expect_notification(self, text):
        for _ in range(10):
            if text in self.notification():
                return
        self.fail("no notification " + text)

    def texts(self):
        with open(self.log, encoding="utf-8", newline="") as log:
            lines = log.read().split("\r\n")
        return [line[20:] for line in lines if len(line) > 20 and line[4] == "/"]

    def test_pause_continue_and_stop(self):
        service = self.start()
        self.expect_notification("READY=1")
        service.send_signal(signal.SIGUSR1)
        self.expect_notification("STATUS=paused")
        service.send_signal(signal.SIGUSR1)  # a pause while paused changes nothing
        self.expect_notification("STATUS=paused")

        client = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        client.settimeout(0.3)
        with self.assertRaises(socket.timeout):  # held without a greeting
            client.recv(100)
        client.settimeout(10)
        service.send_signal(signal.SIGUSR2)
        self.expect_notification("STATUS=running")
        self.assertTrue(client.recv(100).startswith(b"+OK "))
        service.send_signal(signal.SIGUSR2)  # a continue while running changes nothing
        self.expect_notification("STATUS=running")

        service.send_signal(signal.SIGTERM)
        self.expect_notification("STOPPING=1")
        self.assertEqual(service.wait(timeout=20), 0)
        self.assertEqual(client.recv(100), b"")  # the stop closed the idle session
        client.close()
        texts = self.texts()
        self.assertEqual(texts.count("INF,-,(pop),POP3 Service Paused."), 1)
        self.assertEqual(texts[-1], "INF,-,(pop),POP3 Service was finished.")
        self.assertLess(texts.index("INF,-,(pop),POP3 Service running."),
                        texts.index("INF,(not logged in),127.0.0.1,disconnected."))

    def test_sigint_stops_too(self):
        service = self.start()
        self.expect_notification("READY=1")
        service.send_signal(signal.SIGINT)
        self.assertEqual(service.wait(timeout=20), 0)
        self.assertEqual(self.texts()[-1], "INF,-,(pop),POP3 Service was finished.")

    def test_second_stop_signal_while_stopping_changes_nothing(self):
        service = self.start()
        self.expect_notification("READY=1")
        # A logged-in idle client keeps the stop busy for a moment.
        client = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.assertTrue(client.recv(100).startswith(b"+OK "))
        service.send_signal(signal.SIGTERM)
        self.expect_notification("STOPPING=1")
        service.send_signal(signal.SIGINT)
        service.send_signal(signal.SIGTERM)
        self.assertEqual(service.wait(timeout=20), 0)
        client.close()
        texts = self.texts()
        self.assertEqual(texts.count("INF,-,(pop),POP3 Service running."), 1, texts)
        self.assertEqual(texts.count("INF,-,(pop),POP3 Service finishing..."), 1, texts)
        self.assertEqual(texts[-1], "INF,-,(pop),POP3 Service was finished.")

    def test_taken_port_exits_1_with_one_line(self):
        with socket.socket() as other:
            other.bind(("0.0.0.0", self.port))
            other.listen()
            service = self.start()
            _, err = service.communicate(timeout=20)
        self.assertEqual(service.returncode, 1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("port %d" % self.port, err)
        self.assertIn(self.log, err)
        self.assertEqual(self.texts(),
                         ["ERR,-,(pop),Cannot Listen. Have other services already started?"])

    def test_start_up_names_each_problem_on_stderr_and_in_the_log(self):
        missing = os.path.join(self.dir, "missing")
        cases = [
            ("[other]\r\nMailBox=/x\r\n",
             ["%s/tarnel.ini has no [TARNEL] section; running with empty settings" % self.dir],
             None),
            ("[TARNEL]\r\nMailBox=%s/MailBox\r\nDrop=%s/Drop\r\nLogFile=%s/pop.log\r\n"
             % (self.dir, self.dir, missing),
             ["the folder of LogFile %s/pop.log does not exist; running without a log" % missing],
             None),
            ("[TARNEL]\r\nMailBox=%s/box\r\nDrop=%s/drop\r\nLogFile=%s\r\n"
             % (missing, missing, self.log),
             ["MailBox folder %s/box does not exist" % missing,
              "Drop folder %s/drop does not exist" % missing],
             ["WAR,-,(pop),MailBox folder %s/box does not exist." % missing,
              "WAR,-,(pop),Drop folder %s/drop does not exist." % missing]),
        ]
        for ini, warnings, logged in cases:
            with self.subTest(ini=ini):
                self.write_ini(ini)
                service = self.start()
                self.expect_notification("READY=1")
                service.send_signal(signal.SIGTERM)
                _, err = service.communicate(timeout=20)
                self.assertEqual(service.returncode, 0)
                self.assertEqual(err.splitlines(), ["tarnelsvc: warning: " + w for w in warnings])
                if logged is not None:
                    self.assertEqual(self.texts()[:2], logged)
                    os.remove(self.log)

    def test_unreadable_settings_file_is_one_line(self):
        ini = os.path.join(self.dir, "tarnel.ini")
        os.remove(ini)
        os.mkdir(ini)  # exists, but cannot be read as a file
        service = self.start()
        self.expect_notification("READY=1")
        service.send_signal(signal.SIGTERM)
        _, err = service.communicate(timeout=20)
        self.assertEqual(service.returncode, 0)
        self.assertEqual(err.splitlines(),
                         ["tarnelsvc: warning: cannot read %s (Is a directory); running with "
                          "empty settings" % ini])

    def test_bad_value_exits_64_with_one_line(self):
        self.write_ini("[TARNEL]\r\nMailBox=/%s\r\nLogFile=%s\r\n" % ("m" * 300, self.log))
        result = subprocess.run([BINARY, "--dir", self.dir], capture_output=True, text=True,
                                timeout=20)
        self.assertEqual(result.returncode, 64)
        self.assertEqual(result.stderr, "tarnelsvc: %s/tarnel.ini: MailBox is 301 bytes long; "
                                        "the longest allowed is 259\n" % self.dir)
        self.assertFalse(os.path.exists(self.log))

    def test_command_line(self):
        cases = [(["--port", "0"], 64), (["--port", "70000"], 64), (["--bogus"], 64),
                 (["--port"], 64), (["--help"], 0), (["--version"], 0)]
        for args, code in cases:
            with self.subTest(args=args):
                result = subprocess.run([BINARY, "--dir", self.dir, *args],
                                        capture_output=True, text=True, timeout=20)
                self.assertEqual(result.returncode, code, result.stderr)
        result = subprocess.run([BINARY, "--dir", os.path.join(self.dir, "missing")],
                                capture_output=True, text=True, timeout=20)
        self.assertEqual(result.returncode, 64)
        self.assertIn("not a folder", result.stderr)


if __name__ == "__main__":
    unittest.main()
