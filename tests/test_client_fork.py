"""A child forked from a process whose WorkspaceClient has pools (during a call, say) builds
pools of its own: it never sends on the parent's connections, never waits for a lock that a
thread of the parent held at the fork, and leaves the parent's connections as they were."""

import hashlib
import json
import os
import threading

import certifi
import httpx
import pytest

import brivel.workspace as ws
from support.fixtures import Forked, forks_with_threads

pytestmark = [pytest.mark.timeout(60), forks_with_threads]


def in_child(work, timeout=15):
    """Runs ``work()`` in a forked child; its exit code, or None when it did not end in time."""
    return Forked(lambda release: work()).exit_code(timeout)


def calls(cloud, client, path, tag):
    """One job-API call and one store PUT. (Its URL is minted now: the double serves from
    this process, and a URL minted in a child would be unknown to it.)"""
    url = cloud.put_url(hashlib.sha256(path.read_bytes()).hexdigest())
    return lambda: (client.post_manifest(tag, {"files": []}), client.upload_blob_single(url, path))


def connections(cloud, routes=("manifest", "blob_put")):
    return [r.conn for r in cloud.requests if r.route in routes]


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "blob.bin"
    path.write_bytes(os.urandom(1000))
    return path


def test_the_child_never_sends_on_the_parents_connections(cloud, client, source):
    calls(cloud, client, source, "parent")()
    parents = connections(cloud)
    assert in_child(calls(cloud, client, source, "child")) == 0
    childs = connections(cloud)[len(parents):]
    assert len(childs) == 2 and not set(childs) & set(parents)
    # The parent's connections were left open: its next calls go on them.
    calls(cloud, client, source, "parent-again")()
    assert connections(cloud)[-2:] == parents
    client.close()


def test_a_lock_held_by_a_thread_of_the_parent_does_not_stop_the_child(cloud, client, source):
    calls(cloud, client, source, "parent")()
    # The locks of the connection pools, which a thread holds while it takes a connection.
    locks = [p._transport._pool._optional_thread_lock for p in (client._api_client, client._transfer_client)]
    holding, release = threading.Event(), threading.Event()

    def hold():  # a thread inside the pools at the moment of the fork
        for lock in locks:
            lock.acquire()
        holding.set()
        release.wait(30)
        for lock in locks:
            lock.release()

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert holding.wait(10)
        code = in_child(calls(cloud, client, source, "child"))
    finally:
        release.set()
        holder.join(10)
    assert code == 0
    calls(cloud, client, source, "parent-again")()


def test_a_pool_a_thread_of_the_parent_was_building_at_the_fork_does_not_stop_the_child(cloud, client, source,
                                                                                       monkeypatch):
    parent = os.getpid()
    inside, release = threading.Semaphore(0), threading.Event()

    class Httpx:  # the module, whose Client keeps the parent's builder inside the creation
        def __getattr__(self, name):
            return getattr(httpx, name)

        def Client(self, *args, **kwargs):
            if os.getpid() == parent:
                inside.release()
                release.wait(30)
            return httpx.Client(*args, **kwargs)

    monkeypatch.setattr(ws, "httpx", Httpx())
    builders = [threading.Thread(target=pools) for pools in (client._transfer_http_client, client._api_http_client)]
    for builder in builders:
        builder.start()
    try:
        assert all(inside.acquire(timeout=10) for _ in builders)
        code = in_child(calls(cloud, client, source, "child"))
    finally:
        release.set()
        for builder in builders:
            builder.join(10)
    assert code == 0
    calls(cloud, client, source, "parent")()


def test_a_thousand_clients_and_forks_leave_nothing_behind(run_python):
    """Each round builds a client with both pools over TLS and forks a child that builds its
    own: after a thousand rounds the process has the descriptors, threads, objects and memory
    it had after the first few, and its forks cost what they did."""
    said = run_python("""
        import gc, json, os, threading, time, tracemalloc
        import brivel.workspace as ws

        def client():
            made = ws.WorkspaceClient("https://127.0.0.1:1", "k", timeout=5)
            made._transfer_http_client(), made._api_http_client()
            return made

        def rounds(n):
            started = time.perf_counter()
            for _ in range(n):
                with client():
                    pid = os.fork()
                    if pid == 0:
                        with client():
                            os._exit(0)
                    os.waitpid(pid, 0)
            return (time.perf_counter() - started) / n

        def state():
            gc.collect()
            return len(os.listdir("/proc/self/fd")), threading.active_count(), len(gc.get_objects())

        first = rounds(50)
        tracemalloc.start()
        before = state()
        rounds(1000)
        after = state()
        grown = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()  # the rounds compared are timed alike, without tracing
        print(json.dumps({"before": before, "after": after, "grown": grown, "slower": rounds(50) / first}))
    """, env={"SSL_CERT_FILE": certifi.where()}, timeout=240)
    assert said.returncode == 0, said.stderr
    seen = json.loads(said.stdout)
    (fds, threads, objects), after = seen["before"], seen["after"]
    assert after[:2] == [fds, threads] and after[2] - objects < 200, seen
    assert seen["grown"] < 256 * 1024 and seen["slower"] < 3, seen
