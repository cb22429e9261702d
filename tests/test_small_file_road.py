"""The small-file road of the single PUT: where its waits may hold the GIL, and what it
leaves to the streamed reader."""

import errno
import hashlib
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from support.leases import lease_holder
from support.slowfs import can_mount

TESTS = str(Path(__file__).parent)


def test_slow_file_system_never_stalls_the_interpreter(run_python, tmp_path):
    # Every lookup, stat and open of the mounted tree waits 30 ms, as on a network or
    # user-space file system with its caches off. None of them may hold the GIL: a thread
    # that ticks every 5 ms meanwhile must never wait long for it.
    why = can_mount()
    if why:
        pytest.skip(f"no FUSE mount here: {why}")
    code = f"""
        import json, os, sys
        sys.path.insert(0, {TESTS!r})
        from support.cloud import FakeCloud
        from support.slowfs import SlowFs, Ticker
        import brivel.workspace as ws
        src, mnt = {str(tmp_path / "src")!r}, {str(tmp_path / "mnt")!r}
        os.makedirs(mnt)
        for i in range(32):
            os.makedirs(f"{{src}}/pkg{{i // 8}}", exist_ok=True)
            with open(f"{{src}}/pkg{{i // 8}}/mod{{i}}.py", "wb") as f:
                f.write(os.urandom(1000 + 97 * i))
        try:
            fs = SlowFs(src, mnt, delay_ms=0)
            fs.__enter__()
        except OSError as exc:
            print(json.dumps({{"skip": str(exc)}}))
            sys.exit()
        try:
            with FakeCloud() as cloud, ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=20) as client:
                built = ws.build_manifest(ws.Workspace(root=mnt))
                fs.set_delay(30)
                with Ticker() as ticker:
                    ws.upload_workspace("job-1", built, client)
                print(json.dumps({{"max_gap": ticker.max_gap, "stored": len(cloud.objects),
                                  "files": len(built.files)}}))
        finally:
            fs.__exit__()
    """
    done = run_python(code, env={"BRIVEL_CACHE_DIR": str(tmp_path / "cache")}, timeout=60)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    assert lines, done.stderr[-3000:]
    got = json.loads(lines[-1])
    if "skip" in got:
        pytest.skip(got["skip"])
    assert got["stored"] == got["files"] == 32
    # A held GIL stalls the ticker for one or more 30 ms waits per file (seconds on the
    # whole); the bound leaves room for a loaded machine's own scheduling delays.
    assert got["max_gap"] < 0.15, got


def test_a_leased_file_is_waited_for(cloud, client, tmp_path):
    # The open of a file under another process's write lease waits until the holder gives
    # the lease up: the upload goes through instead of failing with BlockingIOError.
    data = os.urandom(3000)
    path = tmp_path / "leased.bin"
    path.write_bytes(data)
    sha = hashlib.sha256(data).hexdigest()
    holder = lease_holder(path)
    try:
        state = holder.stdout.readline().strip()
        if state != "leased":
            pytest.skip(f"no write lease here: {state}")
        client.upload_blob_single(cloud.put_url(sha), path)
        assert holder.stdout.readline().strip() == "released"
    finally:
        holder.kill()
        holder.wait(10)
        holder.stdout.close()
    assert cloud.objects[sha] == data


@pytest.mark.parametrize("via_link", [False, True])
def test_a_named_pipe_is_refused_unopened(run_python, tmp_path, via_link):
    # A pipe would keep the upload waiting for a writer for ever: it is refused at once, with
    # the error of every other road, before any request. Nor is it opened for reading, which
    # could release a writer waiting in its open only to meet a closed pipe. The kernel's own
    # notices of the pipe's opens and closes count them.
    code = f"""
        import ctypes, hashlib, os, struct, sys, threading
        sys.path.insert(0, {TESTS!r})
        from support.cloud import FakeCloud
        import brivel.workspace as ws
        fifo = {str(tmp_path / "pipe")!r}
        os.mkfifo(fifo)
        target = fifo
        if {via_link!r}:
            target = fifo + ".link"
            os.symlink(fifo, target)
        libc = ctypes.CDLL(None, use_errno=True)
        IN_CLOSE_WRITE, IN_CLOSE_NOWRITE, IN_OPEN, IN_NONBLOCK = 0x8, 0x10, 0x20, 0o4000
        watch = libc.inotify_init1(IN_NONBLOCK)
        if watch < 0 or libc.inotify_add_watch(watch, fifo.encode(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0:
            print("skip: no inotify here")
            sys.exit()
        empty = hashlib.sha256(b"").hexdigest()
        with FakeCloud() as cloud, ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
            try:
                client.upload_blob_single(cloud.put_url(empty), target)
                failure = None
            except OSError as exc:
                failure = (exc.errno, exc.strerror, exc.filename == target)
            sent = cloud.count("blob_put")
        masks, data = [], b""
        try:
            while chunk := os.read(watch, 4096):
                data += chunk
        except BlockingIOError:
            pass
        while data:
            _, mask, _, length = struct.unpack_from("iIII", data)
            masks.append(mask)
            data = data[16 + length:]
        opens = sum(bool(m & IN_OPEN) for m in masks)
        print(f"failure={{failure}} sent={{sent}} opens={{opens}}")
    """
    done = run_python(code, timeout=30)
    out = done.stdout.strip()
    if out.startswith("skip:"):
        pytest.skip(out)
    assert out == f"failure={(errno.EINVAL, 'Not a regular file', True)} sent=0 opens=0", done.stderr[-3000:]
