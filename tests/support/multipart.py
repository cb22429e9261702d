"""Shared pieces of the multipart tests: the checksum header value of some bytes, a
workspace whose large file was last modified an hour ago, and an upload interrupted once
every part is stored."""

import base64
import hashlib
import os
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
