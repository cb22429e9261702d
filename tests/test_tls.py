"""Transfers over HTTPS: the multipart upload, the single PUT and the download through the
client's own pools, against the double serving a certificate that a private authority made
for this run signed. The pools trust it through SSL_CERT_FILE, read when each pool is built
(on first use, again after close()), and refuse it without."""

import hashlib
import os
import socket
import ssl
import time

import httpx
import pytest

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


def cert_verify_error(exc):
    """The certificate error at the root of a transport error, or None."""
    while exc is not None and not isinstance(exc, ssl.SSLCertVerificationError):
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
