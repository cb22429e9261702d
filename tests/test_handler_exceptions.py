"""A signal handler's exception (a caller's deadline raised from SIGALRM, say) that lands while an
argument offload or a job-API call waits for the network reaches the caller unchanged, the very
object the handler raised, whatever its class: never taken for a failure of the request, so no
upload road falls back to the next (nor leaves the argument in the call), no connect is
retried, and what an interrupt would clean up (an open multipart upload, a key that may be
stored) is cleaned up as for an interrupt.

Each case holds one request at the peer (the double's gate, or a connect whose SYN is never
answered) and rings the handler once the request is there and the main thread waits in a
system call."""

import contextlib
import functools
import logging
import os
import signal
import socket
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

import brivel.spillbox as sb
import brivel.workspace as ws
from support.fixtures import wait_until
from support.proxy import connecting_to, unanswered_port

pytestmark = pytest.mark.timeout(90)

# System calls that a wait of the main thread sits in: read, poll, select, recvfrom, futex,
# epoll_wait, ppoll.
WAITS = {0, 7, 23, 45, 202, 232, 271}

PAYLOAD = 3000  # above the offload threshold of these cases (1000)


class CallerDeadline(Exception):
    pass


def main_thread_waits():
    try:
        return int(Path(f"/proc/{os.getpid()}/syscall").read_text().split()[0]) in WAITS
    except (OSError, ValueError, IndexError):
        return False


class Alarm:
    """Raises kind("caller deadline") from SIGALRM, keeping (the exception, when) in `raised`;
    installed as `form` of callable."""

    def __init__(self, kind):
        self.kind, self.raised = kind, []

    def ring(self, signum, frame):
        exc = self.kind("caller deadline")
        self.raised.append((exc, time.monotonic()))
        raise exc

    __call__ = ring


def ring_as(alarm, form):
    if form == "function":
        return lambda signum, frame: alarm.ring(signum, frame)
    if form == "bound method":
        return alarm.ring
    if form == "partial":
        return functools.partial(Alarm.ring, alarm)
    return alarm  # an object whose class defines __call__


@contextlib.contextmanager
def deadline(kind, arrived, form="function"):
    """A SIGALRM handler that raises kind("caller deadline"), rung once `arrived()` holds and the
    main thread waits in a system call; yields [(the exception, when it was raised)]."""
    alarm = Alarm(kind)
    raised = alarm.raised

    def ring():
        if arrived() and wait_until(main_thread_waits, timeout=30):
            os.kill(os.getpid(), signal.SIGALRM)

    previous = signal.signal(signal.SIGALRM, ring_as(alarm, form))
    bell = threading.Thread(target=ring, daemon=True)
    try:
        bell.start()
        yield raised
    finally:
        bell.join(30)
        signal.signal(signal.SIGALRM, previous)


@dataclass
class Case:
    call: Callable[[], object]
    arrived: Callable[[], bool]
    not_sent: set = field(default_factory=set)  # routes of a fall-back, never reached
    after: Callable[[], None] = lambda: None


def counted_connects(monkeypatch, port):
    """The connects to `port` on 127.0.0.1 made from now on, whichever way a pool connects."""
    made = []

    class CountingSocket(socket.socket):
        def connect(self, address):
            if address[1] == port:
                made.append(address)
            return super().connect(address)

    monkeypatch.setattr(socket, "socket", CountingSocket)
    return made


def offloading(url, key):
    offloader = sb.DataOffloader(url, key, size_threshold=1000)
    return offloader, lambda: offloader.offload_large_args(len, (os.urandom(PAYLOAD),), {})


def multipart(route):
    def case(cloud, set_const, stack, monkeypatch):
        set_const(sb, "_DATA_MULTIPART_THRESHOLD", 1000)
        set_const(sb, "_DATA_MULTIPART_PART_SIZE", 1024)
        gate = cloud.hold(route)
        _, call = offloading(cloud.base, cloud.api_key)

        def after():  # an upload that was opened is aborted, as an interrupt's is
            assert cloud.open_uploads("data") == []

        return Case(call, lambda: gate.arrived(1, 30), {"data_init", "data_put", "data_upload"}, after)

    return case


def direct(route):
    def case(cloud, set_const, stack, monkeypatch):
        gate = cloud.hold(route)
        offloader, call = offloading(cloud.base, cloud.api_key)

        def after():  # once the PUT has gone out, the key may name a stored payload
            assert len(offloader._pending_keys) == (route != "data_init"), offloader._pending_keys

        return Case(call, lambda: gate.arrived(1, 30), {"data_upload"}, after)

    return case


def legacy(cloud, set_const, stack, monkeypatch):
    cloud.inject("data_init", status=404)  # the direct road is not offered
    gate = cloud.hold("data_upload")
    _, call = offloading(cloud.base, cloud.api_key)
    return Case(call, lambda: gate.arrived(1, 30))


def direct_connect(cloud, set_const, stack, monkeypatch):
    port = stack.enter_context(unanswered_port())
    connects = counted_connects(monkeypatch, port)
    _, call = offloading(f"http://127.0.0.1:{port}", "key")

    def after():  # the legacy road never connects
        assert len(connects) == 1, connects

    return Case(call, lambda: wait_until(lambda: connecting_to(port), timeout=30), after=after)


def job_api_connect(cloud, set_const, stack, monkeypatch):
    port = stack.enter_context(unanswered_port())
    connects = counted_connects(monkeypatch, port)
    client = stack.enter_context(ws.WorkspaceClient(f"http://127.0.0.1:{port}", "key", timeout=3.0))

    def after():  # the transport's connect retries take it for no failure of theirs
        assert len(connects) == 1, connects

    return Case(lambda: client.post_manifest("j", {}), lambda: wait_until(lambda: connecting_to(port), timeout=30),
                after=after)


def job_api_reply(cloud, set_const, stack, monkeypatch):
    gate = cloud.hold("manifest")
    client = stack.enter_context(ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10.0))
    return Case(lambda: client.post_manifest("j", {}), lambda: gate.arrived(1, 30))


CASES = {
    "multipart init": multipart("data_mp_init"),
    "multipart presign": multipart("data_mp_presign"),
    "multipart parts": multipart("part_put"),
    "multipart complete": multipart("data_mp_complete"),
    "direct init": direct("data_init"),
    "direct put": direct("data_put"),
    "direct complete": direct("data_complete"),
    "direct connect": direct_connect,
    "legacy": legacy,
    "job API connect": job_api_connect,
    "job API reply": job_api_reply,
}


@pytest.mark.parametrize("kind", [TimeoutError, CallerDeadline])
@pytest.mark.parametrize("road", CASES)
def test_a_signal_handlers_exception_during_a_request_reaches_the_caller_unchanged(cloud, set_const, monkeypatch,
                                                                                    caplog, road, kind):
    with contextlib.ExitStack() as stack:
        case = CASES[road](cloud, set_const, stack, monkeypatch)
        with caplog.at_level(logging.DEBUG, logger="brivel"), deadline(kind, case.arrived) as raised:
            with pytest.raises(kind) as err:
                case.call()
            ended = time.monotonic()
    assert len(raised) == 1 and err.value is raised[0][0], (err.value, raised)
    # At once, but for a multipart upload being opened, which waits up to a second for the
    # reply that names it, to abort it.
    assert ended - raised[0][1] < 3.0, f"{ended - raised[0][1]:.2f} s from the handler to the end"
    assert [r.route for r in cloud.requests if r.route in case.not_sent] == []
    assert not [r for r in caplog.records if "upload error" in r.getMessage() or "failed" in r.getMessage()], \
        [r.getMessage() for r in caplog.records]
    case.after()


@pytest.mark.parametrize("form", ["function", "bound method", "partial", "callable object"])
def test_a_handler_of_any_callable_form_is_told(cloud, set_const, monkeypatch, form):
    with contextlib.ExitStack() as stack:
        case = CASES["direct init"](cloud, set_const, stack, monkeypatch)
        with deadline(CallerDeadline, case.arrived, form) as raised:
            with pytest.raises(CallerDeadline) as err:
                case.call()
    assert len(raised) == 1 and err.value is raised[0][0]
    assert cloud.count("data_upload") == 0
