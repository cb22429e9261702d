"""How a part's bytes reach the socket: the transfer pool's own network stream (the whole part
handed to the socket, partial sends included), a store that stops reading (the write
time-out, Ctrl-C), a pool the caller replaced, part buffers read into again, and the part
checksums of a batch."""

import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import httpcore
import httpx
import pytest

import brivel.workspace as ws
from support import Reply
from support.fixtures import child_env

pytestmark = pytest.mark.timeout(60)

KIB = 1 << 10
MIB = 1 << 20


@pytest.fixture
def sends(monkeypatch):
    """The sizes of the buffers handed to send() on every connection made from now on; each
    connection has a send buffer of a few KiB, so that a large write takes many partial sends.
    A connection's socket is made by the class socket.socket names (a socket an accept takes,
    given its descriptor, is not counted)."""
    handed = []

    class CountingSocket(socket.socket):
        def __init__(self, *args, fileno=None, **kwargs):
            super().__init__(*args, fileno=fileno, **kwargs)
            self.counted = fileno is None
            if self.counted:
                self.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 * KIB)

        def send(self, data, *flags):
            if self.counted:
                handed.append(memoryview(data).nbytes)
            return super().send(data, *flags)

    monkeypatch.setattr(socket, "socket", CountingSocket)
    return handed


def backends(pool):
    return [type(t._pool._network_backend) for t in [pool._transport, *pool._mounts.values()] if t is not None]


# ------------------------------------------------------------------- the pool's own stream


def test_a_part_goes_to_the_socket_whole_and_arrives_intact(cloud, client, random_file, sends):
    path, data, sha = random_file(5 * MIB + 5)  # parts of 2, 2 and 1 MiB (and 5 bytes)
    client.upload_blob_multipart(sha, path, len(data), 2 * MIB, cloud.mp_endpoints("j"), checksum_parts=True)
    assert cloud.objects[sha] == data
    # Each full part was handed over as one buffer, then as its unsent rest.
    assert sum(1 for n in sends if n == 2 * MIB) == 2 and len(sends) > 20
    streams = {type(c._connection._network_stream).__name__ for c in client._transfer_client._transport._pool.connections}
    assert streams == {"_SocketStream"}


def test_a_single_put_arrives_intact_through_partial_sends(cloud, client, random_file, sends):
    path, data, sha = random_file(MIB + 3)
    client.upload_blob_single(cloud.put_url(sha), path)
    assert cloud.objects[sha] == data and len(sends) > 10


def test_the_stream_is_on_every_pool_the_client_builds(cloud, monkeypatch):
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:9")
    monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:9")
    with ws.WorkspaceClient(cloud.base, cloud.api_key) as c:
        transfer, api = c._transfer_http_client(), c._api_http_client()
        assert len(transfer._mounts) >= 2  # the proxies from the environment
        for pool in (transfer, api):
            assert {t.__name__ for t in backends(pool)} == {"_SocketBackend"}


@pytest.mark.parametrize("how", ["overridden", "swapped"])
def test_a_pool_the_caller_replaced_is_used_as_given(cloud, random_file, sends, how):
    class Recording(httpx.HTTPTransport):
        def handle_request(self, request):
            seen.append(request.url)
            return super().handle_request(request)

    class Overriding(ws.WorkspaceClient):
        def _transfer_http_client(self):
            return mine

    seen = []
    path, data, sha = random_file(3 * MIB)
    with httpx.Client(transport=Recording(), timeout=10) as mine, \
            (Overriding if how == "overridden" else ws.WorkspaceClient)(cloud.base, cloud.api_key, timeout=10) as c:
        if how == "swapped":
            c._transfer_client = mine
        c.upload_blob_multipart(sha, path, len(data), 2 * MIB, cloud.mp_endpoints("j"))
        assert backends(mine) == [httpcore.SyncBackend]
    assert cloud.objects[sha] == data
    assert len(seen) == cloud.count("part_put") == 2
    assert max(sends) <= MIB  # the part went out in pieces, as that pool's own stream needs


# ------------------------------------------------------------- a store that stops reading


class StallingStore:
    """Takes part PUTs and reads nothing of their bodies but the first byte: a writer to it
    waits once the socket buffers are full. `writing` is set when a body has begun."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * KIB)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.writing = threading.Event()
        self.conns = []
        threading.Thread(target=self._serve, daemon=True).start()

    def url(self, pn):
        return "http://127.0.0.1:%d/part/%s" % (self.sock.getsockname()[1], pn)

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            head = b""
            while b"\r\n\r\n" not in head:
                head += conn.recv(1)
            conn.recv(1)
            self.writing.set()

    def close(self):
        self.sock.close()
        for conn in self.conns:
            conn.close()


@pytest.fixture
def stalling(cloud):
    """The parts of every upload presigned to a StallingStore."""
    store = StallingStore()
    cloud.handle("mp_presign", lambda req, default: Reply(
        json={"urls": {str(pn): store.url(pn) for pn in req.json["part_numbers"]}}))
    yield store
    store.close()


def test_a_part_write_that_stalls_ends_at_the_write_time_out(cloud, stalling, random_file, set_const):
    set_const(ws, "UPLOAD_MAX_RETRIES", 1)
    path, data, sha = random_file(8 * MIB)
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=0.5) as c:
        t0 = time.monotonic()
        with pytest.raises(httpx.WriteTimeout):
            c.upload_blob_multipart(sha, path, len(data), 8 * MIB, cloud.mp_endpoints("j"))
    assert time.monotonic() - t0 < 5
    assert stalling.writing.is_set() and cloud.count("mp_abort") == 1


CTRL_C = textwrap.dedent("""
    import json, sys
    from pathlib import Path
    import brivel.workspace as ws
    base, key, sha, path, size, eps = json.loads(sys.argv[1])
    with ws.WorkspaceClient(base, key, timeout=60) as c:
        c.upload_blob_multipart(sha, Path(path), size, size, eps)
""")


@pytest.mark.timeout(120)
def test_ctrl_c_reaches_a_part_being_written(cloud, stalling, random_file, tmp_path):
    path, data, sha = random_file(8 * MIB)
    argv = json.dumps([cloud.base, cloud.api_key, sha, str(path), len(data), cloud.mp_endpoints("j")])
    child = subprocess.Popen([sys.executable, "-c", CTRL_C, argv], cwd=tmp_path, stderr=subprocess.PIPE, text=True,
                             env=child_env(tmp_path, BRIVEL_CACHE_DIR=str(tmp_path / "cache")))
    try:
        assert stalling.writing.wait(timeout=60)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
        elapsed = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == -signal.SIGINT and err.rstrip().endswith("KeyboardInterrupt"), err
    assert elapsed < 2.0


# ------------------------------------------------------------------ part data and checksums


def test_part_data_kept_or_hashed_by_an_override_stays_its_own(cloud, client, random_file, monkeypatch, set_const):
    """A part's buffer is read into again for a later part only once nobody holds it, and a
    hash taken of it earlier is not the later part's."""
    for name, value in (("UPLOAD_TARGET_INFLIGHT_PARTS", 2), ("UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 2),
                        ("_UPLOAD_ADAPTIVE", False)):
        set_const(ws, name, value)  # two parts at a time: the later ones reuse buffers
    path, data, sha = random_file(12 * 64 * KIB + 1)
    real = ws.WorkspaceClient._put_part_bytes
    kept, stale, calls = [], [], []

    def put(self, url, body, **kwargs):
        if hash(body) != hash(bytes(memoryview(body))):
            stale.append(url)
        calls.append(url)
        if len(calls) % 2:
            kept.append((body, hashlib.md5(body).hexdigest()))
        return real(self, url, body, **kwargs)

    monkeypatch.setattr(ws.WorkspaceClient, "_put_part_bytes", put)
    client.upload_blob_multipart(sha, path, len(data), 64 * KIB, cloud.mp_endpoints("j"))
    assert cloud.objects[sha] == data and len(calls) == 13 and not stale
    assert all(hashlib.md5(body).hexdigest() == md5 for body, md5 in kept)


def test_an_sha256_region_put_in_place_is_called_part_after_part(cloud, client, random_file, monkeypatch):
    path, data, sha = random_file(5 * 64 * KIB + 9)
    real, calls = ws._sha256_region_b64, []

    def region(p, offset, length):
        calls.append((p, offset, length))
        return real(p, offset, length)

    monkeypatch.setattr(ws, "_sha256_region_b64", region)
    client.upload_blob_multipart(sha, path, len(data), 64 * KIB, cloud.mp_endpoints("j"), checksum_parts=True)
    assert calls == [(path, i * 64 * KIB, 64 * KIB) for i in range(5)] + [(path, 5 * 64 * KIB, 9)]
    assert cloud.objects[sha] == data


def test_checksums_of_batches_hashed_side_by_side(cloud, client, random_file):
    path, data, sha = random_file(150 * 4 * KIB + 1)  # a first batch of 16 parts, then batches of 100
    client.upload_blob_multipart(sha, path, len(data), 4 * KIB, cloud.mp_endpoints("j"), checksum_parts=True)
    assert cloud.objects[sha] == data
    sent = [r.headers.get("x-amz-checksum-sha256") for r in cloud.requests if r.route == "part_put"]
    assert len(sent) == 151 and all(sent)  # each checked by the store against the part's bytes
