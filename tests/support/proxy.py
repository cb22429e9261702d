"""Loopback peers that read a request body slowly or not at all.

`Proxy` is an HTTP proxy on 127.0.0.1, spoken to over plain TCP or, with a server-side TLS
context, over TLS (an ``https://`` proxy): CONNECT opens a tunnel to the target, and a request
in absolute form (``PUT http://host:port/path``) is forwarded in origin form. It reads what
the client sends at most `rate` bytes a second (None: at once), and stops reading altogether
after `stall()`. `Sink` is a store that reads a request's head and then nothing more, `Mute`
one that reads nothing at all; `unanswered_port()` one whose connects wait for good.

Both keep their receive buffers small, so that a client's write waits on the peer's reading
within a few hundred KiB rather than after the kernel's buffers have taken megabytes.
"""

from __future__ import annotations

import contextlib
import selectors
import socket
import ssl
import threading
import time
from urllib.parse import urlsplit

RCVBUF = 64 << 10
_CHUNK = 16 << 10


def _listener(rcvbuf: int) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)  # inherited by each accept
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    return sock


def _read_head(conn) -> bytes | None:
    """The bytes up to and including the blank line that ends a head, or None at EOF."""
    head = b""
    while b"\r\n\r\n" not in head:
        got = conn.recv(1)
        if not got:
            return None
        head += got
    return head


class _Server:
    def __init__(self, tls: ssl.SSLContext | None, rcvbuf: int = RCVBUF):
        self.tls = tls
        self._sock = _listener(rcvbuf)
        self.port = self._sock.getsockname()[1]
        self._closed = threading.Event()
        self._conns: list[socket.socket] = []
        self._serving: list[threading.Thread] = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept, daemon=True, name=type(self).__name__)

    @property
    def url(self) -> str:
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._closed.set()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)  # wakes the accept, which a close would not
        except OSError:
            pass
        self._thread.join(10)  # no connection is taken after this
        with self._lock:
            conns, self._conns = self._conns, []
            serving = list(self._serving)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)  # wakes a thread reading or writing it
            except OSError:
                pass
        # Closed only once the threads that read and write them have ended: a close while
        # another thread is still inside a read of the same descriptor has no order with
        # that read (and the number may be reused under it).
        for t in serving:
            t.join(10)
        self._sock.close()
        for c in conns:
            c.close()

    def _keep(self, conn):
        with self._lock:
            if self._closed.is_set():
                conn.close()
                return False
            self._conns.append(conn)
            return True

    def _accept(self):
        while not self._closed.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._serve_guarded, args=(conn,), daemon=True)
            with self._lock:
                self._serving.append(thread)
            thread.start()

    def _serve_guarded(self, conn):
        try:
            if self.tls:
                # Kept before its handshake, so that closing the server wakes a handshake too.
                conn = self.tls.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
                if self._keep(conn):
                    conn.do_handshake()
                    self._serve(conn)
            elif self._keep(conn):
                self._serve(conn)
        except (OSError, ValueError):
            pass


class Sink(_Server):
    """A store that reads the head of each request and then stops reading; with `whole`, it
    reads the body too (`drained` set once it has) and never replies."""

    def __init__(self, tls: ssl.SSLContext | None = None, *, whole: bool = False):
        super().__init__(tls)
        self.whole = whole
        self.heads = 0
        self.arrived = threading.Event()
        self.drained = threading.Event()

    def _serve(self, conn):
        head = _read_head(conn)
        if head is None:
            return
        self.heads += 1
        self.arrived.set()
        if self.whole:
            length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:"))
            while length > 0 and (got := conn.recv(min(length, _CHUNK))):
                length -= len(got)
            self.drained.set()
        self._closed.wait()


class Mute(_Server):
    """A peer that takes each connection and never answers: a TLS client waits in its
    handshake. `hellos` is set once a client's first bytes (its hello) have arrived."""

    def __init__(self):
        super().__init__(None)
        self.hellos = threading.Event()

    def _serve(self, conn):
        if conn.recv(1):
            self.hellos.set()
        self._closed.wait()


class Proxy(_Server):
    def __init__(self, tls: ssl.SSLContext | None = None, *, rate: float | None = None):
        super().__init__(tls)
        self.rate = rate
        self.relayed = 0            # bytes read from clients after their first head
        self.stalled = threading.Event()
        self.connects: list[str] = []
        self._count = threading.Lock()

    def stall(self) -> None:
        """Stop reading from every client from now on."""
        self.stalled.set()

    def _read(self, conn) -> bytes:
        """What the client sent next, paced to `rate`."""
        data = conn.recv(_CHUNK)
        if self.rate:
            time.sleep(len(data) / self.rate)
        with self._count:
            self.relayed += len(data)
        return data

    def _serve(self, conn):
        head = _read_head(conn)
        if head is None:
            return
        method, target, version = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
            up = socket.create_connection((host, int(port)))
            # Kept (closed with the server) before anything is sent: a client gone meanwhile
            # fails the send.
            if not self._keep(up):
                return
            self.connects.append(target)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        else:
            # A request forwarded in origin form; later ones on the connection would not be
            # rewritten, so the upstream is asked to close after this one.
            url = urlsplit(target)
            up = socket.create_connection((url.hostname, url.port or 80))
            if not self._keep(up):
                return
            path = (url.path or "/") + (f"?{url.query}" if url.query else "")
            lines = head.split(b"\r\n")
            lines[0] = f"{method} {path} {version}".encode("latin-1")
            lines.insert(1, b"Connection: close")
            up.sendall(b"\r\n".join(lines))
        # One thread per connection: a TLS socket must not be read and written at once.
        with selectors.DefaultSelector() as sel:
            sel.register(conn, selectors.EVENT_READ, "client")
            sel.register(up, selectors.EVENT_READ, "upstream")
            reading = True
            while not self._closed.is_set():
                if reading and self.stalled.is_set():
                    sel.unregister(conn)
                    reading = False
                pending = reading and isinstance(conn, ssl.SSLSocket) and conn.pending()
                ready = [k.data for k, _ in sel.select(0 if pending else 0.05)]
                if pending:
                    ready.append("client")
                if "upstream" in ready:
                    data = up.recv(_CHUNK)
                    if not data:
                        return
                    conn.sendall(data)
                if reading and "client" in ready:
                    data = self._read(conn)
                    if not data:
                        up.shutdown(socket.SHUT_WR)
                        sel.unregister(conn)
                        reading = False
                        continue
                    up.sendall(data)


@contextlib.contextmanager
def unanswered_port():
    """A port whose connects wait with their SYN unanswered: a listener whose queue is full
    and never accepted."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        with socket.create_connection(("127.0.0.1", port)):  # fills the queue
            yield port


def connecting_to(port):
    """A socket of this machine waits for the answer to its SYN to `port` on 127.0.0.1."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in list(table)[1:]]
    return any(row[2] == f"0100007F:{port:04X}" and row[3] == "02" for row in rows)
