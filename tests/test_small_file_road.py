"""The small-file road of the single PUT: where its waits may hold the GIL, and what it
leaves to the streamed reader."""

import hashlib
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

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


def lease_holder(path):
    """A child holding a write lease on `path`, which it gives up when the lease is broken."""
    code = f"""
        import fcntl, os, signal, sys
        fd = os.open({str(path)!r}, os.O_RDONLY)
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGIO])  # the lease-break signal
        try:
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        except OSError as exc:
            print("refused", exc, flush=True)
            sys.exit()
        print("leased", flush=True)
        broken = signal.sigtimedwait([signal.SIGIO], 30)
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        print("released" if broken else "never broken", flush=True)
    """
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE, text=True)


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
def test_a_named_pipe_is_opened_once(run_python, tmp_path, via_link):
    # Each open of a pipe for reading can release a writer waiting in its open, which then
    # meets a closed pipe if that reader never reads: only the streamed reader may open it.
    # The kernel's own notices of the pipe's opens and closes count them.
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
        writer = threading.Thread(target=lambda: os.close(os.open(fifo, os.O_WRONLY)))
        writer.start()
        empty = hashlib.sha256(b"").hexdigest()
        with FakeCloud() as cloud, ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
            client.upload_blob_single(cloud.put_url(empty), target)
            writer.join(10)
            stored = cloud.objects.get(empty) == b""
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
        # A queue merges an event with the one before it when they are alike: between two
        # readers' closes there is always the second one's open.
        readers = sum(bool(m & IN_CLOSE_NOWRITE) for m in masks)
        print(f"stored={{stored}} readers={{readers}}")
    """
    done = run_python(code, timeout=60)
    out = done.stdout.strip()
    if out.startswith("skip:"):
        pytest.skip(out)
    assert out == "stored=True readers=1", done.stderr[-3000:]
