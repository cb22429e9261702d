"""How the transfer pool hands out its connections: each request looks at every connection a
bounded number of times, however many sit idle, and the pool decides as the HTTP client's own
does (a kept-alive connection reused, the connection limit kept, a request queued at the limit
sent once a connection comes free, a closed connection dropped)."""

import threading

import httpcore
import pytest

pytestmark = pytest.mark.timeout(60)


def put_many(client, cloud, n):
    """`n` PUTs at once, all held at the store until each has reached it: `n` connections."""
    gate = cloud.hold("blob_put")
    errors = []

    def put(i):
        try:
            client._transfer_http_client().put(cloud.put_url(f"{i:064x}"), content=b"x" * 10).raise_for_status()
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=put, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    return gate, threads, errors


def finish(gate, threads, errors):
    gate.release()
    for t in threads:
        t.join(30)
    assert not errors and not any(t.is_alive() for t in threads)


def pool_of(client):
    return client._transfer_http_client()._transport._pool


def test_a_request_looks_at_each_idle_connection_a_bounded_number_of_times(cloud, client, monkeypatch):
    n = 32
    gate, threads, errors = put_many(client, cloud, n)
    assert gate.arrived(n, timeout=20)
    finish(gate, threads, errors)
    pool = pool_of(client)
    assert len(pool.connections) == n and all(c.is_idle() for c in pool.connections)

    calls = [0]
    real = httpcore.HTTPConnection.is_idle

    def counted(self):
        calls[0] += 1
        return real(self)

    monkeypatch.setattr(httpcore.HTTPConnection, "is_idle", counted)
    client._transfer_http_client().put(cloud.put_url("f" * 64), content=b"y").raise_for_status()
    # The request and the close of its reply each look at the connections once; the HTTP
    # client's own hand-out counts all of them again for each idle one (about 2 * n * n).
    assert calls[0] <= 4 * n
    assert len(pool.connections) == n


def test_at_the_limit_a_request_waits_for_a_connection_and_then_reuses_it(cloud, client, set_const):
    import brivel.workspace as ws

    set_const(ws, "_TRANSFER_POOL_CONNECTIONS", 2)
    gate, threads, errors = put_many(client, cloud, 3)
    assert gate.arrived(2, timeout=20)
    assert not gate.arrived(3, timeout=0.5)  # the third is queued in the pool, not sent
    assert len(pool_of(client).connections) == 2
    finish(gate, threads, errors)
    assert cloud.count("blob_put") == 3
    assert len(pool_of(client).connections) == 2


def test_a_closed_connection_is_dropped_and_an_open_one_reused(cloud, client):
    gate, threads, errors = put_many(client, cloud, 2)
    assert gate.arrived(2, timeout=20)
    finish(gate, threads, errors)
    pool = pool_of(client)
    gone, kept = pool.connections
    gone.close()
    client._transfer_http_client().put(cloud.put_url("e" * 64), content=b"z").raise_for_status()
    assert pool.connections == [kept] and kept.is_idle()
