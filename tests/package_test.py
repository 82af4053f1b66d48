#!/usr/bin/env python3
"""The Debian packages, installed on this machine and used as an administrator
would: the service started as its systemd unit starts it, a user added with
tarnelctl, a message handed over with tarnel-drop and fetched over POP3, the
log rotated with the shipped logrotate file; then remove keeps the settings,
purge removes them but keeps the mail, and a reinstall serves that mail again.

Usage: package_test.py DIR    (DIR holds tarnel_*.deb and tarnel-conf_*.deb)

It installs packages and creates the user tarnel, so it runs only as root,
and only where neither Tarnel nor its spool folder is there yet; it leaves the
machine as it found it. Everything runs in a network namespace of its own, so
the service on port 110 is reachable on loopback only.
"""
import contextlib
import os
import poplib
import secrets
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tarnel_testing import wait_for  # noqa: E402

PACKAGES = ("tarnel", "tarnel-conf")
UNIT = Path("/lib/systemd/system/tarnelsvc.service")
DROP_IN = Path("/run/systemd/system/tarnelsvc.service.d/package-test.conf")
CONF = Path("/etc/tarnel")
SPOOL = Path("/var/spool/tarnel")
LOG_DIR = Path("/var/log/tarnel")
LOG = LOG_DIR / "pop.log"
LOGROTATE = Path("/etc/logrotate.d/tarnel")
PORT = 110
USER = "postmaster"  # the user the shipped filter.txt gives all mail to
PASSWORD = secrets.token_urlsafe(12)
MESSAGE = (b"From: sender@example.org\n"
           b"To: someone@example.org\n"
           b"Subject: Packaged test\n"
           b"\n"
           b"Hello from the packaged test.\n")
BANNER = b"------- Session created on "
NETNS_VARIABLE = "TARNEL_PACKAGE_TEST_NETNS"
LOCK_WAIT = 300  # seconds to wait for the package manager's lock
started = []  # every service this test started, stopped again at the end


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def step(text):
    print(f"package_test: {text}", flush=True)


def run(*command, input=None, check_status=True):
    try:
        result = subprocess.run(command, input=input, capture_output=True)
    except FileNotFoundError:
        raise Failure(f"{command[0]}: no such program (is it in the package?)") from None
    if check_status and result.returncode != 0:
        raise Failure(f"{shlex.join(command)} exited {result.returncode}:\n"
                      f"{result.stdout.decode(errors='replace')}"
                      f"{result.stderr.decode(errors='replace')}")
    return result


def dpkg(*arguments, check_status=True):
    """dpkg, waiting (at most 5 minutes) while another program holds its lock."""
    deadline = time.monotonic() + LOCK_WAIT
    while True:
        result = run("dpkg", *arguments, check_status=False)
        if b"lock" not in result.stderr or time.monotonic() > deadline:
            break
        time.sleep(2)
    if check_status and result.returncode != 0:
        raise Failure(f"dpkg {shlex.join(arguments)} exited {result.returncode}:\n"
                      f"{result.stderr.decode(errors='replace')}")
    return result


def apt_get(*arguments):
    return run("apt-get", "-y", "-o", f"DPkg::Lock::Timeout={LOCK_WAIT}", *arguments)


def systemd_is_init():
    return Path("/run/systemd/system").is_dir()


def installed(package):
    result = run("dpkg-query", "-W", "-f=${db:Status-Abbrev}", package, check_status=False)
    return result.returncode == 0 and result.stdout.decode().startswith(("ii", "rc", "iU", "iF"))


def account_exists(database, name):
    return run("getent", database, name, check_status=False).returncode == 0


def owner_and_mode(path):
    status = path.stat()
    return (run("stat", "-c", "%U:%G", str(path)).stdout.decode().strip(),
            status.st_mode & 0o7777)


def unit_settings():
    """The [Service] settings of the installed unit: name -> list of values."""
    settings = {}
    section = None
    for line in UNIT.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            name, _, value = line.partition("=")
            settings.setdefault(name.strip(), []).append(value.strip())
    return settings


def as_tarnel(command):
    """The command run as the user tarnel (as Postfix's pipe runs tarnel-drop)."""
    return ["setpriv", "--reuid=tarnel", "--regid=tarnel", "--init-groups", "--", *command]


class UnitProcess:
    """The unit's ExecStart run by hand with the settings that matter here:
    user, group, capabilities, no new privileges, umask and a clean
    environment. Used where systemd is not the init system."""

    def __init__(self):
        self.settings = unit_settings()
        self.process = None
        self.output = tempfile.TemporaryFile()

    def setting(self, name, default=""):
        return self.settings.get(name, [default])[-1]

    def start(self):
        capabilities = ",".join(
            "+" + name.lower().removeprefix("cap_")
            for name in self.setting("AmbientCapabilities").split())
        bounding = ",".join(
            "+" + name.lower().removeprefix("cap_")
            for name in self.setting("CapabilityBoundingSet").split())
        command = ["setpriv", f"--reuid={self.setting('User')}",
                   f"--regid={self.setting('Group')}", "--init-groups",
                   f"--inh-caps=-all,{capabilities}", f"--ambient-caps=-all,{capabilities}",
                   f"--bounding-set=-all,{bounding}"]
        if self.setting("NoNewPrivileges") == "yes":
            command.append("--no-new-privs")
        command += ["--", *shlex.split(self.setting("ExecStart"))]
        umask = int(self.setting("UMask", "0022"), 8)
        self.process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=self.output, stderr=self.output,
            env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "LANG": "C.UTF-8"},
            preexec_fn=lambda: os.umask(umask))

    def reload(self):
        """What systemctl reload does: the unit's ExecReload with $MAINPID."""
        reload = self.setting("ExecReload")
        check(reload, f"{UNIT} has no ExecReload=, so the log cannot be reopened")
        run(*shlex.split(reload.replace("$MAINPID", str(self.process.pid))))

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if not self.running():
            return None
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the service did not stop within 30 s of SIGTERM")

    def describe(self):
        self.output.seek(0)
        return self.output.read().decode(errors="replace")


class SystemdService:
    """The service under systemd; the package's postinst has started it."""

    def start(self):
        run("systemctl", "start", "tarnelsvc.service")

    def reload(self):
        pass  # the logrotate file's postrotate reloads it

    def running(self):
        return run("systemctl", "--quiet", "is-active", "tarnelsvc.service",
                   check_status=False).returncode == 0

    def stop(self):
        if not self.running():
            return None
        run("systemctl", "stop", "tarnelsvc.service")
        return 0

    def describe(self):
        return run("systemctl", "status", "--no-pager", "tarnelsvc.service",
                   check_status=False).stdout.decode(errors="replace")


@contextlib.contextmanager
def stopped_on_failure(service):
    """Shows what the service said and stops it when the block fails."""
    try:
        yield
    except Exception:
        print(service.describe(), file=sys.stderr)
        service.stop()
        raise


def start_service():
    service = SystemdService() if systemd_is_init() else UnitProcess()
    started.append(service)
    service.start()
    with stopped_on_failure(service):
        check(wait_for(lambda: greeting() or not service.running(), 20) and service.running(),
              "the service did not answer on 127.0.0.1:110 within 20 s")
    return service


def greeting():
    try:
        client = poplib.POP3("127.0.0.1", PORT, timeout=5)
    except OSError:
        return False
    try:
        return client.getwelcome().startswith(b"+OK")
    finally:
        client.quit()


def login():
    client = poplib.POP3("127.0.0.1", PORT, timeout=10)
    client.user(USER)
    client.pass_(PASSWORD)
    return client


def message_count():
    client = login()
    try:
        return client.stat()[0]
    finally:
        client.quit()


def add_user():
    """As an administrator adds a user, as root."""
    run("tarnelctl", "--dir", str(CONF), "user", "add", USER, "--password-stdin",
        input=PASSWORD.encode() + b"\n")
    listed = run("tarnelctl", "--dir", str(CONF), "user", "list").stdout.decode().split()
    check(USER in listed, f"tarnelctl user list does not show {USER}: {listed}")
    # The service reads the list as tarnel: the save must keep owner and mode.
    check(owner_and_mode(CONF / "userlist.txt") == ("tarnel:tarnel", 0o600),
          f"userlist.txt is {owner_and_mode(CONF / 'userlist.txt')} after tarnelctl")


def administer_as_tarnel():
    """The user tarnel may run the tools too: /etc/tarnel is writable by its
    group, for the tools' lock file and their renames over userlist.txt."""
    run(*as_tarnel(["tarnelctl", "--dir", str(CONF), "user", "add", "alice",
                    "--password-stdin"]), input=b"alice's password\n")
    run(*as_tarnel(["tarnelctl", "--dir", str(CONF), "user", "del", "alice"]))
    listed = run("tarnelctl", "--dir", str(CONF), "user", "list").stdout.decode().split()
    check(listed == [USER], f"after tarnel added and deleted alice, the users are {listed}")
    check(owner_and_mode(CONF / "userlist.txt") == ("tarnel:tarnel", 0o600),
          f"userlist.txt is {owner_and_mode(CONF / 'userlist.txt')} after tarnelctl as tarnel")


def install(debs):
    dpkg("-i", *map(str, debs))
    for package in PACKAGES:
        check(run("dpkg-query", "-W", "-f=${db:Status-Abbrev}", package).stdout.startswith(b"ii"),
              f"{package} is not installed after dpkg -i")


def check_installation():
    check(account_exists("passwd", "tarnel"), "systemd-sysusers did not create the user tarnel")
    for folder in ("MailBox", "Drop", "Backup"):
        check(owner_and_mode(SPOOL / folder) == ("tarnel:tarnel", 0o750),
              f"{SPOOL / folder} is {owner_and_mode(SPOOL / folder)}")
    check(owner_and_mode(LOG_DIR)[0] == "tarnel:adm", f"{LOG_DIR} is {owner_and_mode(LOG_DIR)}")
    check(owner_and_mode(CONF / "userlist.txt") == ("tarnel:tarnel", 0o600),
          f"userlist.txt is {owner_and_mode(CONF / 'userlist.txt')}")
    conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "tarnel").stdout.decode()
    for conffile in (CONF / "tarnel.ini", CONF / "filter.txt", LOGROTATE):
        check(str(conffile) in conffiles, f"{conffile} is not a conffile: {conffiles}")
    check(Path("/etc/systemd/system/multi-user.target.wants/tarnelsvc.service").exists(),
          "the unit was not enabled")
    examples = Path("/usr/share/doc/tarnel/examples/fail2ban")
    for example in ("filter.d/tarnel.conf", "jail.d/tarnel.conf"):
        check((examples / example).is_file(), f"the fail2ban example {examples / example} is missing")

    exec_start = shlex.split(unit_settings()["ExecStart"][-1])
    check(Path(exec_start[0]).is_file(), f"the unit starts {exec_start[0]}, which is not installed")
    version = run("dpkg-query", "-W", "-f=${Version}", "tarnel").stdout.decode()
    reported = run(exec_start[0], "--version").stdout.decode()
    check(version in reported, f"tarnel {version} installed, but tarnelsvc says {reported!r}")


def deliver_and_fetch():
    run(*as_tarnel(["tarnel-drop", "--dir", str(CONF), "-f", "sender@example.org",
                    "--", "someone@example.org"]), input=MESSAGE)
    check(wait_for(lambda: message_count() == 1, 10),
          f"{USER} did not get the message within 10 s")
    client = login()
    try:
        lines = client.retr(1)[1]
    finally:
        client.quit()
    for line in MESSAGE.splitlines():
        check(line in lines, f"line {line!r} missing from the fetched message {lines}")


def rotate_log(service, workspace):
    check(b"[r]STAT" in LOG.read_bytes(), f"{LOG} does not show the POP3 session")
    run("logrotate", "-f", "-s", str(workspace / "logrotate.state"), str(LOGROTATE))
    rotated = LOG_DIR / "pop.log.1"
    check(rotated.exists() and b"[r]STAT" in rotated.read_bytes(),
          f"logrotate did not keep the old log as {rotated}")
    service.reload()
    check(wait_for(lambda: LOG.exists() and BANNER in LOG.read_bytes(), 10),
          "after the reload the service did not start the new log with its banner")
    client = login()
    client.noop()
    client.quit()
    check(b"[r]NOOP" in LOG.read_bytes(), "the next session's lines are not in the new log")
    check(b"[r]NOOP" not in rotated.read_bytes(), "the service still writes to the rotated log")
    check(owner_and_mode(LOG) == ("tarnel:adm", 0o640), f"the new log is {owner_and_mode(LOG)}")


def stop_service(service):
    status = service.stop()
    check(status == 0, f"the service exited with {status} on stop")
    check(b"POP3 Service was finished." in LOG.read_bytes(), "the log does not show the stop")


def mail_files():
    return sorted((SPOOL / "MailBox" / USER).glob("*.eml"))


def remove_and_purge():
    apt_get("remove", *PACKAGES)
    check(not Path("/usr/sbin/tarnelsvc").exists(), "remove left the programs")
    check((CONF / "tarnel.ini").exists() and USER in (CONF / "userlist.txt").read_text(),
          "remove took the settings or the users")
    apt_get("purge", *PACKAGES)
    for package in PACKAGES:
        check(not installed(package), f"{package} is still known to dpkg after purge")
    check(not CONF.exists(), f"purge left {CONF}: {list(CONF.iterdir()) if CONF.exists() else ''}")
    check(not LOG_DIR.exists(), f"purge left {LOG_DIR}")
    check(not Path("/etc/systemd/system/multi-user.target.wants/tarnelsvc.service").exists(),
          "purge left the unit enabled")
    kept = mail_files()
    check(len(kept) == 1, f"purge did not keep the mailbox: {kept}")
    check(MESSAGE.splitlines()[-1] in kept[0].read_bytes().splitlines(),
          "the kept message changed")


def serve_kept_mail_after_reinstall(debs):
    install(debs)
    check_installation()
    add_user()
    service = start_service()
    with stopped_on_failure(service):
        check(message_count() == 1, "after the reinstall the kept message is not served")
    stop_service(service)


def run_test(debs):
    with tempfile.TemporaryDirectory() as workspace:
        step(f"installing {', '.join(deb.name for deb in debs)}")
        install(debs)
        check_installation()
        check(systemd_is_init() or not greeting(),
              "something answers on port 110 before the service is started")
        add_user()
        administer_as_tarnel()
        step("starting the service " + ("with systemd" if systemd_is_init() else
                                        "as its unit would, without systemd"))
        service = start_service()
        with stopped_on_failure(service):
            deliver_and_fetch()
            step("delivered with tarnel-drop and fetched with poplib; rotating the log")
            rotate_log(service, Path(workspace))
        stop_service(service)
        step("removing and purging the packages")
        remove_and_purge()
        step("installing again")
        serve_kept_mail_after_reinstall(debs)
        apt_get("purge", *PACKAGES)


def clean_up(created_user):
    """Leaves the machine as it was: no service, packages, folders or user of Tarnel."""
    for service in started:
        service.stop()
    if any(installed(package) for package in PACKAGES):
        dpkg("--purge", *PACKAGES, check_status=False)
    for folder in (SPOOL, CONF, LOG_DIR):
        shutil.rmtree(folder, ignore_errors=True)
    if created_user:
        run("userdel", "tarnel", check_status=False)
        if account_exists("group", "tarnel"):
            run("groupdel", "tarnel", check_status=False)


def in_namespace(debs):
    """The test itself, inside the network namespace."""
    created_user = not account_exists("passwd", "tarnel")
    try:
        run_test(debs)
    except Failure as failure:
        print(f"package_test: FAILED: {failure}", file=sys.stderr)
        for log in sorted(LOG_DIR.glob("pop.log*")):
            print(f"--- end of {log}:\n{log.read_bytes()[-2000:].decode(errors='replace')}",
                  file=sys.stderr)
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        clean_up(created_user)
    step("passed")
    return 0


def main():
    if os.geteuid() != 0:
        print("package_test: SKIPPED: it installs the packages on this machine and needs root")
        return 0
    debs = [next(Path(sys.argv[1]).glob(f"{package}_*.deb")) for package in PACKAGES]
    if os.environ.get(NETNS_VARIABLE):
        return in_namespace(debs)

    for package in PACKAGES:
        if installed(package):
            print(f"package_test: FAILED: {package} is installed on this machine; the test "
                  f"would purge it. Remove it first (apt-get purge {' '.join(PACKAGES)}).",
                  file=sys.stderr)
            return 1
    for folder in (SPOOL, CONF, LOG_DIR):
        if folder.exists():
            print(f"package_test: FAILED: {folder} exists (from an install by hand, or from an "
                  f"interrupted run of this test); the test would take it over and remove "
                  f"it. Move it away first.", file=sys.stderr)
            return 1

    name = f"tarnel-test-{os.getpid()}"
    run("ip", "netns", "add", name)
    try:
        run("ip", "-n", name, "link", "set", "lo", "up")
        if systemd_is_init():
            # The postinst starts the service: it starts in the namespace too.
            DROP_IN.parent.mkdir(parents=True, exist_ok=True)
            DROP_IN.write_text(f"[Service]\nNetworkNamespacePath=/run/netns/{name}\n")
            run("systemctl", "daemon-reload")
        path = os.environ.get("PATH", "") + ":/usr/sbin:/usr/bin:/sbin:/bin"
        return subprocess.run(
            ["ip", "netns", "exec", name, sys.executable, __file__, *sys.argv[1:]],
            env=dict(os.environ, PATH=path, DEBIAN_FRONTEND="noninteractive",
                     **{NETNS_VARIABLE: name})).returncode
    finally:
        if DROP_IN.exists():
            DROP_IN.unlink()
            DROP_IN.parent.rmdir()
            run("systemctl", "daemon-reload", check_status=False)
        run("ip", "netns", "delete", name, check_status=False)


if __name__ == "__main__":
    sys.exit(main())
