"""Transfers over HTTPS: the multipart upload, the single PUT and the download through the
client's own pools, against the double serving a certificate that a private authority made
for this run signed. The pools trust it through SSL_CERT_FILE, read when each pool is built
(on first use, again after close()), and refuse it without."""

import contextlib
import hashlib
import logging
import multiprocessing
import os
import select
import signal
import socket
import ssl
import subprocess
import threading
import time

import httpx
import pytest

import brivel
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
    """`n` clients, each with both pools: a single PUT and a download. The output is named
    after `out`, so that calls with other `out`s on one double never save two outputs to one
    file at once."""
    name = f"{out.name}.bin"
    cloud.add_output(out.name, DATA, save_to=name, relpath=name)
    for i in range(n):
        with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
            client.upload_blob(cloud.put_url(SHA), source, sha256=SHA)
            ws.download_outputs("j", client, output_dir=out / str(i))
            assert (out / str(i) / name).read_bytes() == DATA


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


def in_child(work, timeout=30, timing=None):
    """Runs `work()` in a child forked now; returns the text it returned (or the traceback of
    its error) and the child's exit code. A child still running after `timeout` is killed:
    a hung child must not outlive the test. `timing` is given the seconds the fork took."""
    read, write = os.pipe()
    started = time.monotonic()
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
    if timing is not None:
        timing.append(time.monotonic() - started)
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


# ------------------------------------------------------------------ one context for the process


def test_one_load_per_setting_whichever_module_calls(tls_cloud, fresh_ca_file, monkeypatch, cache_dir, source,
                                                     tmp_path, loads):
    """The workspace and spillbox modules build their clients with the same context."""
    trust(monkeypatch, fresh_ca_file)
    workspace_calls(tls_cloud, source, tmp_path / "out", 2)
    offloads(tls_cloud, source, tmp_path / "out", 2)
    workspace_calls(tls_cloud, source, tmp_path / "again", 1)
    assert loads == [str(fresh_ca_file)]


def test_a_bundle_rewritten_in_place_is_loaded_for_the_clients_built_after(tls_cloud, private_ca, fresh_ca_file,
                                                                           monkeypatch, cache_dir, source, tmp_path,
                                                                           loads, no_backoff):
    (tmp_path / "other").mkdir()
    other = make_private_ca(tmp_path / "other")  # an authority that did not sign the double's certificate
    fresh_ca_file.write_bytes(other.ca_file.read_bytes())
    inode = fresh_ca_file.stat().st_ino
    trust(monkeypatch, fresh_ca_file)
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
        with pytest.raises(httpx.ConnectError) as err:
            client.upload_blob(tls_cloud.put_url(SHA), source, sha256=SHA)
        assert cert_verify_error(err.value) is not None, repr(err.value)
    assert sb.DataOffloader(tls_cloud.base, tls_cloud.api_key, 1000)._upload(os.urandom(2000)) is None

    fresh_ca_file.write_bytes(private_ca.ca_file.read_bytes())  # same name, same file
    assert fresh_ca_file.stat().st_ino == inode
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
        client.upload_blob(tls_cloud.put_url(SHA), source, sha256=SHA)
    assert sb.DataOffloader(tls_cloud.base, tls_cloud.api_key, 1000)._upload(os.urandom(2000)) is not None
    assert loads == [str(fresh_ca_file)] * 2
    assert tls_cloud.objects[SHA] == DATA


# ------------------------------------------------------------------ a store that cannot be loaded


@pytest.fixture
def connections(monkeypatch):
    """The addresses of the TCP connections the HTTP client opens from now on, whichever way
    its pool connects: each is a socket made by the class socket.socket names."""
    made = []

    class CountingSocket(socket.socket):
        def connect(self, address):
            made.append(address)
            return super().connect(address)

    monkeypatch.setattr(socket, "socket", CountingSocket)
    return made


def unloadable(store, monkeypatch, tmp_path):
    """Points the environment at a store of the kind `store` that cannot be loaded; returns the
    variable the message must name, the path, and the class of the loader's error."""
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    if store == "missing file":
        path, variable, kind = tmp_path / "missing.pem", "SSL_CERT_FILE", FileNotFoundError
    elif store == "junk file":
        path, variable, kind = tmp_path / "junk.pem", "SSL_CERT_FILE", ssl.SSLError
        path.write_text("not a certificate\n")
    elif store == "fifo":
        path, variable, kind = tmp_path / "ca.fifo", "SSL_CERT_FILE", OSError
        os.mkfifo(path)
    elif store == "missing dir":
        path, variable, kind = tmp_path / "missing-certs", "SSL_CERT_DIR", FileNotFoundError
    else:  # the HTTP client's own bundle, with neither variable set
        import certifi
        path, variable, kind = tmp_path / "cacert.pem", "certifi", FileNotFoundError
        monkeypatch.setattr(certifi, "where", lambda: str(path))
    if variable != "certifi":
        monkeypatch.setenv(variable, str(path))
    return variable, path, kind


STORES = ["missing file", "junk file", "fifo", "missing dir", "certifi"]


@pytest.mark.parametrize("store", STORES)
def test_a_store_that_cannot_be_loaded_fails_the_call_at_once(tls_cloud, cloud, monkeypatch, cache_dir, source,
                                                              tmp_path, connections, store):
    variable, path, kind = unloadable(store, monkeypatch, tmp_path)
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
        for calls in (1, 2):  # tried again at the next call, never used unloaded
            started = time.monotonic()
            with pytest.raises(brivel.TrustStoreError) as err:
                client.upload_blob(tls_cloud.put_url(SHA), source, sha256=SHA)
            assert time.monotonic() - started < 1
            assert len(connections) == calls  # no retry: a setting to correct, not a network failure
    assert not isinstance(err.value, (OSError, RuntimeError))
    assert str(path) in str(err.value) and variable in str(err.value)
    # The HTTP client's pool re-raises it "from None", which clears the cause; the context,
    # set with it, stays.
    assert isinstance(err.value.__context__, kind), repr(err.value.__context__)
    assert err.value.__cause__ in (None, err.value.__context__)
    assert tls_cloud.count("blob_put") == 0
    # Plain HTTP needs no store.
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
        client.upload_blob(cloud.put_url(SHA), source, sha256=SHA)
    assert cloud.objects[SHA] == DATA


def test_the_loaders_error_stays_the_context_while_the_caller_handles_another(tls_cloud, monkeypatch, cache_dir,
                                                                             source, tmp_path):
    # A call made inside an except block: the exception being handled there is not taken for
    # the context of the store's error.
    unloadable("missing file", monkeypatch, tmp_path)
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
        try:
            raise LookupError("the caller's own, being handled")
        except LookupError:
            with pytest.raises(brivel.TrustStoreError) as err:
                client.upload_blob(tls_cloud.put_url(SHA), source, sha256=SHA)
    assert isinstance(err.value.__context__, FileNotFoundError), repr(err.value.__context__)


# The package alone declares the error: a process that never imports a module catches it, and
# takes one over from a worker process that raised it.
PACKAGE_ALONE = """
import concurrent.futures, os, pickle, socket, sys
import brivel
from brivel import TrustStoreError

def work(missing):
    import os
    os.environ["SSL_CERT_FILE"] = missing
    os.environ.pop("SSL_CERT_DIR", None)
    import brivel.workspace as ws
    with socket.socket() as listener:  # the store fails to load before any byte is read
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        with ws.WorkspaceClient("http://127.0.0.1:9", "key", timeout=10) as client:
            client.download_artifact(f"https://127.0.0.1:{listener.getsockname()[1]}/blob")

with concurrent.futures.ProcessPoolExecutor(1) as pool:
    try:
        pool.submit(work, os.environ["MISSING"]).result(timeout=60)
    except TrustStoreError as err:
        print(type(err).__module__, type(err).__name__, os.environ["MISSING"] in str(err))
error = pickle.loads(pickle.dumps(TrustStoreError("copied")))
print(type(error) is TrustStoreError, str(error))
print(sorted(m for m in sys.modules if m.startswith("brivel")))
"""


def test_the_error_is_the_packages_own_and_travels_between_processes(run_python, tmp_path):
    proc = run_python(PACKAGE_ALONE, env={"MISSING": str(tmp_path / "missing.pem")}, timeout=90)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["brivel TrustStoreError True", "True copied", "['brivel']"], proc.stdout


# The offloader's roads each fail at their first request, and it falls back to the next: with
# a payload above the multipart threshold three roads, else two.
@pytest.mark.parametrize("store", ["missing file", "junk file"])
@pytest.mark.parametrize("roads", [2, 3])
def test_the_offloader_falls_back_at_once_naming_the_store(tls_cloud, monkeypatch, set_const, tmp_path, connections,
                                                           caplog, store, roads):
    variable, path, _ = unloadable(store, monkeypatch, tmp_path)
    set_const(sb, "_DATA_MULTIPART_THRESHOLD", 1000 if roads == 3 else 1 << 30)
    off = sb.DataOffloader(tls_cloud.base, tls_cloud.api_key, 1000)
    started = time.monotonic()
    with caplog.at_level(logging.DEBUG, logger="brivel.spillbox"):
        assert off._upload(os.urandom(2000)) is None
    assert time.monotonic() - started < 1
    assert len(connections) == roads
    said = [r for r in caplog.records if r.name == "brivel.spillbox"]
    warnings = [r.getMessage() for r in said if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and warnings[0].startswith("Data upload error: "), warnings
    falls = [r.getMessage() for r in said if r.levelno == logging.DEBUG]
    assert len(falls) == roads - 1, falls
    for line in warnings + falls:
        assert str(path) in line and variable in line, line
    assert tls_cloud.requests == []


# ------------------------------------------------------------------ forks during a load or a handshake

_BEFORE_FORK = []


def _run_before_fork():
    for hook in list(_BEFORE_FORK):
        hook()


@pytest.fixture
def before_fork():
    """`add(hook)` runs `hook` first at each fork of this test: registered once a TLS client has
    been built, after the package's own, it runs before it."""
    added = []

    def add(hook):
        if not _BEFORE_FORK and not getattr(_run_before_fork, "registered", False):
            os.register_at_fork(before=_run_before_fork)
            _run_before_fork.registered = True
        _BEFORE_FORK.append(hook)
        added.append(hook)

    yield add
    for hook in added:
        _BEFORE_FORK.remove(hook)


def test_a_fork_waits_for_a_store_load_in_progress(tls_cloud, fresh_ca_file, monkeypatch, cache_dir, source,
                                                   before_fork):
    """OpenSSL's process-wide locks, which a load takes, must not be held at the fork. The
    load is let go on as the fork starts: the child is born only once it has ended."""
    load = ssl.SSLContext.load_verify_locations
    loading, go_on, loaded = threading.Event(), threading.Event(), threading.Event()

    def held(self, *args):
        loading.set()
        go_on.wait(timeout=30)
        try:
            return load(self, *args)
        finally:
            loaded.set()

    monkeypatch.setattr(ssl.SSLContext, "load_verify_locations", held)
    trust(monkeypatch, fresh_ca_file)
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
        urls = [tls_cloud.put_url(SHA) for _ in range(2)]  # the double keeps its URLs in the parent
        loader = threading.Thread(target=client.upload_blob, args=(urls[0], source), kwargs={"sha256": SHA})
        loader.start()
        try:
            assert loading.wait(timeout=30)
            before_fork(go_on.set)

            def child():
                finished = loaded.is_set()
                monkeypatch.setattr(ssl.SSLContext, "load_verify_locations", load)
                client.upload_blob(urls[1], source, sha256=SHA)
                return repr(finished)

            said, code = in_child(child)
        finally:
            go_on.set()
            loader.join(timeout=30)
    assert code == 0, said
    assert said == "True"
    assert tls_cloud.count("blob_put") == 2


@contextlib.contextmanager
def stalled_handshake(ctx):
    """Another thread's handshake on `ctx` with a peer that reads its hello and never answers,
    until the block ends."""
    failed = []
    with socket.create_server(("127.0.0.1", 0)) as silent:

        def handshake():
            with socket.create_connection(silent.getsockname(), timeout=30) as raw:
                try:
                    ctx.wrap_socket(raw, server_hostname="127.0.0.1")
                except OSError as exc:
                    failed.append(exc)

        shaker = threading.Thread(target=handshake)
        shaker.start()
        conn, _ = silent.accept()
        with conn:
            assert conn.recv(1)
            yield
        shaker.join(timeout=30)
    assert failed and not shaker.is_alive()


def fork_seconds():
    """The longest of five os.fork() calls, each child ending at once."""
    took = []
    for _ in range(5):
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        took.append(time.monotonic() - started)
        os.waitpid(pid, 0)
    return max(took)


def pool_seconds():
    """How long multiprocessing.Pool(4) takes to fork its workers."""
    started = time.monotonic()
    with multiprocessing.get_context("fork").Pool(4) as pool:
        took = time.monotonic() - started
        assert pool.map(abs, [-1, -2]) == [1, 2]
    return took


def preexec_seconds():
    """How long subprocess.run(..., preexec_fn=...) takes to reach the child's preexec_fn."""
    read, write = os.pipe()
    started = time.monotonic()
    subprocess.run(["true"], preexec_fn=lambda: os.write(write, str(time.monotonic()).encode()), check=True,
                   timeout=30)
    os.close(write)
    with os.fdopen(read) as pipe:
        return float(pipe.read()) - started


# What forks, and how long it may take beside a stalled handshake (where a fork that waits for
# it takes a second each).
FORKERS = {"os.fork": (fork_seconds, 0.25), "Pool(4)": (pool_seconds, 1.5), "preexec_fn": (preexec_seconds, 0.25)}


@pytest.mark.parametrize("forker", FORKERS)
@pytest.mark.parametrize("stall", ["first handshake", "after a failed verification"])
def test_a_fork_never_waits_for_a_handshake_stalled_on_its_peer(tls_cloud, fresh_ca_file, monkeypatch, tmp_path,
                                                               stall, forker):
    """A handshake waits for its peer outside OpenSSL, where it holds none of its locks: a fork
    beside it goes on at once, whether the context has completed a handshake yet or not."""
    if stall == "first handshake":
        trust(monkeypatch, fresh_ca_file)
    else:  # the context's only handshake so far failed: an authority that did not sign the double's
        (tmp_path / "other").mkdir()
        trust(monkeypatch, make_private_ca(tmp_path / "other").ca_file)
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
        pool = client._transfer_http_client()
        if stall != "first handshake":
            with pytest.raises(httpx.ConnectError) as err:
                pool.get(tls_cloud.base + "/")
            assert cert_verify_error(err.value) is not None
        ctx = pool_context(pool)
    measure, bound = FORKERS[forker]
    with stalled_handshake(ctx):
        took = measure()
    assert took < bound


def test_a_handshake_keeps_the_sockets_deadline_and_time_out(tls_cloud, fresh_ca_file, monkeypatch):
    """Driven a step at a time, the handshake still ends at the socket's time-out, as the
    socket's own does (one deadline for the whole handshake), and leaves the socket its
    time-out."""
    trust(monkeypatch, fresh_ca_file)
    with ws.WorkspaceClient("https://127.0.0.1:1", "k", timeout=10) as client:
        ctx = pool_context(client._transfer_http_client())
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", tls_cloud.port), timeout=5),
                         server_hostname="127.0.0.1") as done:
        assert done.gettimeout() == 5 and done.version()
    with socket.create_server(("127.0.0.1", 0)) as silent:
        with socket.create_connection(silent.getsockname(), timeout=0.5) as raw:
            conn, _ = silent.accept()
            with conn:
                started = time.monotonic()
                with pytest.raises(TimeoutError, match="handshake operation timed out"):
                    ctx.wrap_socket(raw, server_hostname="127.0.0.1")
                took = time.monotonic() - started
    assert 0.45 < took < 3


class CallerInterrupt(Exception):
    pass


@contextlib.contextmanager
def signalled_during_the_forks_wait(cloud, monkeypatch, ca_file, source, before_fork, handler):
    """Another thread uploads over TLS and loads the store for it; the next fork waits for that
    load, during which the thread sends SIGUSR1 (handled by `handler`) to the main thread. The
    block runs once the load has started."""
    load = ssl.SSLContext.load_verify_locations
    loading, go_on, main = threading.Event(), threading.Event(), threading.get_ident()

    def held(self, *args):
        if threading.get_ident() != main:
            loading.set()
            go_on.wait(timeout=30)
            signal.pthread_kill(main, signal.SIGUSR1)  # while the fork waits for this load
        return load(self, *args)

    monkeypatch.setattr(ssl.SSLContext, "load_verify_locations", held)
    previous = signal.signal(signal.SIGUSR1, handler)
    trust(monkeypatch, ca_file)
    try:
        with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
            loader = threading.Thread(target=client.upload_blob, args=(cloud.put_url(SHA), source),
                                      kwargs={"sha256": SHA})
            loader.start()
            try:
                assert loading.wait(timeout=30)
                before_fork(go_on.set)
                yield
            finally:
                go_on.set()
                loader.join(timeout=30)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert not loader.is_alive() and cloud.objects[SHA] == DATA


def test_a_child_forked_once_the_wait_for_a_load_ran_out_refuses_that_context(tls_cloud, fresh_ca_file, monkeypatch,
                                                                              cache_dir, source):
    """A load that outlasts the fork's wait (5 s) may leave the store locked for good in the
    child: there the context refuses its connections, and a new client works."""
    load = ssl.SSLContext.load_verify_locations
    loading, go_on = threading.Event(), threading.Event()

    def held(self, *args):
        loading.set()
        go_on.wait(timeout=30)
        return load(self, *args)

    monkeypatch.setattr(ssl.SSLContext, "load_verify_locations", held)
    trust(monkeypatch, fresh_ca_file)
    with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as client:
        ctx = pool_context(client._transfer_http_client())
        urls = [tls_cloud.put_url(SHA) for _ in range(2)]  # the double keeps its URLs in the parent
        loader = threading.Thread(target=client.upload_blob, args=(urls[0], source), kwargs={"sha256": SHA})
        loader.start()
        try:
            assert loading.wait(timeout=30)

            def child():
                monkeypatch.setattr(ssl.SSLContext, "load_verify_locations", load)
                with socket.create_connection(("127.0.0.1", tls_cloud.port), timeout=10) as raw:
                    with pytest.raises(RuntimeError, match="make a new client"):
                        ctx.wrap_socket(raw, server_hostname="127.0.0.1")
                with ws.WorkspaceClient(tls_cloud.base, tls_cloud.api_key, timeout=10) as own:
                    own.upload_blob(urls[1], source, sha256=SHA)
                return "refused, then a new client"

            timing = []
            said, code = in_child(child, timing=timing)
        finally:
            go_on.set()
            loader.join(timeout=30)
    assert code == 0, said
    assert said == "refused, then a new client" and 4.5 < timing[0] < 8  # one wait of 5 s, not two
    assert tls_cloud.count("blob_put") == 2


def test_a_signal_while_a_fork_waits_is_raised_by_the_fork(tls_cloud, fresh_ca_file, monkeypatch, cache_dir, source,
                                                           before_fork):
    """An at-fork hook could only drop a signal handler's error: the one met while the fork
    waits for a load is raised as os.fork() returns in the parent."""

    def handler(signum, frame):
        raise CallerInterrupt

    read, write = os.pipe()
    try:
        with signalled_during_the_forks_wait(tls_cloud, monkeypatch, fresh_ca_file, source, before_fork, handler):
            with pytest.raises(CallerInterrupt):
                if os.fork() == 0:
                    os.write(write, str(os.getpid()).encode())
                    os._exit(0)
    finally:
        os.close(write)
        with os.fdopen(read) as pipe:
            child = pipe.read()
        if child:
            os.waitpid(int(child), 0)
    assert child


def handler_upload(cloud, url, source):
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
        client.upload_blob(url, source, sha256=SHA)


def handler_multipart(cloud, url, source):
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
        client.upload_blob_multipart(SHA, source, len(DATA), PART, cloud.mp_endpoints("j"), concurrency=4)


def handler_offload(cloud, url, source):
    assert sb.DataOffloader(cloud.base, cloud.api_key, 1000)._upload(os.urandom(2000)) is not None


HANDLER_CALLS = {"a workspace upload": handler_upload, "a multipart upload on four connections": handler_multipart,
                 "an offload": handler_offload}


@pytest.mark.parametrize("call", HANDLER_CALLS)
def test_a_signal_handler_that_calls_a_module_while_a_fork_waits_returns(tls_cloud, fresh_ca_file, monkeypatch,
                                                                         cache_dir, source, before_fork, tmp_path,
                                                                         call):
    """A handler met while the fork waits for another thread's load (a graceful shutdown that
    flushes its work, say) builds a client of its own and sends over TLS, from its own thread
    and from a pool's: it returns at once (nothing waits for the fork it came in), and so does
    the fork, with the child's pid."""
    # A module a handler imports for the first time registers its own at-fork hooks in the
    # middle of the fork, and the interpreter runs their after without their before (the lock
    # of concurrent.futures, released unheld): imported beforehand, as a program with pools has.
    import concurrent.futures.thread  # noqa: F401

    url, returned = tls_cloud.put_url(SHA), []
    own_store = tmp_path / "handler-ca.pem"  # a setting of its own: a context, and a load, of its own
    own_store.write_bytes(fresh_ca_file.read_bytes())

    def handler(signum, frame):
        started = time.monotonic()
        os.environ["SSL_CERT_FILE"] = str(own_store)
        try:
            HANDLER_CALLS[call](tls_cloud, url, source)
        finally:
            os.environ["SSL_CERT_FILE"] = str(fresh_ca_file)
        returned.append(call)
        assert time.monotonic() - started < 5  # a pool's thread that waited for the fork: 8 s

    with signalled_during_the_forks_wait(tls_cloud, monkeypatch, fresh_ca_file, source, before_fork, handler):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        _, status = os.waitpid(pid, 0)
    assert returned == [call] and os.waitstatus_to_exitcode(status) == 0


def test_a_handler_run_by_the_forks_hook_finds_the_pools_lock_free(run_python):
    """The hook runs the handlers of signals met during the fork's wait: a pool a handler
    submits to needs the lock that concurrent.futures' own before-fork hook holds, so that hook
    must run after ours, whichever was imported first. Here the hooks are installed (a client
    built) before the program first imports the pools; a hook of the program's, which runs
    before ours, leaves a signal pending for ours to run."""
    child = run_python("""
        import _thread, functools, os, signal
        import brivel.workspace as ws
        ws.WorkspaceClient("http://127.0.0.1:1", "k")._api_http_client()
        from concurrent.futures import ThreadPoolExecutor

        def handler(signum, frame):
            with ThreadPoolExecutor(1) as pool:
                print(pool.submit(lambda: "submitted").result(timeout=10))

        signal.signal(signal.SIGUSR1, handler)
        # Trips the signal without running its handler (os.kill and raise_signal run it at once).
        os.register_at_fork(before=functools.partial(_thread.interrupt_main, signal.SIGUSR1))
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """, timeout=30)
    assert child.returncode == 0 and child.stdout.split() == ["submitted", "0"], child.stderr


def test_nothing_of_the_process_state_is_on_the_package(run_python, tmp_path):
    """What the modules share in a process is native: importing them and using TLS adds to the
    package the modules and the trust store's error only."""
    said = run_python("""
        import brivel
        before = set(vars(brivel))
        import brivel.workspace as ws, brivel.spillbox, brivel.overflow
        with ws.WorkspaceClient("https://127.0.0.1:1", "k", timeout=5) as client:
            client._transfer_http_client(); client._api_http_client()
            try:
                client._transfer_http_client().get("https://127.0.0.1:1/")
            except Exception:
                pass
        print(sorted(set(vars(brivel)) - before))
    """)
    assert said.returncode == 0, said.stderr
    added = set(eval(said.stdout))
    assert added <= {"workspace", "spillbox", "overflow", "orvane", "TrustStoreError"}, added

