"""A child process holding a write lease on a file: every other open of the file waits until
the lease is given up (or the kernel's lease-break time has passed)."""

from __future__ import annotations

import subprocess
import sys
import textwrap

_HOLDER = textwrap.dedent("""
    import fcntl, os, signal, sys
    fd = os.open(sys.argv[1], os.O_RDONLY)
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGIO])  # the lease-break signal
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
    except OSError as exc:
        print("refused", exc, flush=True)
        sys.exit()
    print("leased", flush=True)
    broken = signal.sigtimedwait([signal.SIGIO], 30)
    if sys.argv[2] == "told":
        print("broken" if broken else "never broken", flush=True)
        sys.stdin.readline()
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    print("released" if broken else "never broken", flush=True)
""")


def lease_holder(path, *, until_told: bool = False) -> subprocess.Popen:
    """Starts the holder, which prints "leased" (or "refused" and why) once it holds the lease.
    It gives the lease up when the lease is broken, printing "released"; with `until_told`, it
    first prints "broken" and waits for a line on its standard input."""
    return subprocess.Popen([sys.executable, "-c", _HOLDER, str(path), "told" if until_told else "at-once"],
                            stdin=subprocess.PIPE if until_told else None, stdout=subprocess.PIPE, text=True)
