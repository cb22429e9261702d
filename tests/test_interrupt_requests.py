"""Ctrl-C while the pool threads of a transfer have requests in flight.

Each case runs the transfer in a child interpreter against the test's own double of the
service and the store (it stays in this process, so its request log outlives the child). The
parent sends SIGINT once the child's requests are under way, once or twice, and judges the
child's exit: by KeyboardInterrupt, within two seconds even while the store holds requests
without answering, with no request after the signal, nothing completed, aborted, placed or
acknowledged, and the journal kept, so that a rerun finishes the upload. An offload keeps no
journal: its open upload is aborted instead, with one request, and a payload that may be
stored stays with the offloader's pending keys."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from support.fixtures import child_env, wait_until

DEADLINE = 2.0
PART = 64 << 10
# A request may be on its way when the signal arrives; none starts later than this after it.
SETTLE = 0.3

PRELUDE = """
import json, os, sys, time
from pathlib import Path
import brivel.workspace as ws
import brivel.spillbox as sb
URL, KEY, BASE = sys.argv[1], sys.argv[2], Path(sys.argv[3])
print("started", flush=True)
"""

CHILDREN = {
    "upload_workspace": """
        client = ws.WorkspaceClient(URL, KEY, timeout=5)
        built = ws.build_manifest(ws.Workspace(root=BASE / "data"))
        ws.upload_workspace("job", built, client)
    """,
    "download_outputs": """
        client = ws.WorkspaceClient(URL, KEY, timeout=5)
        ws.download_outputs("job", client, output_dir=BASE / "out")
    """,
    "offload_large_args": """
        offloader = sb.DataOffloader(URL, KEY, size_threshold=1 << 20)
        try:
            offloader.offload_large_args(len, ((BASE / "data" / "big.bin").read_bytes(),), {})
            print("offloaded", flush=True)
        finally:  # the program's own clean-up: the keys it holds are deleted
            print("ended", time.monotonic(), flush=True)
            print(json.dumps(offloader._pending_keys), flush=True)
            offloader.flush_all()
    """,
}


@pytest.fixture
def base(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "out").mkdir()
    (tmp_path / "home").mkdir()
    (tmp_path / "data" / "big.bin").write_bytes(os.urandom(64 * PART))
    return tmp_path


@pytest.fixture
def store(cloud, base):
    """The double with a plan that sends big.bin as 64 parts."""
    cloud.plan = lambda manifest, job: cloud.default_plan(manifest, job, threshold=PART, part_size=PART)
    return cloud


def child_environment(base, cache="cache"):
    return child_env(base / "home", BRIVEL_CACHE_DIR=str(base / cache),
                     PORTVEL_DATA_MULTIPART_THRESHOLD_BYTES=str(PART),
                     PORTVEL_DATA_MULTIPART_PART_SIZE_BYTES=str(PART))


def interrupt(cloud, base, case, started, *, signals=1, gap=0.01, again=None, cache="cache"):
    """Runs `case` in a child until `started()` holds, sends `signals` SIGINTs `gap` apart (or
    each further one once `again()` returns); returns the monotonic time of the first, the
    seconds from it to the child's exit, and the child's exit status and output."""
    code = PRELUDE + textwrap.dedent(CHILDREN[case])
    child = subprocess.Popen([sys.executable, "-c", code, cloud.base, cloud.api_key, str(base)],
                             env=child_environment(base, cache), cwd=base / "home",
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n", child.communicate(timeout=30)[1]
        assert started(), "the transfer did not get going"
        sent = time.monotonic()
        for k in range(signals):
            if k:
                again() if again else threading.Event().wait(gap)
            child.send_signal(signal.SIGINT)
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        elapsed = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
        out, err = child.communicate(timeout=30)
    return sent, elapsed, child.returncode, out, err


def assert_interrupted(elapsed, returncode, err):
    assert returncode == -signal.SIGINT, err
    # A second signal may also land in the interpreter's own exit ("KeyboardInterrupt: "), or
    # while it prints the first traceback: it then dumps the exception it could not print.
    last = err.rstrip().rsplit("\n", 1)[-1]
    assert last.startswith("KeyboardInterrupt") or (
        last == "lost sys.stderr" and "object type name: KeyboardInterrupt" in err), err
    assert "Fatal Python error" not in err and "terminate called" not in err, err
    assert elapsed < DEADLINE, f"{elapsed:.2f} s from SIGINT to exit"


def ended_at(out):
    """The monotonic time at which the offload child's call had left (its clean-up began)."""
    return next(float(line.split()[1]) for line in out.splitlines() if line.startswith("ended "))


def started_after(cloud, sent, routes):
    return [r for r in cloud.requests if r.route in routes and r.t_start > sent + SETTLE]


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("signals", [1, 2])
def test_upload_against_a_silent_store_ends_at_once_and_resumes(store, base, signals):
    # Parts beyond the eighth are held without an answer: the pool has requests in flight.
    gate = store.hold("part_put", match=lambda r: int(r.params["pn"]) > 8)
    journal = base / "cache" / "uploads" / (sha((base / "data" / "big.bin").read_bytes()) + ".json")

    def parts_journaled():  # whole lines only: one may be half written when read
        lines = journal.read_text().split("\n")[1:-1] if journal.exists() else []
        return [json.loads(line)["part"] for line in lines]

    # A part that the store answered is journaled once the call collects it: the signal goes
    # when parts are held and at least one answered part is in the journal.
    sent, elapsed, rc, out, err = interrupt(store, base, "upload_workspace",
                                            lambda: gate.arrived(1, 30) and wait_until(parts_journaled, 30),
                                            signals=signals)
    assert_interrupted(elapsed, rc, err)
    assert started_after(store, sent, {"part_put", "presign", "mp_presign"}) == []
    assert store.count("mp_complete") == store.count("mp_abort") == store.count("uploads_complete") == 0
    done = parts_journaled()
    assert done and set(done) <= set(range(1, 9))

    # The rerun sends only what the journal lacks, and completes.
    gate.release()
    before = len(store.requests_for("part_put"))
    code = PRELUDE + textwrap.dedent(CHILDREN["upload_workspace"])
    rerun = subprocess.run([sys.executable, "-c", code, store.base, store.api_key, str(base)],
                           env=child_environment(base), cwd=base / "home", capture_output=True, text=True,
                           timeout=60)
    assert rerun.returncode == 0, rerun.stderr
    resent = {int(r.params["pn"]) for r in store.requests_for("part_put")[before:]}
    assert resent == set(range(1, 65)) - set(done)
    data = (base / "data" / "big.bin").read_bytes()
    assert store.objects[sha(data)] == data


RUNS = 20


@pytest.mark.timeout(300)
@pytest.mark.parametrize("gap", [0.0, 0.01, 0.05])
def test_two_ctrl_c_during_a_multipart_upload_never_crash(store, base, gap):
    # Every part answers after a pause, so that many are in flight and being collected when
    # the second signal lands, in the parent's wait for them or in the unwinding after.
    store.inject("part_put", times=None, delay=0.05)
    for run in range(RUNS):
        count = len(store.requests_for("part_put"))
        started = lambda: store.wait_for("part_put", n=count + 8, timeout=30) or True
        sent, elapsed, rc, out, err = interrupt(store, base, "upload_workspace", started, signals=2, gap=gap,
                                                cache=f"cache{run}")
        assert_interrupted(elapsed, rc, err)
    assert store.count("mp_complete") == 0


@pytest.mark.timeout(120)
def test_download_from_a_silent_store_ends_at_once_and_places_nothing(cloud, base):
    cloud.add_output("result.bin", os.urandom(PART), save_to="result.bin", relpath="result.bin")
    gate = cloud.hold("obj_get")
    sent, elapsed, rc, out, err = interrupt(cloud, base, "download_outputs", lambda: gate.arrived(1, 30))
    assert_interrupted(elapsed, rc, err)
    assert started_after(cloud, sent, {"obj_get"}) == []
    assert cloud.count("outputs_ack") == 0
    assert not (base / "out" / "result.bin").exists()


@pytest.mark.timeout(120)
def test_offload_against_a_silent_store_ends_at_once(cloud, base):
    gate = cloud.hold("part_put")
    sent, elapsed, rc, out, err = interrupt(cloud, base, "offload_large_args", lambda: gate.arrived(1, 30))
    assert_interrupted(elapsed, rc, err)
    assert "offloaded" not in out
    assert started_after(cloud, sent, {"part_put", "data_mp_presign"}) == []
    # Neither completed nor abandoned to the next path; the open upload is aborted, once.
    routes = {"data_mp_complete", "data_init", "data_put", "data_upload"}
    assert [r.route for r in cloud.requests if r.route in routes] == []
    assert cloud.count("data_mp_abort") == 1 and cloud.open_uploads("data") == []


# Offloads one after another in one child, each stopped with Ctrl-C while its upload is being
# opened; each interrupt is caught, so the next offload starts at once.
OPENING = """
import json, sys, time
import brivel.spillbox as sb
URL, KEY, RUNS = sys.argv[1], sys.argv[2], int(sys.argv[3])
payload = bytes((1 << 20) + 1)
print("started", flush=True)
for run in range(RUNS):
    offloader = sb.DataOffloader(URL, KEY, size_threshold=1 << 20)
    try:
        offloader.offload_large_args(len, (payload,), {})
        print("offloaded", flush=True)
    except KeyboardInterrupt:
        print(json.dumps([time.monotonic(), offloader._pending_keys]), flush=True)
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("delay, runs", [(0.3, 2), (0.0, 20)])
def test_offload_interrupted_while_its_upload_is_opened_aborts_that_upload(cloud, base, delay, runs):
    # The store has opened the upload when the Ctrl-C comes; its reply, the only message that
    # names the upload, follows `delay` later (with none, it races the interrupt's landing).
    child, sent = [], []

    def init(req, default):
        reply = default()
        sent.append(time.monotonic())
        child[0].send_signal(signal.SIGINT)
        if delay:
            threading.Event().wait(delay)
        return reply

    cloud.handle("data_mp_init", init)
    child.append(subprocess.Popen([sys.executable, "-c", OPENING, cloud.base, cloud.api_key, str(runs)],
                                  env=child_environment(base), cwd=base / "home",
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    try:
        out, err = child[0].communicate(timeout=60)
    finally:
        if child[0].poll() is None:
            child[0].kill()
            child[0].communicate(timeout=30)
    assert child[0].returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == "started" and "offloaded" not in lines, out
    ended = [json.loads(line) for line in lines[1:]]
    assert len(ended) == len(sent) == runs, out
    for (at, pending), signalled in zip(ended, sent):
        assert at - signalled < DEADLINE, f"{at - signalled:.2f} s from SIGINT to KeyboardInterrupt"
        assert pending == []
    assert cloud.open_uploads("data") == []
    assert cloud.count("data_mp_init") == cloud.count("data_mp_abort") == runs
    assert cloud.count("data_init") == cloud.count("data_mp_complete") == 0


@pytest.mark.timeout(120)
@pytest.mark.parametrize("signals", [1, 2])
def test_offload_interrupted_while_the_init_gets_no_reply_ends_in_time(cloud, base, signals):
    # The reply that would name the upload never comes: the interrupt waits for it only
    # briefly, and a second Ctrl-C ends even that wait.
    gate = cloud.hold("data_mp_init")
    try:
        sent, elapsed, rc, out, err = interrupt(cloud, base, "offload_large_args", lambda: gate.arrived(1, 30),
                                                signals=signals, gap=0.1)
    finally:
        gate.release()
    ended = ended_at(out)
    assert_interrupted(ended - sent, rc, err)
    if signals == 2:
        assert ended - sent < 0.9, f"{ended - sent:.2f} s from the first SIGINT"
    assert "offloaded" not in out
    assert cloud.count("data_mp_abort") == cloud.count("data_init") == 0


@pytest.mark.timeout(120)
@pytest.mark.parametrize("moment", ["after_create", "after_first_part", "again_while_aborting",
                                    "during_completion"])
def test_offload_interrupted_leaves_no_upload_open_and_no_stored_key_unknown(cloud, base, moment):
    stored, replied = threading.Event(), threading.Event()

    def complete(req, default):  # the payload is stored; the reply waits for the Ctrl-C
        reply = default()
        stored.set()
        replied.wait(30)
        return reply

    cloud.handle("data_mp_complete", complete)
    presign = cloud.hold("data_mp_presign", match=lambda r: moment == "after_create")
    # Part 1 ends; the next four wait: the fifth is sent only once the first has been collected.
    parts = cloud.hold("part_put", match=lambda r: moment in ("after_first_part", "again_while_aborting")
                       and r.params["pn"] != "1")
    abort = cloud.hold("data_mp_abort", match=lambda r: moment == "again_while_aborting")
    started = {"after_create": lambda: presign.arrived(1, 30), "during_completion": lambda: stored.wait(30)}.get(
        moment, lambda: parts.arrived(4, 30))
    second = []

    def again():  # the second Ctrl-C lands while the abort waits for its answer
        assert abort.arrived(1, 10), "no abort request"
        second.append(abort.requests[0].t_start)

    try:
        sent, elapsed, rc, out, err = interrupt(cloud, base, "offload_large_args", started,
                                                signals=2 if moment == "again_while_aborting" else 1, again=again)
    finally:
        replied.set()
        for gate in (presign, parts, abort):
            gate.release()
    assert_interrupted(elapsed, rc, err)
    if second:
        # Ended by the second Ctrl-C, not by the abort's one-second time-out: the call has left
        # well within that second of the abort reaching the store.
        ended = ended_at(out)
        assert ended - second[0] < 0.9, f"{ended - second[0]:.2f} s from the abort's arrival"
    if moment != "during_completion":
        cloud.wait_for("data_mp_abort", timeout=10)  # the one held at the second Ctrl-C
        assert cloud.count("data_mp_abort") == 1
    assert cloud.count("data_init") == 0  # not handed to the next path
    assert cloud.open_uploads("data") == []
    kept = json.loads(out.splitlines()[-1])
    assert kept == (["k1"] if moment == "during_completion" else [])
    assert cloud.data == {}  # never stored, or stored and then deleted as one of the kept keys
