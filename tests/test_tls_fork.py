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

# A thread's client loads the large store (SSL_CERT_FILE) and makes its requests; `delay`
# seconds after its load starts (into the load, or into the first handshakes after it), the
# main thread forks four children, each of which makes a request of its own with a client
# trusting the small store. Prints the number of children that did not answer in time.
RUN = """
import os, select, signal, ssl, sys, threading, time
large, small, url, delay = sys.argv[1:5]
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
time.sleep(float(delay))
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


# (seconds into the load, runs, copies of the public bundle in the store): a fork at its start
# (a store of a few tenths of a second's load), and forks up to most of a second into the load
# of one about seven times larger.
@pytest.mark.parametrize("delay, runs, copies", [(0.0, 6, 8), (0.05, 4, 64), (0.3, 4, 64), (0.8, 4, 64)])
def test_no_child_hangs_when_forked_during_a_load_or_a_first_handshake(https_server, tmp_path, delay, runs, copies):
    ca, url = https_server
    large = tmp_path / "large.pem"  # the authority among many
    large.write_bytes(ca.ca_file.read_bytes() + Path(certifi.where()).read_bytes() * copies)
    hung = []
    for _ in range(runs):
        run = subprocess.run([sys.executable, "-c", textwrap.dedent(RUN), str(large), str(ca.ca_file), url, str(delay)],
                             env=child_env(tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        hung.append(int(run.stdout))
    assert hung == [0] * runs


# The main thread forks while another thread loads a store, and a Ctrl-C reaches it while the
# fork waits for that load. Prints, once every child has ended, whether the caller got the
# KeyboardInterrupt and whether it got to know its child (the fork returned); the children
# that ran the caller's child code wrote `marker`.
CTRL_C = """
import multiprocessing, os, signal, socket, ssl, subprocess, sys, threading, time
forker, marker = sys.argv[1:3]
import brivel.workspace as ws

load, loading, go_on, main = ssl.SSLContext.load_verify_locations, threading.Event(), threading.Event(), threading.get_ident()

def held(self, *args):
    loading.set()
    go_on.wait(30)
    signal.pthread_kill(main, signal.SIGINT)  # while the fork waits for this load
    time.sleep(0.2)
    return load(self, *args)

ssl.SSLContext.load_verify_locations = held
silent = socket.create_server(("127.0.0.1", 0))

def request():  # loads the store, then waits for a silent peer for a second
    with ws.WorkspaceClient("https://127.0.0.1:1", "k", timeout=1) as client:
        try:
            client._transfer_http_client().get(f"https://127.0.0.1:{silent.getsockname()[1]}/")
        except Exception:
            pass

thread = threading.Thread(target=request)
thread.start()
assert loading.wait(30)
os.register_at_fork(before=go_on.set)  # registered after the package's own: runs first

def child_code():
    with open(marker, "a") as f:
        f.write("ran")

parent, known = os.getpid(), "unknown"
try:
    if forker == "os.fork":
        pid = os.fork()
        if pid == 0:
            child_code()
            os._exit(0)
        known = "known"
        os.waitpid(pid, 0)
    elif forker == "multiprocessing":
        process = multiprocessing.get_context("fork").Process(target=child_code)
        process.start()
        known = "known"
        process.join(30)
    else:
        subprocess.run([sys.executable, "-c", "import sys; open(sys.argv[1], 'a').write('ran')", marker],
                       preexec_fn=lambda: None, timeout=30)
    outcome = "returned"
except KeyboardInterrupt:
    if os.getpid() != parent:  # a child that got the Ctrl-C too
        os._exit(0)
    outcome = "interrupted"
thread.join(30)
try:
    while True:
        os.waitpid(-1, 0)
except ChildProcessError:
    pass
print(outcome, known)
"""


@pytest.mark.parametrize("forker", ["os.fork", "multiprocessing", "subprocess"])
def test_a_ctrl_c_while_a_fork_waits_for_a_load_leaves_no_child_unseen(tmp_path, forker):
    """The Ctrl-C reaches the caller, and no child runs the caller's child code while the
    caller cannot see it: the child gets the Ctrl-C too, as a terminal's reaches both."""
    marker = tmp_path / "ran"
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(CTRL_C), forker, str(marker)],
                         env=child_env(tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=90)
    assert run.returncode == 0, run.stderr
    outcome, known = run.stdout.split()
    assert outcome == "interrupted"
    assert known == "known" or not marker.exists(), "a child ran the caller's child code unseen"

