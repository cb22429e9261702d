"""Transfers over HTTPS: the multipart upload, the single PUT and the download through the
client's own pools, against the double serving a certificate that a private authority made
for this run signed. The pools trust it through SSL_CERT_FILE, read when each pool is built
(on first use, again after close()), and refuse it without."""

import hashlib
import os
import select
import signal
import socket
import ssl
import threading
import time

import httpx
import pytest

import brivel.spillbox as sb
import brivel.workspace as ws
from support.cloud import SERVER_THREADS
from support.tls import make_private_ca

pytestmark = pytest.mark.timeout(60)

KIB = 1024
PART = 64 * KIB  # several TLS records per part: a part body is written in more than one piece
DATA = os.urandom(4 * PART + 1000)
SHA = hashlib.sha256(DATA).hexdigest()


@pytest.fixture(scope="session")
def private_ca(tmp_path_factory):
    return make_private_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def tls_cloud(cloud_factory, private_ca):
    return cloud_factory(tls=private_ca.server_context())


def trust(monkeypatch, ca_file):
    """The environment a pool built now reads: our authority, or the default trust store."""
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    if ca_file is None:
        monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    else:
        monkeypatch.setenv("SSL_CERT_FILE", str(ca_file))


def build_pools(client, monkeypatch, ca_file, *, api: bool, transfer: bool):
    """Builds the client's two pools now, each trusting the authority or not."""
    trust(monkeypatch, ca_file if api else None)
    client._api_http_client()
    trust(monkeypatch, ca_file if transfer else None)
    client._transfer_http_client()


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(DATA)
    return path


def multipart(cloud, client, source, out):
    client.upload_blob_multipart(SHA, source, len(DATA), PART, cloud.mp_endpoints("j"))


def single_put(cloud, client, source, out):
    client.upload_blob(cloud.put_url(SHA), source, sha256=SHA)


def download(cloud, client, source, out):
    cloud.add_output("data", DATA, save_to="data.bin", relpath="data.bin")
    ws.download_outputs("j", client, output_dir=out)


def stored_in_parts(cloud, out):
    assert cloud.objects[SHA] == DATA
    assert sorted(int(r.params["pn"]) for r in cloud.requests_for("part_put")) == [1, 2, 3, 4, 5]


def stored_whole(cloud, out):
    assert cloud.objects[SHA] == DATA
    assert cloud.count("blob_put") == 1


def on_disk(cloud, out):
    assert (out / "data.bin").read_bytes() == DATA
    assert cloud.acks == ["j"]


ROADS = {"multipart": (multipart, stored_in_parts), "single_put": (single_put, stored_whole),
         "download": (download, on_disk)}


def cert_verify_error(exc, kind=ssl.SSLCertVerificationError):
    """The certificate error (or the error of `kind`) at the root of a transport error, or None."""
    while exc is not None and not isinstance(exc, kind):
        exc = exc.__cause__ or exc.__context__
    return exc


# "env": SSL_CERT_FILE names the authority throughout. "pools": only while the pools are built,
# so it is their own TLS settings that verify each connection, whatever the environment then.
@pytest.mark.parametrize("when", ["env", "pools"])
@pytest.mark.parametrize("road", ROADS)
def test_trusted_through_ssl_cert_file(tls_cloud, private_ca, monkeypatch, cache_dir, source, tmp_path,
                                       set_const, no_backoff, road, when):
    set_const(ws, "_DOWNLOAD_CHUNK_BYTES", 4 * KIB)
    run, check = ROADS[road]
    trust(monkeypatch, private_ca.ca_file)
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
        if when == "pools":
            build_pools(client, monkeypatch, private_ca.ca_file, api=True, transfer=True)
            trust(monkeypatch, None)
        run(tls_cloud, client, source, tmp_path / "out")
    assert tls_cloud.base.startswith("https://")
    check(tls_cloud, tmp_path / "out")


# "none": SSL_CERT_FILE never set. "api": the job API's pool was built trusting the authority
# and the transfer pool without, and SSL_CERT_FILE names it again for the transfers: the
# transfer pool refuses the store by its own settings.
@pytest.mark.parametrize("road, trusted", [
    ("multipart", "none"), ("multipart", "api"),
    ("single_put", "none"),
    ("download", "none"), ("download", "api"),
])
def test_refused_without_it(tls_cloud, private_ca, monkeypatch, cache_dir, source, tmp_path, no_backoff,
                            road, trusted):
    run, _ = ROADS[road]
    trust(monkeypatch, None)
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
        if trusted == "api":
            build_pools(client, monkeypatch, private_ca.ca_file, api=True, transfer=False)
            trust(monkeypatch, private_ca.ca_file)
        with pytest.raises(httpx.ConnectError) as err:
            run(tls_cloud, client, source, tmp_path / "out")
    cause = cert_verify_error(err.value)
    assert cause is not None, repr(err.value)
    assert "certificate verify failed" in str(cause) and "certificate verify failed" in str(err.value)
    # No request got through on a connection the client refused.
    store = {"part_put", "blob_put", "obj_get"}
    assert not any(r.route in store for r in tls_cloud.requests)
    assert (trusted == "api") == any(r.route not in store for r in tls_cloud.requests)
    assert SHA not in tls_cloud.objects and not (tmp_path / "out" / "data.bin").exists()
    assert tls_cloud.acks == []


def test_stop_cuts_a_handshake_that_stalls(tls_cloud, private_ca):
    # A client that sends its hello, reads the server's answer and then goes quiet.
    hello = ssl.create_default_context(cafile=private_ca.ca_file).wrap_bio(
        ssl.MemoryBIO(), outgoing := ssl.MemoryBIO(), server_hostname="127.0.0.1")
    with pytest.raises(ssl.SSLWantReadError):
        hello.do_handshake()
    with socket.create_connection(("127.0.0.1", tls_cloud.port), timeout=5) as raw:
        raw.sendall(outgoing.read())
        assert raw.recv(1)  # the server's connection thread is in the handshake
        started = time.monotonic()
        tls_cloud.stop()
        assert time.monotonic() - started < 2
    assert not [t for t in SERVER_THREADS if t.is_alive() and t.name.startswith(f"fakecloud-{tls_cloud.port}")]


# ------------------------------------------------------------------ one store per trust setting
#
# A module loads the store that the environment names once, when its first TLS connection needs
# it, and hands the same context to every client it builds; a client built after the
# environment names other files gets a context of its own for them.


@pytest.fixture
def loads(monkeypatch):
    """The files of every store loaded in this process from now on, in order."""
    seen = []
    load = ssl.SSLContext.load_verify_locations

    def counting(self, cafile=None, capath=None, cadata=None):
        seen.append(str(cafile or capath))
        return load(self, cafile, capath, cadata)

    monkeypatch.setattr(ssl.SSLContext, "load_verify_locations", counting)
    return seen


@pytest.fixture
def fresh_ca_file(private_ca, tmp_path):
    """The authority under a name of its own: a trust setting that no module has met yet."""
    path = tmp_path / "fresh-ca.pem"
    path.write_bytes(private_ca.ca_file.read_bytes())
    return path


def workspace_calls(cloud, source, out, n):
    """`n` clients, each with both pools: a single PUT and a download."""
    cloud.add_output("data", DATA, save_to="data.bin", relpath="data.bin")
    for i in range(n):
        with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
            client.upload_blob(cloud.put_url(SHA), source, sha256=SHA)
            ws.download_outputs("j", client, output_dir=out / str(i))
            assert (out / str(i) / "data.bin").read_bytes() == DATA


def offloads(cloud, source, out, n):
    """`n` offloads on the direct road: three requests each, each through a client of its own."""
    for i in range(n):
        off = sb.DataOffloader(cloud.base, cloud.api_key, 1000)
        assert off._upload(os.urandom(2000)) is not None
    assert cloud.count("data_complete") == n


CALLERS = {"workspace": workspace_calls, "offload": offloads}


@pytest.mark.parametrize("caller", CALLERS)
def test_store_loaded_once_for_many_clients(tls_cloud, fresh_ca_file, monkeypatch, cache_dir, source, tmp_path,
                                            loads, caller):
    trust(monkeypatch, fresh_ca_file)
    CALLERS[caller](tls_cloud, source, tmp_path / "out", 4)
    assert loads == [str(fresh_ca_file)]


@pytest.mark.parametrize("caller", CALLERS)
def test_plain_http_loads_no_store(cloud, fresh_ca_file, monkeypatch, cache_dir, source, tmp_path, loads, caller):
    trust(monkeypatch, fresh_ca_file)
    CALLERS[caller](cloud, source, tmp_path / "out", 4)
    assert loads == []


def pool_context(pool):
    return pool._transport._pool._ssl_context


def in_child(work, timeout=30):
    """Runs `work()` in a child forked now; returns the text it returned (or the traceback of
    its error) and the child's exit code. A child still running after `timeout` is killed:
    a hung child must not outlive the test."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read)
            os.write(write, work().encode())
            code = 0
        except BaseException:
            import traceback
            os.write(write, traceback.format_exc().encode())
        finally:
            os._exit(code)
    os.close(write)
    ready, _, _ = select.select([read], [], [], timeout)
    if not ready:
        os.kill(pid, signal.SIGKILL)
    with os.fdopen(read) as pipe:
        said = pipe.read() if ready else "hung"
    _, status = os.waitpid(pid, 0)
    return said, os.waitstatus_to_exitcode(status)


def test_a_changed_setting_is_trusted_from_the_next_client_on(tls_cloud, private_ca, monkeypatch, cache_dir, source,
                                                               tmp_path, no_backoff):
    (tmp_path / "other").mkdir()
    other = make_private_ca(tmp_path / "other")  # an authority that did not sign the double's certificate
    contexts = []
    for step, ca_file in enumerate([other.ca_file, private_ca.ca_file, other.ca_file, None, private_ca.ca_file]):
        trusted = ca_file == private_ca.ca_file
        trust(monkeypatch, ca_file)
        with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
            ctx = pool_context(client._transfer_http_client())
            assert ctx.verify_mode == ssl.CERT_REQUIRED and ctx.check_hostname
            contexts.append(ctx)
            if trusted:
                client.upload_blob(tls_cloud.put_url(SHA), source, sha256=SHA)
            else:
                with pytest.raises(httpx.ConnectError) as err:
                    client.upload_blob(tls_cloud.put_url(SHA), source, sha256=SHA)
                assert cert_verify_error(err.value) is not None, repr(err.value)
        off = sb.DataOffloader(tls_cloud.base, tls_cloud.api_key, 1000)
        assert (off._upload(os.urandom(2000)) is not None) == trusted, step
    # Each setting met again finds the context made for it.
    assert contexts[0] is not contexts[1] and contexts[2] is not contexts[1] and contexts[3] is not contexts[4]


def test_alpn_set_once_for_all_connections(tls_cloud, fresh_ca_file, monkeypatch, cache_dir, source, tmp_path,
                                           loads):
    """Parts go out on several connections at once: the first ones race to load the store."""
    sets, connections = [], []
    set_alpn, wrap = ssl.SSLContext._set_alpn_protocols, ssl.SSLContext.wrap_socket

    def counting_set(self, protos):
        sets.append(bytes(protos))
        return set_alpn(self, protos)

    def counting_wrap(self, *args, **kwargs):
        connections.append(1)
        return wrap(self, *args, **kwargs)

    monkeypatch.setattr(ssl.SSLContext, "_set_alpn_protocols", counting_set, raising=False)
    monkeypatch.setattr(ssl.SSLContext, "wrap_socket", counting_wrap)
    trust(monkeypatch, fresh_ca_file)
    for _ in range(3):
        with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
            client.upload_blob_multipart(SHA, source, len(DATA), PART, tls_cloud.mp_endpoints("j"), concurrency=4)
    assert len(connections) >= 6
    assert sets == [b"\x08http/1.1"] and loads == [str(fresh_ca_file)]


def test_an_interrupt_while_the_store_loads_holds_nothing(tls_cloud, fresh_ca_file, monkeypatch, cache_dir, source,
                                                          loads):
    load = ssl.SSLContext.load_verify_locations

    def interrupted(self, *args):
        monkeypatch.setattr(ssl.SSLContext, "load_verify_locations", load)
        raise KeyboardInterrupt

    monkeypatch.setattr(ssl.SSLContext, "load_verify_locations", interrupted)
    trust(monkeypatch, fresh_ca_file)
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
        with pytest.raises(KeyboardInterrupt):
            client.upload_blob(tls_cloud.put_url(SHA), source, sha256=SHA)
        client.upload_blob(tls_cloud.put_url(SHA), source, sha256=SHA)
    assert tls_cloud.objects[SHA] == DATA


def test_a_forked_child_makes_its_own(tls_cloud, fresh_ca_file, monkeypatch, cache_dir, source, loads):
    """The parent's context may have been in use by threads the child does not have."""
    trust(monkeypatch, fresh_ca_file)
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as parent:
        parent.upload_blob(tls_cloud.put_url(SHA), source, sha256=SHA)
        inherited = pool_context(parent._transfer_http_client())
        assert loads == [str(fresh_ca_file)]
        url = tls_cloud.put_url(SHA)  # the double keeps its URLs in the parent

        def child():  # a context of its own, loaded for its first connection
            with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as own:
                own.upload_blob(url, source, sha256=SHA)
                return repr((pool_context(own._transfer_http_client()) is inherited, loads))

        said, code = in_child(child)
    assert code == 0, said
    assert said == repr((False, [str(fresh_ca_file)] * 2))


def test_a_store_that_cannot_be_loaded_fails_each_tls_connection(tls_cloud, cloud, monkeypatch, cache_dir, source,
                                                                 tmp_path, no_backoff):
    trust(monkeypatch, tmp_path / "missing.pem")
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
        for _ in range(2):  # tried again at the next connection, never used unloaded
            with pytest.raises(httpx.ConnectError) as err:
                client.upload_blob(tls_cloud.put_url(SHA), source, sha256=SHA)
            assert cert_verify_error(err.value, FileNotFoundError) is not None, repr(err.value)
    assert tls_cloud.count("blob_put") == 0
    # Plain HTTP needs no store.
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
        client.upload_blob(cloud.put_url(SHA), source, sha256=SHA)
    assert cloud.objects[SHA] == DATA


def test_a_child_forked_while_the_store_loads_does_not_wait_on_it(tls_cloud, fresh_ca_file, monkeypatch, cache_dir,
                                                                  source):
    """Another thread of the parent was loading the store of a client's context at the fork:
    in the child that context may stay locked. The child's requests, the parent's client's
    too, go through pools and a context of the child's own, and are not held by it."""
    load, loading, go_on = ssl.SSLContext.load_verify_locations, threading.Event(), threading.Event()

    def held(self, *args):
        loading.set()
        go_on.wait(timeout=30)
        return load(self, *args)

    monkeypatch.setattr(ssl.SSLContext, "load_verify_locations", held)
    trust(monkeypatch, fresh_ca_file)
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
        urls = [tls_cloud.put_url(SHA) for _ in range(3)]  # the double keeps its URLs in the parent
        loader = threading.Thread(target=client.upload_blob, args=(urls[0], source), kwargs={"sha256": SHA})
        loader.start()
        try:
            assert loading.wait(timeout=30)

            def child():
                monkeypatch.setattr(ssl.SSLContext, "load_verify_locations", load)
                try:
                    client.upload_blob(urls[1], source, sha256=SHA)
                    said = "went through"
                except RuntimeError as exc:
                    said = str(exc)
                with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as fresh:
                    fresh.upload_blob(urls[2], source, sha256=SHA)
                return said

            said, code = in_child(child)
        finally:
            go_on.set()
            loader.join(timeout=30)
    assert code == 0, said
    assert said == "went through"
    assert tls_cloud.count("blob_put") == 3
