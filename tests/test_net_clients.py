"""How the modules build their HTTP clients: each verifies with the module's TLS context of the
trust setting, is tagged with the process that built it and gets the bounded stream on every
pool it has (those of the proxies from the environment too); a transfer pool also gets the
one-pass hand-out, an API client (a one-shot request's too) keeps the HTTP client's own. Where
the HTTP client installed lacks what the stream or the hand-out builds on, the pools keep its
own and the module's logger says so once."""

import os
import ssl

import httpx
import pytest

import brivel.spillbox as sb
import brivel.workspace as ws

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def built(monkeypatch):
    """Every httpx.Client made from now on, in order."""
    made = []

    class Recording(httpx.Client):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(httpx, "Client", Recording)
    return made


@pytest.fixture
def proxies(monkeypatch):
    """Proxies named in the environment, which the double's own address bypasses."""
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:9")
    monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:9")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")


def pools(client):
    return [client._transport._pool, *(t._pool for t in client._mounts.values() if t is not None)]


def workspace_clients(cloud, built):
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as c:
        return {"transfer": c._transfer_http_client(), "api": c._api_http_client()}


def spillbox_clients(cloud, built, set_const):
    # A multipart upload: its init is sent on a client of its own, its parts on a transfer pool,
    # its presign and completion as one-shot requests.
    set_const(sb, "_DATA_MULTIPART_THRESHOLD", 1000)
    set_const(sb, "_DATA_MULTIPART_PART_SIZE", 1024)
    offloader = sb.DataOffloader(cloud.base, cloud.api_key, size_threshold=1000)
    assert offloader._upload_multipart_to_r2(b"x" * 3000, 3000, 9.0, None) == "k1"
    assert len(built) == 4 and cloud.count("part_put") == 3
    return {"api": built[0], "transfer": built[1], "one-shot": built[3]}


@pytest.mark.parametrize("module", [workspace_clients, spillbox_clients], ids=["workspace", "spillbox"])
def test_each_client_is_fitted_for_its_use_and_tagged_with_its_process(cloud, built, proxies, set_const, module):
    clients = module(cloud, built) if module is workspace_clients else module(cloud, built, set_const)
    contexts = {id(p._ssl_context) for c in clients.values() for p in pools(c)}
    assert len(contexts) == 1  # one context for every pool, proxies' included
    tls = clients["transfer"]._transport._pool._ssl_context
    assert isinstance(tls, ssl.SSLContext) and tls.verify_mode == ssl.CERT_REQUIRED
    assert len(pools(clients["transfer"])) == 3  # its own, and the two proxies'
    for use, client in clients.items():
        assert client._brivel_pid == os.getpid()
        kinds = {type(p).__name__ for p in pools(client)}
        assert {type(p._network_backend).__name__ for p in pools(client)} == {"_SocketBackend"}
        if use == "transfer":
            assert kinds == {"_TransferPool", "_TransferHTTPProxy"}
        else:  # the workspace's API client has a transport of its own, which takes no proxy
            assert kinds <= {"ConnectionPool", "HTTPProxy"}


# What the stream or the hand-out builds on, taken away before the modules first build a
# transfer pool: the pools keep the HTTP client's own, the requests go through, and the
# module's logger says once what is off.
LAYOUT_OFF = {
    "stream": ("del httpcore.SyncBackend", "SyncBackend"),
    "hand-out": ("""
        upstream = httpcore.ConnectionPool._assign_requests_to_connections
        def changed(self):  # another logic than the one reproduced
            return upstream(self)
        httpcore.ConnectionPool._assign_requests_to_connections = changed
        """, "_assign_requests_to_connections is not the one reproduced"),
}

CHILD = """
import http.server, logging, threading, textwrap
import httpcore
exec(textwrap.dedent({change!r}))
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)
logging.getLogger("brivel").addHandler(Keep())

class Store(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_PUT(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Store)
threading.Thread(target=server.serve_forever, daemon=True).start()
import brivel.workspace as ws
for _ in range(2):
    with ws.WorkspaceClient("http://127.0.0.1:9", "k") as c:
        pool = c._transfer_http_client()
        pool.put(f"http://127.0.0.1:{{server.server_port}}/x", content=b"y" * 100000).raise_for_status()
        inner = pool._transport._pool
        print(type(inner).__name__, type(inner._network_backend).__name__)
for r in records:
    print(r.name, r.levelname, r.getMessage())
"""


@pytest.mark.parametrize("piece", LAYOUT_OFF)
def test_a_piece_that_cannot_take_hold_is_left_out_and_told_once(run_python, piece):
    change, named = LAYOUT_OFF[piece]
    proc = run_python(CHILD.format(change=change))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    kinds = {"stream": "_TransferPool SyncBackend", "hand-out": "ConnectionPool _SocketBackend"}[piece]
    assert lines[:2] == [kinds, kinds]
    told = lines[2:]
    assert len(told) == 1 and told[0].startswith("brivel.workspace WARNING ") and named in told[0], told
