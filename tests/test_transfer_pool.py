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


# The hand-out's decisions against the HTTP client's own, on random pool states: connections
# of every state (connecting, failed, new, busy, idle, expired, closed) to a few origins, pools
# over and under their limits, requests queued or already served.
ORIGINS = ["http://a.test", "http://b.test", "https://a.test"]


def pool_state(rng):
    from httpcore._backends.mock import MockStream
    from httpcore._sync.connection_pool import PoolRequest
    from httpcore._sync.http11 import HTTPConnectionState

    pool = httpcore.ConnectionPool(max_connections=rng.randint(1, 8), max_keepalive_connections=rng.randint(0, 8))
    conns = []
    for i in range(rng.randint(0, 10)):
        origin = httpcore.URL(rng.choice(ORIGINS)).origin
        conn = httpcore.HTTPConnection(origin=origin, keepalive_expiry=30.0)
        kind = rng.choice(["connecting", "failed", *HTTPConnectionState])
        if kind == "failed":
            conn._connect_failed = True
        elif kind != "connecting":
            inner = httpcore.HTTP11Connection(origin=origin, stream=MockStream([]), keepalive_expiry=30.0)
            inner._state = kind
            inner._expire_at = rng.choice([None, 0.0, float("inf")])  # expired, or not
            conn._connection = inner
        conn.label = i
        conns.append(conn)
    pool._connections.extend(conns)
    for _ in range(rng.randint(0, 5)):
        request = PoolRequest(httpcore.Request("PUT", rng.choice(ORIGINS) + "/x"))
        if conns and rng.random() < 0.3:
            request.assign_to_connection(rng.choice(conns))
        pool._requests.append(request)
    return pool


def outcome(pool, closing):
    """The decisions a hand-out took, by the labels of the connections (a new one by origin)."""
    def label(conn):
        return None if conn is None else getattr(conn, "label", ("new", bytes(conn._origin.host)))

    return ([label(c) for c in closing], [label(c) for c in pool._connections],
            [label(r.connection) for r in pool._requests])


def test_the_decisions_are_the_http_clients_own_on_random_pool_states():
    import random

    import brivel.spillbox  # noqa: F401 (its part pools get the hand-out too, the same code)
    import brivel.workspace as ws

    client = ws.WorkspaceClient("http://127.0.0.1:9", "k")
    ours = type(client._transfer_http_client()._transport._pool)._assign_requests_to_connections
    client.close()
    theirs = httpcore.ConnectionPool._assign_requests_to_connections
    assert ours is not theirs
    rng = random.Random(48)
    for n in range(20_000):
        seed = rng.getrandbits(64)
        a, b = pool_state(random.Random(seed)), pool_state(random.Random(seed))
        expected, got = outcome(a, theirs(a)), outcome(b, ours(b))
        assert got == expected, f"pool state {n} (seed {seed})"
