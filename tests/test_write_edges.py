"""The edges of a request body's write: a Ctrl-C or a signal handler's exception while the
peer has stopped reading, a Ctrl-C while parts wait in a TLS handshake, a slow link through
an http:// or https:// proxy, and the break-off of the connections a proxy carries.

Most cases run the transfer in a child interpreter against loopback peers of this process
(tests/support/proxy.py): a store that stops reading after a request's head or never answers,
or a proxy that reads slowly or stops reading. The child trusts the private authority of this
run for the store (SSL_CERT_FILE) and for an https:// proxy (which the HTTP client checks
against its own bundle: the child points that at the authority too)."""

import contextlib
import hashlib
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import httpx
import pytest

import brivel.workspace as ws

from support.cloud import FakeCloud
from support.fixtures import child_env, wait_until
from support.proxy import Mute, Proxy, Sink, connecting_to, unanswered_port
from support.tls import make_private_ca

# System calls a write waits in: write, poll, sendto, sendmsg, ppoll.
WAITS = {1, 7, 44, 46, 271}

PRELUDE = """
import signal, sys, threading
from pathlib import Path
import certifi
CA = sys.argv[1]
certifi.where = lambda: CA  # an https:// proxy's certificate is checked against this bundle
import brivel.workspace as ws
"""


@pytest.fixture(scope="module")
def private_ca(tmp_path_factory):
    return make_private_ca(tmp_path_factory.mktemp("ca"))


def spawn(code, ca, base, **env):
    return subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code), str(ca.ca_file)],
                            env=child_env(base, SSL_CERT_FILE=str(ca.ca_file), BRIVEL_CACHE_DIR=str(base / "cache"), **env),
                            cwd=base, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@contextlib.contextmanager
def killed_on_failure(child):
    """The child is killed when the block fails (its standard error told where it ended)."""
    try:
        yield
    except BaseException:
        child.kill()
        child.wait(30)
        raise


def waits_in_a_send(pid):
    try:
        return int(Path(f"/proc/{pid}/syscall").read_text().split()[0]) in WAITS
    except (OSError, ValueError, IndexError):
        return False


def interrupted_within(child, seconds):
    """SIGINT now; the seconds until the child ended (None: it did not within `seconds`), and
    its standard error."""
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    try:
        child.wait(timeout=seconds)
        took = time.monotonic() - sent
    except subprocess.TimeoutExpired:
        took = None
    finally:
        if child.poll() is None:
            child.kill()
        _, err = child.communicate(timeout=30)
    return took, err


def assert_keyboard_interrupt(child, took, err, bound):
    assert took is not None, f"still running {bound} s after SIGINT: {err[-2000:]}"
    assert child.returncode == -signal.SIGINT, err[-3000:]
    assert err.rstrip().rsplit("\n", 1)[-1].startswith("KeyboardInterrupt"), err[-3000:]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("landing", ["main-thread", "other-thread"])
@pytest.mark.parametrize("timeout", [None, 30.0])
@pytest.mark.parametrize("scheme", ["http", "https"])
def test_ctrl_c_ends_a_single_put_to_a_store_that_stopped_reading(private_ca, tmp_path, scheme, timeout, landing):
    # The store reads the head and nothing more: the body's sends wait for room that never
    # comes. A Ctrl-C must end the write at once, whether the signal lands on the
    # main thread (a blocking send it cuts short returns a count, not EINTR) or on another
    # thread (it cuts nothing short: here the main thread blocks SIGINT).
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(48 << 20))
    with Sink(private_ca.server_context() if scheme == "https" else None) as store:
        child = spawn(f"""
            if {landing == "other-thread"!r}:
                threading.Thread(target=threading.Event().wait, daemon=True).start()
                signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])
            client = ws.WorkspaceClient("http://127.0.0.1:9", "key")
            client.timeout = {timeout!r}
            client.upload_blob_single({store.url + "/blob"!r}, {str(big)!r})
        """, private_ca, tmp_path)
        with killed_on_failure(child):
            assert store.arrived.wait(20), "the request did not arrive"
            assert wait_until(lambda: waits_in_a_send(child.pid), timeout=20)
        took, err = interrupted_within(child, 5)
    assert_keyboard_interrupt(child, took, err, 5)
    # Well within the 5 s (or for ever) that a send nobody breaks off takes, with room for a
    # child's exit beside other builds on a loaded machine.
    assert took < 2.5, f"{took:.2f} s from SIGINT to exit"


# The proxy kinds a transfer pool takes from HTTP(S)_PROXY, each in front of an HTTPS store:
# a tunnel through a plain proxy, and TLS inside the TLS of an https:// proxy.
PROXIES = ["http", "https"]


@pytest.mark.timeout(90)
@pytest.mark.parametrize("proxy_scheme", PROXIES)
def test_a_part_crosses_a_slow_proxy_within_the_write_time_out(private_ca, tmp_path, proxy_scheme):
    # A 16 MiB part through a proxy that reads 4 MiB a second, with a 2 s time-out: no more
    # than a slice of the part may wait under one deadline, on every kind of connection.
    data = os.urandom(16 << 20)
    sha = hashlib.sha256(data).hexdigest()
    (tmp_path / "part.bin").write_bytes(data)
    tls = private_ca.server_context()
    with FakeCloud(tls=tls) as cloud, Proxy(tls if proxy_scheme == "https" else None, rate=4 << 20) as proxy:
        child = spawn(f"""
            ws.UPLOAD_MAX_RETRIES = 1  # the first write time-out is the outcome
            client = ws.WorkspaceClient({cloud.base!r}, {cloud.api_key!r}, timeout=2)
            client.upload_blob_multipart({sha!r}, Path({str(tmp_path / "part.bin")!r}), {len(data)}, 16 << 20,
                                         {cloud.mp_endpoints("j")!r})
        """, private_ca, tmp_path, HTTP_PROXY=proxy.url, HTTPS_PROXY=proxy.url)
        _, err = child.communicate(timeout=80)
        assert child.returncode == 0, err[-3000:]
        assert proxy.connects, "the part did not go through the proxy"
        assert cloud.objects[sha] == data


@pytest.mark.timeout(90)
@pytest.mark.parametrize("store_scheme", ["http", "https"])
@pytest.mark.parametrize("proxy_scheme", PROXIES)
def test_ctrl_c_breaks_off_parts_held_by_a_stalled_proxy(private_ca, tmp_path, proxy_scheme, store_scheme):
    # Parts go out through a proxy from the environment, which stops reading once some have
    # passed. After a Ctrl-C no part thread may stay blocked until the write time-out: the
    # break-off reaches the proxies' connections too, and the process ends within seconds.
    data = os.urandom(16 << 20)
    sha = hashlib.sha256(data).hexdigest()
    (tmp_path / "big.bin").write_bytes(data)
    tls = private_ca.server_context()
    with FakeCloud(tls=tls if store_scheme == "https" else None) as cloud, \
            Proxy(tls if proxy_scheme == "https" else None) as proxy:
        child = spawn(f"""
            client = ws.WorkspaceClient({cloud.base!r}, {cloud.api_key!r}, timeout=60)
            client.upload_blob_multipart({sha!r}, Path({str(tmp_path / "big.bin")!r}), {len(data)}, 1 << 20,
                                         {cloud.mp_endpoints("j")!r})
        """, private_ca, tmp_path, HTTP_PROXY=proxy.url, HTTPS_PROXY=proxy.url)
        with killed_on_failure(child):
            assert wait_until(lambda: proxy.relayed >= 2 << 20 or child.poll() is not None, timeout=30)
            assert child.poll() is None, "the upload ended before the proxy stalled"
            proxy.stall()
        took, err = interrupted_within(child, 10)
    assert_keyboard_interrupt(child, took, err, 10)
    assert took < 5.0, f"{took:.2f} s from SIGINT to exit"
    assert sha not in cloud.objects


@pytest.mark.timeout(60)
@pytest.mark.parametrize("scheme", ["http", "https"])
def test_the_write_time_out_still_holds_on_the_main_thread(private_ca, tmp_path, monkeypatch, set_const, scheme):
    # The turns in which the main thread waits must not stretch or cut the time-out: a store
    # that stopped reading fails the write after the time-out since the last progress.
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(48 << 20))
    monkeypatch.setenv("SSL_CERT_FILE", str(private_ca.ca_file))
    set_const(ws, "UPLOAD_MAX_RETRIES", 1)
    with Sink(private_ca.server_context() if scheme == "https" else None) as store, \
            ws.WorkspaceClient("http://127.0.0.1:9", "key", timeout=1.0) as client:
        start = time.monotonic()
        with pytest.raises(httpx.WriteTimeout):
            client.upload_blob_single(store.url + "/blob", big)
        took = time.monotonic() - start
    assert 1.0 <= took < 3.0, took


class CallerDeadline(Exception):
    pass


@contextlib.contextmanager
def stalled_store(stage, ca):
    """A store that holds a single PUT at `stage`: its URL, and a wait until the PUT is there."""
    if stage == "connect":
        with unanswered_port() as port:
            yield f"http://127.0.0.1:{port}/blob", lambda: wait_until(lambda: connecting_to(port), timeout=30)
    elif stage == "handshake":
        with Mute() as mute:
            yield f"https://127.0.0.1:{mute.port}/blob", lambda: mute.hellos.wait(30)
    elif stage == "reply":
        with Sink(ca.server_context(), whole=True) as store:
            yield store.url + "/blob", lambda: store.drained.wait(30)
    else:
        with Sink(ca.server_context() if stage == "write-https" else None) as store:
            yield store.url + "/blob", lambda: store.arrived.wait(30)


@pytest.mark.timeout(90)
@pytest.mark.parametrize("kind", [TimeoutError, ConnectionResetError, ValueError, CallerDeadline])
@pytest.mark.parametrize("stage", ["connect", "handshake", "write-http", "write-https", "reply"])
def test_a_signal_handlers_exception_ends_a_single_put_as_it_is(private_ca, tmp_path, monkeypatch, set_const, stage,
                                                                kind):
    # A caller's deadline: a SIGALRM handler raises while the main thread's single PUT waits
    # for a store that never answers the connect or the TLS handshake, stopped reading the
    # body, or never replies.
    # Its own exception, whatever its class (a TimeoutError or another OSError too), ends the
    # call at once, unchanged: never taken for the end of one turn of the wait, nor for a
    # transport error that the PUT retries (a retry would wait out the 10 s time-out).
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(48 << 20))
    monkeypatch.setenv("SSL_CERT_FILE", str(private_ca.ca_file))
    set_const(ws, "UPLOAD_MAX_RETRIES", 2)
    raised = []

    def deadline(signum, frame):
        raised.append(time.monotonic())
        raise kind("caller deadline")

    previous = signal.signal(signal.SIGALRM, deadline)
    try:
        with stalled_store(stage, private_ca) as (url, arrived), \
                ws.WorkspaceClient("http://127.0.0.1:9", "key", timeout=10.0) as client:
            def ring():
                if arrived() and wait_until(lambda: waits_in_a_send(os.getpid()), timeout=30):
                    os.kill(os.getpid(), signal.SIGALRM)

            bell = threading.Thread(target=ring, daemon=True)
            bell.start()
            with pytest.raises(kind) as err:
                client.upload_blob_single(url, big)
            ended = time.monotonic()
            bell.join(30)
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert type(err.value) is kind and str(err.value) == "caller deadline"
    assert len(raised) == 1 and ended - raised[0] < 1.0, f"{ended - raised[0]:.2f} s from the handler to the end"


@pytest.mark.timeout(120)
@pytest.mark.parametrize("stage", ["handshake", "connect"])
def test_ctrl_c_ends_the_process_while_parts_wait_for_their_connection(private_ca, tmp_path, stage):
    # The store never answers the parts' workers: it takes each connection and stays silent in
    # the TLS handshake, or leaves each connect's SYN unanswered. A connection being opened is
    # not yet reachable through its pool, yet after a Ctrl-C the break-off must reach it too:
    # the process ends within seconds, not at the connect time-out.
    data = os.urandom(8 << 20)
    sha = hashlib.sha256(data).hexdigest()
    (tmp_path / "big.bin").write_bytes(data)
    with contextlib.ExitStack() as stack:
        cloud = stack.enter_context(FakeCloud())
        if stage == "handshake":
            mute = stack.enter_context(Mute())
            store, waiting = f"https://127.0.0.1:{mute.port}", lambda: mute.hellos.wait(30)
        else:
            port = stack.enter_context(unanswered_port())
            store, waiting = f"http://127.0.0.1:{port}", lambda: wait_until(lambda: connecting_to(port), timeout=30)
        cloud.part_url = lambda upload_id, pn, **_: f"{store}/store/part/{upload_id}/{pn}"
        child = spawn(f"""
            client = ws.WorkspaceClient({cloud.base!r}, {cloud.api_key!r}, timeout=60)
            client.upload_blob_multipart({sha!r}, Path({str(tmp_path / "big.bin")!r}), {len(data)}, 1 << 20,
                                         {cloud.mp_endpoints("j")!r})
        """, private_ca, tmp_path)
        with killed_on_failure(child):
            assert waiting(), "no part is waiting for its connection"
        took, err = interrupted_within(child, 30)
    assert_keyboard_interrupt(child, took, err, 30)
    assert took < 10.0, f"{took:.2f} s from SIGINT to exit"
