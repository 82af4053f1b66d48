"""Helpers shared by the tests that run the real programs."""
import random
import socket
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


def wait_for(condition, seconds=10):
    """Polls `condition` every 20 ms; True once it holds, False after `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True
