"""Whether this interpreter can drive a terminal: pexpect and a hidden prompt
read and set the attributes of a pseudo-terminal (termios).  An emulated
interpreter may not: under qemu-user 7.2, the newer C library's termios calls
end with ENOSYS."""
import os

import pytest


def _terminal_attributes_work():
    try:
        import termios
        leader, follower = os.openpty()
    except (ImportError, AttributeError, OSError):
        return False
    try:
        termios.tcsetattr(follower, termios.TCSANOW, termios.tcgetattr(follower))
        return True
    except termios.error:
        return False
    finally:
        os.close(leader)
        os.close(follower)


needs_terminal_control = pytest.mark.skipif(
    not _terminal_attributes_work(),
    reason="this interpreter cannot read or set a terminal's attributes (termios)")
