"""Forks while another thread loads a large trust store and makes the first handshakes with
it. OpenSSL fills process-wide tables under its own locks meanwhile; a child born while one of
them was held would hang in its first handshake. Each run is a fresh interpreter (OpenSSL's
tables start empty), the HTTPS server another process (its handshakes take the same locks)."""

import subprocess
import sys
import textwrap
from pathlib import Path

import certifi
import pytest

from support.fixtures import child_env
from support.tls import make_private_ca

pytestmark = pytest.mark.timeout(240)

SERVER = """
import http.server, socketserver, ssl, sys

class Reply(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
server = Server(("127.0.0.1", 0), Reply)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
"""

# A thread's client loads the large store (SSL_CERT_FILE) and makes its requests; as its load
# starts, the main thread forks four children, each of which makes a request of its own with a
# client trusting the small store. Prints the number of children that did not answer in time.
RUN = """
import os, select, signal, ssl, sys, threading, time
large, small, url = sys.argv[1:4]
import brivel.workspace as ws

os.environ["SSL_CERT_FILE"] = large
load, loading = ssl.SSLContext.load_verify_locations, threading.Event()

def marked(self, *args):
    loading.set()
    return load(self, *args)

ssl.SSLContext.load_verify_locations = marked

def requests():
    with ws.WorkspaceClient("https://127.0.0.1:1", "k", timeout=10) as client:
        for _ in range(3):
            client._transfer_http_client().get(url).read()

thread = threading.Thread(target=requests)
thread.start()
assert loading.wait(30)
children = []
for _ in range(4):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.environ["SSL_CERT_FILE"] = small
            with ws.WorkspaceClient("https://127.0.0.1:1", "k", timeout=10) as client:
                client._transfer_http_client().get(url).read()
            os.write(write, b"ok")
        finally:
            os._exit(0)
    os.close(write)
    children.append((pid, read))
hung, deadline = 0, time.monotonic() + 20
for pid, read in children:
    ready, _, _ = select.select([read], [], [], max(0.0, deadline - time.monotonic()))
    if not ready or os.read(read, 2) != b"ok":
        hung += 1
        os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
thread.join(30)
print(hung)
"""


@pytest.fixture
def https_server(tmp_path):
    ca = make_private_ca(tmp_path)
    env = child_env(tmp_path)
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(ca.cert_file), str(ca.key_file)], env=env,
                              cwd=tmp_path, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        yield ca, f"https://127.0.0.1:{port}/"
    finally:
        server.kill()
        server.wait()
        server.stdout.close()


def test_no_child_hangs_when_forked_during_a_load_or_a_first_handshake(https_server, tmp_path):
    ca, url = https_server
    large = tmp_path / "large.pem"  # about a second's load: the authority among many
    large.write_bytes(ca.ca_file.read_bytes() + Path(certifi.where()).read_bytes() * 8)
    hung = []
    for _ in range(6):
        run = subprocess.run([sys.executable, "-c", textwrap.dedent(RUN), str(large), str(ca.ca_file), url],
                             env=child_env(tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        hung.append(int(run.stdout))
    assert hung == [0] * 6
