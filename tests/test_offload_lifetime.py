"""Nothing of a multipart offload outlives its call: after a run of offloads and a collection,
no httpx response or request of theirs is alive, however the upload's init ended."""

import gc
import logging
import os
import signal
import socket
import threading

import httpx
import pytest

import brivel.spillbox as sb

CALLS = 20


def interrupted_during_init(cloud):
    def init(req, default):  # the upload is opened; Ctrl-C lands before its reply goes out
        reply = default()
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        return reply
    cloud.handle("data_mp_init", init)


# How the init ends: its set-up on the double, the exception each call raises, and the route
# that shows each call took the way the case names.
CASES = {
    "success": (lambda cloud: None, None, "data_mp_complete"),
    "init_404": (lambda cloud: cloud.inject("data_mp_init", status=404, times=None), None, "data_init"),
    "init_500": (lambda cloud: cloud.inject("data_mp_init", status=500, times=None), None, "data_init"),
    "nobody_listening": (None, None, None),
    "interrupted_during_init": (interrupted_during_init, KeyboardInterrupt, "data_mp_abort"),
}


@pytest.fixture
def quick_clients(monkeypatch, tmp_path):
    """Each call makes several httpx clients; every one would load the whole trust store, most
    of this test's time, though the double speaks plain HTTP. An empty store is loaded instead."""
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))


@pytest.fixture
def unkept_logs():
    """The offloads' records are dropped where they are made: the harness's capture keeps every
    record to the test's end, and with it the error that a failed offload logs, and its request.
    A filter of the logger that makes them is passed before any handler is asked (pytest also
    captures at loggers that do not propagate)."""
    logger = logging.getLogger("brivel.spillbox")
    def drop(record):
        return False
    logger.addFilter(drop)
    yield
    logger.removeFilter(drop)


@pytest.fixture
def refusing_port():
    """A port bound and not listening: every connection to it is refused."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def alive_of(port):
    """The httpx requests and responses alive after a collection that went to `port`."""
    gc.collect()
    out = []
    for o in gc.get_objects():
        if isinstance(o, httpx.Response):
            o = getattr(o, "_request", None)
            if o is None:
                continue
        if isinstance(o, httpx.Request) and o.url.port == port:
            out.append(o)
    return len(out)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case", CASES)
def test_offloads_leave_no_response_or_request_alive(cloud, set_const, quick_clients, unkept_logs, refusing_port,
                                                     case):
    set_const(sb, "_DATA_MULTIPART_THRESHOLD", 1000)
    set_const(sb, "_DATA_MULTIPART_PART_SIZE", 1024)
    set_up, raised, route = CASES[case]
    if set_up is None:
        base, port = f"http://127.0.0.1:{refusing_port}", refusing_port
    else:
        set_up(cloud)
        base, port = cloud.base, cloud.port
    off = sb.DataOffloader(base, cloud.api_key, size_threshold=1000)
    for _ in range(CALLS):
        if raised:
            with pytest.raises(raised):
                off.offload_large_args(len, (os.urandom(3000),), {})
        else:
            off.offload_large_args(len, (os.urandom(3000),), {})
    assert alive_of(port) == 0
    if route:
        assert len(cloud.wait_for(route, CALLS, timeout=10)) == CALLS
