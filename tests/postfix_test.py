#!/usr/bin/env python3
"""End to end with a real Postfix: SMTP in (smtplib) -> Postfix -> the pipe
transport exactly as README.md writes it -> tarnel-drop -> Drop -> tarnelsvc
-> poplib.

A private Postfix instance runs from its own configuration and queue folders
in a temporary folder, listening on 127.0.0.1 only, on a free port; the test
starts and stops it. Postfix's master must run as root, so the test is
skipped (exit code 77, with the reason) when not run as root or when Postfix
is not installed.

Usage: postfix_test.py PATH_TO_TARNELSVC PATH_TO_TARNEL_DROP
"""
import os
import poplib
import pwd
import re
import shutil
import signal
import smtplib
import subprocess
import sys
import tempfile
import time
import unittest

from tarnel_testing import accepts_connections, free_port, serving, user_list, wait_for

SERVICE = None
DROP_TOOL = None
SKIPPED = 77
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
POSTFIX = "/usr/sbin/postfix"
PIPE_USER = "nobody"

# The parts of main.cf that make the instance private: its own folders and
# log, loopback only. What Tarnel needs comes from README.md.
PRIVATE_MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {root}/queue
data_directory = {root}/data
meta_directory = /etc/postfix
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
myhostname = mx.example.org
mydomain = example.org
alias_maps =
alias_database =
smtputf8_enable = no
maillog_file = {root}/maillog
maillog_file_prefixes = {root}
"""

# Only the services a delivery through a pipe needs.
PRIVATE_MASTER_CF = """\
127.0.0.1:{port} inet n - n - - smtpd
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""

USERS = ["u%d" % n for n in range(40)] + ["alice", "carol", "dave", "mallory", "postmaster"]
FILTER = "".join("[u%d@example.org]\r\nu%d\r\n" % (n, n) for n in range(40)) + (
    "[alice@example.org]\r\nalice\r\n[carol@example.org]\r\ncarol\r\n"
    "[dave@example.net]\r\ndave\r\n[mallory@example.org]\r\nmallory\r\n"
    "[default]\r\npostmaster\r\n")


def readme_postfix_blocks():
    """The code blocks of README.md's Postfix section: master.cf, then main.cf
    for a domain of its own, then main.cf for the local domains."""
    with open(README, encoding="utf-8") as readme:
        text = readme.read()
    section = text[text.index("### Handing mail over from Postfix"):]
    section = section[:section.index("\n## ")]
    return re.findall(r"```\n(.*?)```", section, re.S)


def message(subject, extra_headers=b"", body=b"Hello.\r\n.leading dot\r\nlast line\r\n"):
    return (b"From: Bob <bob@sender.test>\r\nTo: list@example.org\r\nSubject: " + subject +
            b"\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject.replace(b" ", b".") +
            b"@sender.test>\r\n" + extra_headers + b"\r\n" + body)


class PostfixTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tarnel-postfix-")
        os.chmod(self.root, 0o755)  # Postfix's and the pipe's users look inside
        self.tarnel = os.path.join(self.root, "tarnel")
        self.mailbox = os.path.join(self.tarnel, "MailBox")
        self.drop = os.path.join(self.tarnel, "Drop")
        self.log = os.path.join(self.tarnel, "tarnel.log")
        for folder in (self.mailbox, self.drop, os.path.join(self.root, "queue"),
                       os.path.join(self.root, "data"), os.path.join(self.root, "conf")):
            os.makedirs(folder)
        os.chmod(self.tarnel, 0o755)
        nobody = pwd.getpwnam(PIPE_USER)
        os.chown(self.drop, nobody.pw_uid, nobody.pw_gid)
        postfix = pwd.getpwnam("postfix")
        os.chown(os.path.join(self.root, "data"), postfix.pw_uid, postfix.pw_gid)
        self.write(os.path.join(self.tarnel, "tarnel.ini"), "[TARNEL]\r\nMailBox=%s\r\nDrop=%s\r\nLogFile=%s\r\n"
                   % (self.mailbox, self.drop, self.log))
        os.chmod(os.path.join(self.tarnel, "tarnel.ini"), 0o644)
        self.write(os.path.join(self.tarnel, "filter.txt"), FILTER)
        self.write(os.path.join(self.tarnel, "userlist.txt"),
                   user_list({user: "pw-" + user for user in USERS}))
        self.service = None
        self.start_service()
        self.smtp_port = free_port()
        self.start_postfix()

    def tearDown(self):
        self.stop_postfix()
        if self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            try:
                self.service.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    @staticmethod
    def write(path, text):
        with open(path, "w", newline="") as file:
            file.write(text)

    def start_service(self):
        self.pop_port = free_port()
        self.service = subprocess.Popen(
            [SERVICE, "--dir", self.tarnel, "--port", str(self.pop_port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(serving(self.service, self.pop_port), "tarnelsvc did not start listening")

    def start_postfix(self):
        master_block, own_domain, local_domains = readme_postfix_blocks()
        for written, here in (("user=tarnel", "user=" + PIPE_USER),
                              ("/usr/local/sbin/tarnel-drop", DROP_TOOL),
                              ("/etc/tarnel", self.tarnel)):
            self.assertIn(written, master_block)
            master_block = master_block.replace(written, here)
        conf = os.path.join(self.root, "conf")
        self.write(os.path.join(conf, "main.cf"),
                   PRIVATE_MAIN_CF.format(root=self.root) + own_domain + local_domains)
        self.write(os.path.join(conf, "master.cf"),
                   PRIVATE_MASTER_CF.format(port=self.smtp_port) + master_block)
        result = subprocess.run([POSTFIX, "-c", conf, "start"], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.maillog().encode())
        self.assertTrue(wait_for(lambda: self.master_pid() is not None), "no Postfix master")
        self.assertTrue(wait_for(lambda: accepts_connections(self.smtp_port), 30),
                        "Postfix did not start listening")

    def master_pid(self):
        try:
            with open(os.path.join(self.root, "queue", "pid", "master.pid")) as pid_file:
                pid = int(pid_file.read().strip())
        except (OSError, ValueError):
            return None
        return pid if os.path.exists("/proc/%d" % pid) else None

    def stop_postfix(self):
        pid = self.master_pid()
        if pid is None:
            return
        os.kill(pid, signal.SIGTERM)  # the master ends its own processes
        if not wait_for(lambda: not os.path.exists("/proc/%d" % pid), 20):
            os.kill(pid, signal.SIGKILL)

    def maillog(self):
        try:
            with open(os.path.join(self.root, "maillog"), errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def stored(self):
        """{user: {file name: bytes}} of every delivered message."""
        found = {}
        for user in os.listdir(self.mailbox):
            folder = os.path.join(self.mailbox, user)
            for name in os.listdir(folder):
                if name.endswith(".eml"):
                    with open(os.path.join(folder, name), "rb") as copy:
                        found.setdefault(user, {})[name] = copy.read()
        return found

    def fetch(self, user):
        """{unique id: served bytes} from POP3; checks LIST's sizes on the way."""
        client = poplib.POP3("127.0.0.1", self.pop_port, timeout=20)
        try:
            client.user(user)
            client.pass_("pw-" + user)
            sizes = [int(line.split()[1]) for line in client.list()[1]]
            ids = [line.split()[1] for line in client.uidl()[1]]
            served = {}
            for number, (size, uid) in enumerate(zip(sizes, ids), start=1):
                self.assertRegex(uid, rb"^[\x21-\x7e]{1,70}$")
                text = b"".join(line + b"\r\n" for line in client.retr(number)[1])
                self.assertEqual(len(text), size, "LIST size differs from the served size")
                served[uid.decode() + ".eml"] = text  # the unique id is the name without ".eml"
            client.quit()
            return served
        finally:
            client.close()

    def test_mail_from_smtp_reaches_pop3_byte_for_byte(self):
        many = ["u%d@example.org" % n for n in range(40)]
        big_header = b"".join(b"X-Trace-%03d: %s\r\n" % (n, b"t" * 60) for n in range(170))
        self.assertGreater(len(big_header), 12 * 1024)
        sent = [
            # (sender, recipients, message as sent, copies as the users get them)
            ("bob@sender.test", many, message(b"forty"), None),
            ("bob@sender.test", ["alice@example.org"], message(b"big header", big_header), None),
            ("bob@sender.test", ["Carol@EXAMPLE.ORG"], message(b"upper case"), None),
            ("bob@sender.test", ["alice+news@example.org"], message(b"plus address"), None),
            ("", ["alice@example.org"], message(b"bounce"), None),
            ("bob@sender.test", ["Dave@Example.NET"],
             message(b"no final line end", body=b"last line without end"),
             message(b"no final line end", body=b"last line without end\r\n")),
            ("bob@sender.test", ["carol@example.org"],
             message(b"injection", b"x-receiver: mallory@example.org\r\nx-sender: forged\r\n"),
             message(b"injection")),
        ]
        expected = {}  # user -> sorted list of (sender, original)
        recipients_of = {"alice+news@example.org": "alice", "Carol@EXAMPLE.ORG": "carol",
                         "Dave@Example.NET": "dave"}
        smtp = smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30)
        try:
            for sender, recipients, text, delivered in sent:
                refused = smtp.sendmail(sender, recipients, text)
                self.assertEqual(refused, {})
                for address in recipients:
                    user = recipients_of.get(address, address.split("@")[0])
                    expected.setdefault(user, []).append((sender, delivered or text))
        finally:
            smtp.quit()
        copies = sum(len(entries) for entries in expected.values())
        self.assertEqual(copies, 46)

        def all_sorted():
            count = sum(len(names) for names in self.stored().values())
            return count >= copies and not [n for n in os.listdir(self.drop) if n.endswith(".eml")]
        self.assertTrue(wait_for(all_sorted, 60), "not delivered; Postfix log:\n" + self.maillog())
        time.sleep(0.5)  # nothing more may come
        self.assertEqual(self.maillog().count("status=sent"), copies, self.maillog())

        stored = self.stored()
        self.assertEqual(sorted(stored), sorted(expected))  # no mallory, no postmaster
        received = re.compile(rb"^Return-Path: <([^>]*)>\r\nReceived: from [^\r]*\r\n(?:[ \t][^\r]*\r\n)*", re.S)
        for user, entries in expected.items():
            with self.subTest(user=user):
                found = []
                for text in stored[user].values():
                    match = received.match(text)
                    self.assertIsNotNone(match, text[:300])
                    found.append((match.group(1).decode(), text[match.end():]))
                self.assertEqual(sorted(found), sorted(entries))
                self.assertEqual(self.fetch(user), stored[user])

        with open(self.log, "rb") as log:
            lines = log.read().decode(errors="replace").splitlines()
        delivered = [line for line in lines if ",INF," in line and "),Delivered " in line]
        self.assertEqual(len(delivered), copies, "\n".join(lines))
        self.assertEqual([line for line in lines if ",ERR," in line], [])


def skip_reason():
    if os.geteuid() != 0:
        return "the Postfix test needs root: Postfix's master process runs as root"
    if not os.path.exists(POSTFIX) or not os.path.exists("/usr/lib/postfix/sbin/master"):
        return "Postfix is not installed (scripts/install-deps.sh installs it)"
    for user in ("postfix", PIPE_USER):
        try:
            pwd.getpwnam(user)
        except KeyError:
            return "there is no user %s" % user
    return None


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    SERVICE, DROP_TOOL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    del sys.argv[1:3]
    reason = skip_reason()
    if reason:
        print("SKIPPED: " + reason)
        sys.exit(SKIPPED)
    unittest.main()
