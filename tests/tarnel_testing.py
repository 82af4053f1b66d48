"""Helpers shared by the tests that run the real programs."""
import os
import socket
import subprocess
import tempfile
import time


def tarnelctl():
    """The tarnelctl program under test, named by the environment (CTest sets it)."""
    program = os.environ.get("TARNELCTL")
    if not program:
        raise RuntimeError("set TARNELCTL to the tarnelctl program")
    return program


def add_user(folder, name, password):
    """Adds a user to userlist.txt of `folder` with tarnelctl, as an administrator does."""
    subprocess.run([tarnelctl(), "--dir", folder, "user", "add", name, "--password-stdin"],
                   input=password.encode() + b"\n", check=True, capture_output=True, timeout=30)


def user_list(users):
    """The userlist.txt text (CR LF line ends) that tarnelctl writes for `users`,
    a dict of name to password, in that order."""
    with tempfile.TemporaryDirectory() as folder:
        for name, password in users.items():
            add_user(folder, name, password)
        with open(os.path.join(folder, "userlist.txt"), newline="") as text:
            return text.read()


def free_port():
    """A port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts_connections(port):
    """True when something accepts a TCP connection on 127.0.0.1:`port`."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_for(condition, seconds=10):
    """Polls `condition` every 20 ms; True once it holds, False after `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def serving(process, port, seconds=10):
    """Waits until `process` accepts connections on 127.0.0.1:`port`; False
    when it ends first or does not listen within `seconds`."""
    ended_or_listening = wait_for(
        lambda: process.poll() is not None or accepts_connections(port), seconds)
    return ended_or_listening and process.poll() is None


def make_certificate(stem, name="localhost"):
    """A self-signed P-256 certificate for `name` and 127.0.0.1, made with the
    openssl command: returns the paths (stem.crt, stem.key)."""
    certificate, key = stem + ".crt", stem + ".key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "2", "-subj", "/CN=" + name,
         "-addext", "subjectAltName=DNS:%s,IP:127.0.0.1" % name,
         "-keyout", key, "-out", certificate],
        check=True, capture_output=True, timeout=60)
    return certificate, key
