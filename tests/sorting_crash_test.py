#!/usr/bin/env python3
"""The sorter under kill -9: tarnelsvc is killed at random moments while it
sorts a few hundred dropped messages and a POP3 client fetches and deletes
one user's mail. Nothing may be lost, nothing partial, nothing whose
deletion the client saw confirmed may come back, and a restart leaves no
temporary file behind.

Usage: sorting_crash_test.py PATH_TO_TARNELSVC
"""
import os
import poplib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from tarnel_testing import free_port, serving, user_list, wait_for

SERVICE = None
ROUNDS = 10
MESSAGES_PER_ROUND = 30
BODY_LINES = 3000  # about 100 KB, so that sorting a round takes a while


def content(number):
    """The message with `number` as the users get it."""
    body = b"".join(b"%d line %d\r\n" % (number, line) for line in range(BODY_LINES))
    return b"Subject: m%d\r\n\r\n" % number + body


def drop_name(number):
    # Every third name is one POP3 cannot serve as it is: long, or not ASCII.
    if number % 3 == 1:
        return "%d-%s.eml" % (number, "long" * 30)
    if number % 3 == 2:
        return "%d-caf\u00e9 men\u00fc.eml" % number
    return "%d.eml" % number


class CrashTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarnel-crash-")
        self.mailbox = os.path.join(self.folder, "MailBox")
        self.drop = os.path.join(self.folder, "Drop")
        self.backup = os.path.join(self.folder, "Backup")
        for folder in (self.mailbox, self.drop, self.backup):
            os.makedirs(folder)
        with open(os.path.join(self.folder, "tarnel.ini"), "w", newline="") as ini:
            ini.write("[TARNEL]\r\nMailBox=%s\r\nDrop=%s\r\nBackup=%s\r\nLogFile=%s\r\n" % (
                self.mailbox, self.drop, self.backup, os.path.join(self.folder, "tarnel.log")))
        with open(os.path.join(self.folder, "filter.txt"), "w", newline="") as filter_file:
            filter_file.write("[a@x.test]\r\nalice\r\nbob\r\n")
        with open(os.path.join(self.folder, "userlist.txt"), "w", newline="") as users:
            users.write(user_list({"alice": "pw", "bob": "pw"}))
        self.process = None
        self.port = None
        self.retrieved = set()    # numbers alice's client fetched whole
        self.deleted = set()      # numbers whose deletion alice's client saw confirmed
        self.came_back = []       # numbers seen again after a confirmed deletion
        self.bad_content = []     # (number, uid) of messages that were not whole
        self.bad_uids = []

    def tearDown(self):
        self.kill()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self):
        self.port = free_port()
        self.process = subprocess.Popen([SERVICE, "--dir", self.folder, "--port", str(self.port)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(serving(self.process, self.port), "tarnelsvc ended early or did not start")

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def drop_message(self, number):
        temporary = os.path.join(self.drop, ".tarnel-drop-%d" % number)
        with open(temporary, "wb") as message:
            message.write(b"x-sender: s@y.test\r\nx-receiver: a@x.test\r\n" + content(number))
        os.rename(temporary, os.path.join(self.drop, drop_name(number)))

    def fetch(self, user, delete):
        """Fetches every message of `user` (checking each), deleting them when
        asked; returns the numbers fetched. Raises on a broken connection."""
        client = poplib.POP3("127.0.0.1", self.port, timeout=10)
        try:
            client.user(user)
            client.pass_("pw")
            numbers = []
            for line in client.uidl()[1]:
                index, uid = line.split()
                if not re.fullmatch(rb"[\x21-\x7e]{1,70}", uid):
                    self.bad_uids.append(uid)
                text = b"".join(part + b"\r\n" for part in client.retr(int(index))[1])
                match = re.match(rb"Subject: m(\d+)\r\n", text)
                number = int(match.group(1)) if match else -1
                if text != content(number):
                    self.bad_content.append((number, uid))
                if user == "alice" and number in self.deleted:
                    self.came_back.append(number)
                if delete and text == content(number):
                    self.retrieved.add(number)
                numbers.append(number)
                if delete:
                    client.dele(int(index))
            client.quit()
            if delete:
                self.deleted.update(numbers)
            return numbers
        finally:
            client.close()

    def fetch_until(self, stop):
        while not stop.is_set():
            try:
                self.fetch("alice", delete=True)
            except (OSError, poplib.error_proto, EOFError):
                pass  # killed meanwhile, or alice logged in elsewhere
            time.sleep(0.02)

    def test_kill_9_loses_nothing_and_brings_nothing_back(self):
        rng = random.Random(9)
        number = 0
        for _ in range(ROUNDS):
            self.start()
            stop = threading.Event()
            client = threading.Thread(target=self.fetch_until, args=(stop,), daemon=True)
            client.start()
            try:
                for _ in range(MESSAGES_PER_ROUND):
                    self.drop_message(number)
                    number += 1
                # The scan starts half a second after the last change; kill
                # before, during or after it.
                time.sleep(rng.uniform(0.3, 1.2))
                self.kill()
            finally:
                stop.set()
                client.join()

        self.start()
        sorted_folder = os.path.join(self.drop, ".tarnel-sorted")
        self.assertTrue(wait_for(lambda: not [n for n in os.listdir(self.drop) if n.endswith(".eml")] and
                                 os.listdir(sorted_folder) == ["boot-id"], 60),
                        "Drop was not emptied: %s" % os.listdir(self.drop))
        remaining = self.fetch("alice", delete=False)
        at_bob = self.fetch("bob", delete=False)

        self.assertEqual(self.bad_content, [])
        self.assertEqual(self.bad_uids, [])
        self.assertEqual(self.came_back, [])
        self.assertEqual(set(remaining) & self.deleted, set())
        # A deletion whose answer the kill cut off may have happened: the
        # client had the message then, so it is not lost.
        self.assertEqual(sorted(set(remaining) | self.retrieved), list(range(number)))
        self.assertEqual(sorted(remaining), sorted(set(remaining)))  # no duplicates
        self.assertEqual(sorted(at_bob), list(range(number)))        # each once
        self.assertEqual(len(os.listdir(self.backup)), number)
        leftovers = [os.path.join(root, name) for root, _, names in os.walk(self.folder)
                     for name in names if name.startswith(".tarnel-")]
        self.assertEqual(leftovers, [])
        self.assertGreater(len(self.deleted), 0, "the client never deleted anything")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SERVICE = sys.argv[1]
    del sys.argv[1]
    unittest.main()
