"""Cost of one hand-out of connections in a transfer pool (the pool's
_assign_requests_to_connections, run with its lock held each time a request comes and each
time a response is closed), with N idle kept-alive connections and one request queued.

    python bench/handout.py [--sizes 32 64 128] [--calls 2000] [--rounds 7]

Contenders, taken in turns on the same pool state, each round:
- native: the transfer pools' hand-out (the one the modules give their pools);
- python: the same one-pass algorithm written in Python, the fair baseline;
- python-idle-first: the same, with each connection asked whether it is idle before the
  pool's size is looked at (the native steps as they were before: one more call per connection);
- httpcore: the HTTP client's own method, which counts every connection again for each idle one.

The connections are the HTTP client's own (HTTPConnection over an HTTP/1.1 connection, idle
after a reply) on an in-memory stream, so that no socket poll weighs on the figures; each
call hands the queued request the first connection, and the request is queued again for
the next call (that step is timed alone and taken off). Prints the median microseconds per
call of each and the ratios to the Python one, with the load average beside them.
"""

import argparse
import os
import statistics
import time

import httpcore
from httpcore._backends.mock import MockStream
from httpcore._sync.connection_pool import PoolRequest
from httpcore._sync.http11 import HTTPConnectionState

import brivel.workspace as ws


def one_pass(self, idle_first=False):
    """The native hand-out, step for step, in Python. `idle_first`: each connection is asked
    whether it is idle before the pool's size is looked at, as the native hand-out did up to
    now (the steps as they were reviewed), rather than only while the pool keeps a surplus."""
    closing = []
    conns = self._connections
    keep_alive = self._max_keepalive_connections
    for c in list(conns):
        if c.is_closed():
            conns.remove(c)
        elif c.has_expired():
            conns.remove(c)
            closing.append(c)
        elif (c.is_idle() and len(conns) > keep_alive) if idle_first else (len(conns) > keep_alive and c.is_idle()):
            conns.remove(c)
            closing.append(c)
    queued = [r for r in list(self._requests) if r.is_queued()]
    limit = self._max_connections
    for request in queued:
        origin = request.request.url.origin
        found = None
        for c in conns:
            if c.can_handle_request(origin) and c.is_available():
                found = c
                break
        if found is None:
            if not len(conns) < limit:
                idle = None
                for c in conns:
                    if c.is_idle():
                        idle = c
                        break
                if idle is None:
                    continue
                conns.remove(idle)
                closing.append(idle)
            found = self.create_connection(origin)
            conns.append(found)
        request.assign_to_connection(found)
    return closing


def one_pass_idle_first(self):
    return one_pass(self, True)


def native_handout():
    """The hand-out the module gives its transfer pools, taken from a pool it builds."""
    client = ws.WorkspaceClient("http://127.0.0.1:9", "k")
    pool = client._transfer_http_client()._transport._pool
    method = type(pool)._assign_requests_to_connections
    client.close()
    if method is httpcore.ConnectionPool._assign_requests_to_connections:
        raise SystemExit("the transfer pool keeps the HTTP client's own hand-out here")
    return method


def pool_state(n):
    """A pool of `n` idle HTTP/1.1 connections to one origin and one request queued for it."""
    pool = httpcore.ConnectionPool(max_connections=n + 8, max_keepalive_connections=n + 8, keepalive_expiry=30.0)
    request = httpcore.Request("PUT", "http://store.test/blob")
    origin = request.url.origin
    for _ in range(n):
        conn = httpcore.HTTPConnection(origin=origin, keepalive_expiry=30.0)
        inner = httpcore.HTTP11Connection(origin=origin, stream=MockStream([]), keepalive_expiry=30.0)
        inner._state = HTTPConnectionState.IDLE
        conn._connection = inner
        pool._connections.append(conn)
    queued = PoolRequest(request)
    pool._requests.append(queued)
    return pool, queued


def per_call(method, pool, queued, calls):
    t0 = time.perf_counter()
    for _ in range(calls):
        queued.connection = None
        method(pool)
    return (time.perf_counter() - t0) / calls


def requeue_only(pool, queued, calls):
    t0 = time.perf_counter()
    for _ in range(calls):
        queued.connection = None
    return (time.perf_counter() - t0) / calls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[32, 64, 128])
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    contenders = {
        "native": native_handout(),
        "python": one_pass,
        "python-idle-first": one_pass_idle_first,
        "httpcore": httpcore.ConnectionPool._assign_requests_to_connections,
    }
    print(f"httpcore {httpcore.__version__}; load average before: {os.getloadavg()}")
    for n in args.sizes:
        pool, queued = pool_state(n)
        before = list(pool._connections)
        times = {name: [] for name in contenders}
        for _ in range(args.rounds):
            base = requeue_only(pool, queued, args.calls)
            for name, method in contenders.items():
                times[name].append(per_call(method, pool, queued, args.calls) - base)
                # The same decision each call, and the pool left as it was.
                assert queued.connection is before[0] and pool._connections == before
        med = {name: statistics.median(t) * 1e6 for name, t in times.items()}
        line = "  ".join(f"{name} {us:7.2f} us" for name, us in med.items())
        ratios = (f"native/python {med['native'] / med['python']:.2f}  "
                  f"native/python-idle-first {med['native'] / med['python-idle-first']:.2f}  "
                  f"httpcore/python {med['httpcore'] / med['python']:.1f}")
        print(f"{n:4d} idle: {line}\n           {ratios}")
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
