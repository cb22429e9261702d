"""No thread of a call keeps the process alive after the call: each case runs in a child
interpreter against the test's own double, and what is judged is the child's exit, not only
the call's end."""

import os
import queue
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from support.cloud import Reply
from support.fixtures import START_TRAP, child_env

pytestmark = pytest.mark.timeout(120)

# From the call's end to the process's.
EXIT_BOUND = 2.0
# How long a child is given in all before it counts as hung.
HUNG = 15
PART = 64 << 10

PRELUDE = """
import json, os, sys, threading, time
from pathlib import Path
import brivel.workspace as ws
import brivel.spillbox as sb
URL, KEY, BASE = sys.argv[1], sys.argv[2], Path(sys.argv[3])
PART = int(os.environ["PORTVEL_DATA_MULTIPART_PART_SIZE_BYTES"])

def ended(what):
    print("ended", time.monotonic(), what, flush=True)
"""

CALLS = {
    "build_manifest": """
        real = ws._sha256_file
        ws._sha256_file = lambda path: real(path)  # a rebound step goes through the pool
        ws.build_manifest(ws.Workspace(root=BASE / "data"))
    """,
    "upload_workspace": """
        with ws.WorkspaceClient(URL, KEY, timeout=5) as client:
            ws.upload_workspace("job", ws.build_manifest(ws.Workspace(root=BASE / "data")), client)
    """,
    "offload_large_args": """
        sb.DataOffloader(URL, KEY, size_threshold=PART).offload_large_args(
            len, ((BASE / "big.bin").read_bytes(),), {})
    """,
}


@pytest.fixture
def base(tmp_path):
    (tmp_path / "data").mkdir()
    for i in range(40):
        (tmp_path / "data" / f"f{i}.txt").write_text(str(i))
    (tmp_path / "home").mkdir()
    (tmp_path / "big.bin").write_bytes(os.urandom(4 * PART))
    return tmp_path


def start_child(base, url, key, code):
    env = child_env(base / "home", BRIVEL_CACHE_DIR=str(base / "cache"),
                    PORTVEL_DATA_MULTIPART_THRESHOLD_BYTES=str(PART),
                    PORTVEL_DATA_MULTIPART_PART_SIZE_BYTES=str(PART))
    return subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code), url, key, str(base)],
                            env=env, cwd=base / "home", stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(child, on_line=None):
    """Reads the child's lines until it exits (killed once HUNG seconds have passed); returns
    its lines, its stderr, and the monotonic times of the call's end and of the exit (None
    for a child that had to be killed)."""
    lines, ended_at = [], None
    read = queue.Queue()
    reader = threading.Thread(target=lambda: [read.put(line) for line in child.stdout] + [read.put(None)])
    reader.start()
    deadline = time.monotonic() + HUNG
    try:
        while (line := read.get(timeout=max(0.01, deadline - time.monotonic()))) is not None:
            lines.append(line.rstrip("\n"))
            if on_line:
                on_line(line)
            if line.startswith("ended "):
                ended_at = float(line.split()[1])
        child.wait(timeout=max(0.01, deadline - time.monotonic()))
    except (queue.Empty, subprocess.TimeoutExpired):
        pass
    exited_at = time.monotonic() if child.poll() is not None else None
    if exited_at is None:
        child.kill()
    child.wait(timeout=30)
    reader.join(timeout=30)
    child.stdout.close()
    err = child.stderr.read()
    child.stderr.close()
    return lines, err, ended_at, exited_at


def assert_exits_after_the_call(lines, err, ended_at, exited_at):
    assert ended_at is not None, (lines, err)
    assert exited_at is not None, f"the process was still alive {HUNG} s after its start: {lines} {err}"
    assert exited_at - ended_at < EXIT_BOUND, f"{exited_at - ended_at:.2f} s from the call's end to the exit"
    assert "Fatal Python error" not in err and "Traceback" not in err, err


@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_ctrl_c_inside_a_thread_start_never_holds_the_exit(cloud, base, call):
    # A ThreadPoolExecutor started from the main thread meets the trap too: the call's own
    # threads must not, whether or not the call still raises the interrupt.
    code = START_TRAP + "try:\n" + textwrap.indent(textwrap.dedent(CALLS[call]), "    ") + """
    outcome = "done"
except KeyboardInterrupt:
    outcome = "interrupted"
# A thread whose start was broken off registers for the exit to wait for it once it runs.
deadline = time.monotonic() + 2
while any(t.native_id is None for t in threading.enumerate()) and time.monotonic() < deadline:
    time.sleep(0.01)
ended(outcome)
"""
    child = start_child(base, cloud.base, cloud.api_key, code)
    assert_exits_after_the_call(*finish(child))


@pytest.fixture
def silent_host():
    """A URL on 127.0.0.1 whose connections are never accepted: its one-place backlog is
    taken, so every further SYN goes unanswered and a connect waits for its time-out."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    filler = socket.create_connection(server.getsockname(), timeout=5)
    try:
        yield "http://127.0.0.1:%d" % server.getsockname()[1]
    finally:
        filler.close()
        server.close()


def test_an_offload_interrupted_while_its_init_still_connects_exits_in_time(base, silent_host):
    code = """
    import httpx
    real_post = httpx.Client.post

    def post(self, *args, **kwargs):
        print("posting", flush=True)
        return real_post(self, *args, **kwargs)

    httpx.Client.post = post
    try:
        sb.DataOffloader(URL, KEY, size_threshold=PART).offload_large_args(
            len, ((BASE / "big.bin").read_bytes(),), {})
        ended("offloaded")
    except KeyboardInterrupt:
        ended("interrupted")
    """
    child = start_child(base, silent_host, "key", code)
    sent = []

    def on_line(line):
        if line == "posting\n":
            sent.append(time.monotonic())
            child.send_signal(signal.SIGINT)

    lines, err, ended_at, exited_at = finish(child, on_line)
    assert sent and ended_at is not None and "ended" in lines[-1] and lines[-1].endswith("interrupted"), (lines, err)
    # The interrupt waits 1 s for the reply that would name the upload, then gives it up.
    assert ended_at - sent[0] < 1.5, f"{ended_at - sent[0]:.2f} s from SIGINT to the call's end"
    assert_exits_after_the_call(lines, err, ended_at, exited_at)


def test_an_abandoned_look_ahead_breaks_off_its_presign(cloud, base):
    big = os.urandom(300 * 2048)  # three presign batches of parts
    (base / "data" / "big.bin").write_bytes(big)
    cloud.plan = lambda manifest, job: cloud.default_plan(manifest, job, threshold=8 << 10, part_size=2048)
    # The look-ahead's presign (every one but the first batch's) gets no answer; the parts
    # are refused once it is on its way.
    gate = cloud.hold("mp_presign", match=lambda r: 1 not in r.json["part_numbers"])

    def refuse(req, default):
        gate.arrived(1, timeout=10)
        return Reply(status=403, body=b"refused")

    cloud.handle("part_put", refuse)
    code = """
    with ws.WorkspaceClient(URL, KEY, timeout=30) as client:
        built = ws.build_manifest(ws.Workspace(root=BASE / "data"))
        try:
            ws.upload_workspace("job", built, client)
        except Exception as e:
            ended(type(e).__name__)
    """
    try:
        child = start_child(base, cloud.base, cloud.api_key, code)
        lines, err, ended_at, exited_at = finish(child)
        assert gate.arrived(1, timeout=0), "the look-ahead sent no presign"
    finally:
        gate.release()
    assert lines[-1].endswith("HTTPStatusError"), (lines, err)
    assert_exits_after_the_call(lines, err, ended_at, exited_at)
