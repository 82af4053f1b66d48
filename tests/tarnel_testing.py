"""Helpers shared by the tests that run the real programs."""
import random
import socket
import subprocess
import time

FIRST_GLYPHS = "MkRb7TqXe2NwGy5H"
SECOND_GLYPHS = "dF9sLpC3uJ8vZmAt"
MASK = 0xA5


def scramble(password):
    """The userlist.txt encoding: two glyphs per byte, either glyph of a nibble."""
    out = []
    for byte in password.encode():
        value = byte ^ MASK
        for nibble in (value >> 4, value & 15):
            out.append(random.choice((FIRST_GLYPHS, SECOND_GLYPHS))[nibble])
    return "".join(out)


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
