"""Shared pieces of the multipart tests: the checksum header value of some bytes, a
workspace whose large file was last modified an hour ago, an upload interrupted once
every part is stored, and the start of a child's script whose flock calls all fail."""

import base64
import ctypes.util
import hashlib
import os
import textwrap
import time


def b64sha(data: bytes) -> str:
    return base64.b64encode(hashlib.sha256(data).digest()).decode()



def aged_tree(tmp_path, size: int):
    """A root with small.txt and a big.bin of `size` random bytes whose mtime lies an hour
    back, so that an edit or a touch made now cannot leave its times as they were. Returns
    (root, big)."""
    root = tmp_path / "ws"
    root.mkdir()
    (root / "small.txt").write_bytes(b"small\n")
    big = root / "big.bin"
    big.write_bytes(os.urandom(size))
    old = time.time_ns() - 3600 * 10**9
    os.utime(big, ns=(old, old))
    return root, big


def interrupted_at_completion(monkeypatch, send) -> None:
    """Runs `send()` with a Ctrl-C in place of the multipart completion: every part is
    stored, and the journal names the upload and all its parts."""
    import brivel.workspace as ws
    import pytest

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt
    with monkeypatch.context() as patch:
        patch.setattr(ws.WorkspaceClient, "multipart_complete", interrupted)
        with pytest.raises(KeyboardInterrupt):
            send()


# The first lines of a child interpreter's script: flock fails with ENOLCK from there on, as
# on NFS without a lock service. Needs libseccomp (NO_FLOCK_POSSIBLE).
NO_FLOCK = textwrap.dedent("""
    import ctypes, errno
    seccomp = ctypes.CDLL("libseccomp.so.2")
    seccomp.seccomp_init.restype = ctypes.c_void_p
    seccomp.seccomp_rule_add.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint]
    seccomp.seccomp_load.argtypes = [ctypes.c_void_p]
    rules = seccomp.seccomp_init(0x7FFF0000)  # allow
    flock = seccomp.seccomp_syscall_resolve_name(b"flock")
    assert seccomp.seccomp_rule_add(rules, 0x00050000 | errno.ENOLCK, flock, 0) == 0
    assert seccomp.seccomp_load(rules) == 0
""")
NO_FLOCK_POSSIBLE = ctypes.util.find_library("seccomp") is not None
