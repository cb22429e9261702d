#include "common/net/stream.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/args.hpp"
#include "common/attr.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/net/break_off.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"

namespace brivel::net {
namespace {

using namespace pybind11::literals;

// How a stream's writes reach its connection.
enum class Path : int {
    plain,       // a socket: each send takes what the socket has room for
    tls,         // a TLS socket: each send writes all of its slice
    tls_in_tls,  // TLS inside a proxy's TLS: records sealed in memory, sent through the outer TLS socket
    other,       // a stream of a kind not known here: its own write, a slice at a time
};

// The classes of one module, made on first use, and what their methods look for.
struct StreamTypes {
    py::object backend;      // class _SocketBackend: a pool's connections, each made with our stream
    py::object stream;       // class _SocketStream: the HTTP client's own stream over a (TLS) socket, our write
    py::object sliced;       // class _SlicedStream: another kind of stream, our write around its own
    py::object sync_backend, sync_stream, tls_in_tls;  // the HTTP client's own backend and stream classes
    py::object ssl_socket, want_read, socket_timeout, write_error, write_timeout, connect_error, connect_timeout;
    py::object read_error, read_timeout;
    py::object ssl_globals, socket_globals;  // the namespaces of the code that sockets' methods run
};

StreamTypes& types();

// The attribute of a pool's backend, and of each stream it makes, that holds the pool's
// connections being opened: {key: (thread ident, stream)}. A connection's stream
// is reachable from the pool (its connection list, what net::break_off walks) only once the
// connection is made: during its connect and its TLS handshake it exists in the HTTP client's
// frames alone. The GIL guards the dict (no lock to leave held at a fork), and its keys are
// ints, so that no Python code (nor a signal handler) runs while an entry is added or dropped.
constexpr const char* kOpening = "_brivel_opening";

// Names `stream` in its pool's list of connections being opened while it lives: from before
// a connect or a TLS handshake to its end, whichever way it ends.
class Opening {
  public:
    explicit Opening(py::handle stream) : registry_(attr::or_none(stream, kOpening)) {
        if (!PyDict_CheckExact(registry_.ptr())) return;
        key_ = steal_or_throw(PyLong_FromVoidPtr(stream.ptr()));
        py::object entry = py::make_tuple(py::int_(PyThread_get_thread_ident()), stream);
        if (PyDict_SetItem(registry_.ptr(), key_.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    }
    ~Opening() {
        if (!key_) return;
        py::error_scope keep;  // the error the handshake ends with, if any, stays as it was
        if (PyDict_DelItem(registry_.ptr(), key_.ptr()) < 0) PyErr_Clear();
    }
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

  private:
    py::object registry_, key_;
};

// `made`, a stream opened from `from`, names the same list.
py::object same_pool(py::object made, py::handle from) {
    py::object registry = attr::or_none(from, kOpening);
    if (!registry.is_none() && !made.is(from)) py::setattr(made, kOpening, registry);
    return made;
}

// The HTTP client's stream `inner` with writes of ours, chosen here, where the connection is
// made, for every kind of stream: whatever the pool sends over it, no more than kWriteSlice
// waits under one deadline or is copied at once. Over a plain or TLS socket the stream is
// the client's own class with the write (and the read, whose errors are mapped as its own
// read maps them but for a signal handler's) replaced: its close and the keep-alive probes
// (asked of every idle connection at each hand-out, under the pool's lock) stay its own,
// with nothing of ours in their way. Other kinds are wrapped whole.
py::object wrap(py::handle inner) {
    StreamTypes& t = types();
    py::handle kind = py::type::handle_of(inner);
    if (kind.is(t.stream) || kind.is(t.sliced)) return py::reinterpret_borrow<py::object>(inner);
    if (kind.is(t.sync_stream)) {
        py::object sock = inner.attr("get_extra_info")("socket");
        py::object stream = t.stream(sock);
        py::setattr(stream, "_path", py::int_(static_cast<int>(is_instance(sock, t.ssl_socket) ? Path::tls : Path::plain)));
        return stream;
    }
    Path path = Path::other;
    py::object sock = py::none(), sealer = py::none(), sealed = py::none();
    if (kind.is(t.tls_in_tls)) {
        sock = attr::or_none(inner, "_sock");
        sealer = attr::or_none(inner, "ssl_obj");
        sealed = attr::or_none(inner, "_outgoing");
        if (!sealer.is_none() && !sealed.is_none() && is_instance(sock, t.ssl_socket)) path = Path::tls_in_tls;
    }
    py::object stream = t.sliced();
    py::setattr(stream, "_inner", inner);
    py::setattr(stream, "_sock", sock);
    py::setattr(stream, "_path", py::int_(static_cast<int>(path)));
    py::setattr(stream, "_sealer", sealer);
    py::setattr(stream, "_sealed", sealed);
    return stream;
}

// `raise kind(exc) from exc`, as the HTTP client maps the socket's errors.
[[noreturn]] void raise_as(py::handle kind, const py::error_already_set& e) {
    py::object cause = e.value();
    if (e.trace()) PyException_SetTraceback(cause.ptr(), e.trace().ptr());
    py::object exc = py::reinterpret_borrow<py::object>(kind)(cause);
    PyException_SetCause(exc.ptr(), py::object(cause).release().ptr());  // both steal a reference
    PyException_SetContext(exc.ptr(), cause.release().ptr());
    PyErr_SetObject(kind.ptr(), exc.ptr());
    throw py::error_already_set();
}

// An error that the socket raised itself: an OSError that passed through no Python code but
// the socket and ssl modules' (a socket's methods are native or written there).
// A signal handler may raise anything, a TimeoutError or a ConnectionError too, and its
// exception comes out of a send that the signal cut short (or of the handlers' turn between
// two sends): that one passed through the handler's own frame, and is the caller's, to be
// neither taken for the end of a turn nor mapped to a transport error (which is retried).
bool raised_by_socket(const py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) return false;
    const StreamTypes& t = types();
    for (auto* tb = reinterpret_cast<PyTracebackObject*>(e.trace().ptr()); tb; tb = tb->tb_next) {
        PyObject* globals = PyFrame_GetGlobals(tb->tb_frame);
        Py_XDECREF(globals);  // only its identity is wanted; the frame keeps it alive
        if (globals != t.ssl_globals.ptr() && globals != t.socket_globals.ptr()) return false;
    }
    return true;
}

// The HTTP client's mapping of the socket's own errors, which a stream's method raises as
// `kind_timeout` or `kind_error`; anything else (a signal handler's, a stop's) goes out unchanged.
[[noreturn]] void raise_mapped(const py::error_already_set& e, py::handle kind_timeout, py::handle kind_error) {
    if (raised_by_socket(e)) {
        if (e.matches(types().socket_timeout)) raise_as(kind_timeout, e);
        raise_as(kind_error, e);
    }
    throw e;
}

// A Ctrl-C (the signal handlers' error, on the main thread) or the stop of the pool this
// thread works for ends a write between two sends.
void check_interrupts() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    interrupt::raise_if_stopped();
}

Py_ssize_t length(py::handle view) { return PyMemoryView_GET_BUFFER(view.ptr())->len; }

py::object piece(py::handle view, Py_ssize_t from, Py_ssize_t to) {
    if (from == 0 && to == length(view)) return py::reinterpret_borrow<py::object>(view);
    return steal_or_throw(PySequence_GetSlice(view.ptr(), from, to));
}

// A view of `buffer` as bytes.
py::object byte_view(py::handle buffer) {
    py::object view = steal_or_throw(PyMemoryView_FromObject(buffer.ptr()));
    const Py_buffer* b = PyMemoryView_GET_BUFFER(view.ptr());
    if (b->ndim != 1 || b->itemsize != 1) view = view.attr("cast")("B");
    return view;
}

// Sends all of `view` on `sock` (a plain or TLS socket), through views of it: on a plain
// socket (`slice` 0) each send takes what the socket has room for, and the time-out bounds
// each wait for room; over TLS, where a send writes all it is given, a slice of at most
// `slice` bytes at a time, each within the time-out. The GIL is released while a send waits.
//
// Signal handlers run on the main thread only, and only between calls: a blocking send that
// a signal cuts short returns the count it sent, and a signal may reach another thread and
// cut nothing short. So on the main thread a wait goes in turns of kSignalPoll, with the
// handlers run after each turn and after each send: a Ctrl-C ends the write at once. On
// another thread a send waits as long as the time-out allows (a pool's stop breaks off its
// connections, net::break_off, which wakes it), and the pool's stop is asked between sends.
void send_all(py::handle sock, py::handle view, py::handle timeout, Py_ssize_t slice) {
    using Clock = std::chrono::steady_clock;
    py::object settimeout = sock.attr("settimeout");
    settimeout(timeout);  // the value checked as the HTTP client's own stream checks it
    const double limit = timeout.is_none() ? -1.0 : py::cast<double>(timeout);  // < 0: none
    const bool turns = _PyOS_IsMainThread() != 0 && limit != 0;  // 0: no wait at all
    const double turn = std::chrono::duration<double>(interrupt::kSignalPoll).count();
    constexpr double kLeast = 1e-3;  // the poll's resolution
    Clock::time_point since = Clock::now();  // the last progress
    auto waited = [&since] { return std::chrono::duration<double>(Clock::now() - since).count(); };
    double set = limit;  // the socket's time-out now
    py::object send = sock.attr("send");
    const Py_ssize_t total = length(view);
    for (Py_ssize_t sent = 0; sent < total;) {
        check_interrupts();
        if (turns) {
            const double wait = limit > 0 ? std::min(turn, std::max(kLeast, limit - waited())) : turn;
            if (wait != set) {
                settimeout(wait);
                set = wait;
            }
        }
        const Py_ssize_t end = slice > 0 ? std::min(total, sent + slice) : total;
        py::object rest = piece(view, sent, end);
        Py_ssize_t n;
        try {
            n = PyLong_AsSsize_t(send(rest).ptr());
        } catch (py::error_already_set& e) {
            // A turn over: the handlers get their turn, and the wait goes on unless the
            // time-out has passed since the last progress. A TimeoutError of a handler's
            // ends the write.
            if (!turns || !e.matches(PyExc_TimeoutError) || !raised_by_socket(e) ||
                (limit > 0 && waited() >= limit - kLeast))
                throw;
            continue;
        }
        if (n < 0 && PyErr_Occurred()) throw py::error_already_set();
        if (n > 0) {
            sent += n;
            if (turns) since = Clock::now();
        }
    }
}

// TLS inside the TLS of an https:// proxy. The inner session seals records into memory
// (`_sealer`, a TLS object writing to the memory buffer `_sealed`); they go out through the
// outer TLS socket like any other buffer. A slice of at most kWriteSlice at a time, so that
// no more than that is sealed in memory at once or waits under one deadline.
void seal_and_send(py::handle self, py::handle sock, py::handle view, py::handle timeout) {
    py::object seal = self.attr("_sealer").attr("write");
    py::object drain = self.attr("_sealed").attr("read");
    const Py_ssize_t total = length(view);
    for (Py_ssize_t at = 0; at < total;) {
        check_interrupts();
        const Py_ssize_t end = std::min(total, at + kWriteSlice);
        py::object rest = piece(view, at, end);
        Py_ssize_t n;
        try {
            n = PyLong_AsSsize_t(seal(rest).ptr());
            if (n < 0 && PyErr_Occurred()) throw py::error_already_set();
        } catch (py::error_already_set& e) {
            if (!e.matches(types().want_read)) throw;
            // The inner session must read first (a renegotiation): the HTTP client's own
            // stream runs that exchange, for this slice.
            self.attr("_inner").attr("write")(rest, timeout);
            at = end;
            continue;
        }
        py::object records = drain();
        if (PyBytes_GET_SIZE(records.ptr()) > 0) send_all(sock, byte_view(records), timeout, kWriteSlice);
        at += std::max<Py_ssize_t>(n, 0);
    }
}

// A stream of a kind not known here: its own write, given a slice of at most kWriteSlice at
// a time (each under its own deadline), with interrupts looked at in between.
void write_in_slices(py::handle inner, py::handle view, py::handle timeout) {
    py::object write = inner.attr("write");
    const Py_ssize_t total = length(view);
    for (Py_ssize_t at = 0; at < total; at += kWriteSlice) {
        check_interrupts();
        write(piece(view, at, std::min(total, at + kWriteSlice)), timeout);
    }
}

void write(py::handle self, py::handle buffer, py::handle timeout) {
    if (!args::truthy(buffer)) return;
    StreamTypes& t = types();
    py::object view = byte_view(buffer);
    const auto path = static_cast<Path>(args::to_long_long(self.attr("_path")));
    if (path == Path::other) return write_in_slices(self.attr("_inner"), view, timeout);
    try {
        py::object sock = self.attr("_sock");
        if (path == Path::tls_in_tls)
            seal_and_send(self, sock, view, timeout);
        else
            send_all(sock, view, timeout, path == Path::tls ? kWriteSlice : 0);
    } catch (py::error_already_set& e) {
        raise_mapped(e, t.write_timeout, t.write_error);
    }
}

// TLS over a plain connection, as the HTTP client's own stream starts it, except that the
// stream names the TLS socket while its handshake runs: wrapping the socket takes its file
// descriptor away from the plain one, so a break-off (net::break_off), which shuts down the
// stream's socket, would otherwise miss a handshake with a silent peer (a stalled proxy's
// tunnel). Other kinds of stream start TLS their own way. Whichever the kind, the stream is
// named among its pool's connections being opened while the handshake runs: a direct
// connection is in no connection of the pool until its handshake is over.
py::object start_tls(py::handle self, py::handle context, py::handle server_hostname, py::handle timeout) {
    StreamTypes& t = types();
    Opening opening(self);  // a break-off of the pool reaches the handshake
    const auto path = static_cast<Path>(args::to_long_long(self.attr("_path")));
    if (path == Path::tls)
        return same_pool(wrap(t.sync_stream.attr("start_tls")(self, context, server_hostname, timeout)), self);
    if (path != Path::plain)
        return same_pool(wrap(self.attr("_inner").attr("start_tls")(context, server_hostname, timeout)), self);
    py::object sock = self.attr("_sock");
    py::object tls;
    try {
        try {
            sock.attr("settimeout")(timeout);
            tls = context.attr("wrap_socket")(sock, "server_hostname"_a = server_hostname,
                                              "do_handshake_on_connect"_a = false);
            py::setattr(self, "_sock", tls);
            tls.attr("do_handshake")();
        } catch (py::error_already_set& e) {
            raise_mapped(e, t.connect_timeout, t.connect_error);
        }
    } catch (py::error_already_set&) {
        py::error_scope keep;
        errors::best_effort([&] { (tls ? tls : sock).attr("close")(); });
        throw;
    }
    return same_pool(wrap(t.sync_stream(tls)), self);
}

// Reads as the HTTP client's own stream does, its errors mapped the same way, except that a
// signal handler's exception (a caller's deadline while the reply is awaited) goes out as it is.
py::object read(py::handle self, py::handle max_bytes, py::handle timeout) {
    StreamTypes& t = types();
    try {
        py::object sock = self.attr("_sock");
        sock.attr("settimeout")(timeout);
        return sock.attr("recv")(max_bytes);
    } catch (py::error_already_set& e) {
        raise_mapped(e, t.read_timeout, t.read_error);
    }
}

void define_streams(StreamTypes& t, py::handle httpcore) {
    auto add_write = [](py::handle cls) {
        sig::method(cls, "write", {sig::arg("buffer"), sig::arg("timeout", "None")},
                    "Sends all of `buffer` through views of it, never copying its unsent rest.",
                    [](py::object self, const sig::Bound& a) {
                        write(self, a[0], a[1]);
                        return py::none();
                    });
        sig::method(cls, "start_tls",
                    {sig::arg("ssl_context"), sig::arg("server_hostname", "None"), sig::arg("timeout", "None")},
                    "The TLS stream over this connection, with the same writes.",
                    [](py::object self, const sig::Bound& a) { return start_tls(self, a[0], a[1], a[2]); });
    };
    // Its `_sock` is the socket a handshake under way is on (start_tls), which the client's
    // own get_extra_info("socket") answers.
    py::object stream = pyclass::new_class("_SocketStream", py::make_tuple(t.sync_stream),
                                           "A connection's network stream whose write hands the whole buffer to the socket.");
    add_write(stream);
    sig::method(stream, "read", {sig::arg("max_bytes"), sig::arg("timeout", "None")}, "Reads as the HTTP client's stream does.",
                [](py::object self, const sig::Bound& a) { return read(self, a[0], a[1]); });
    py::object sliced = pyclass::new_class("_SlicedStream", py::make_tuple(httpcore.attr("NetworkStream")),
                                           "A connection's network stream whose writes go a bounded slice at a time.");
    add_write(sliced);
    sig::method(sliced, "read", {sig::arg("max_bytes"), sig::arg("timeout", "None")}, "Reads as the HTTP client's stream does.",
                [](py::object self, const sig::Bound& a) { return self.attr("_inner").attr("read")(a[0], a[1]); });
    sig::method(sliced, "close", {}, "Closes the stream.",
                [](py::object self, const sig::Bound&) { return self.attr("_inner").attr("close")(); });
    sig::method(sliced, "get_extra_info", {sig::arg("info")}, "As the HTTP client's stream answers it.",
                [](py::object self, const sig::Bound& a) { return self.attr("_inner").attr("get_extra_info")(a[0]); });
    t.stream = stream;
    t.sliced = sliced;
}

// Closes `sock` after a failure, which stays the error raised.
void close_quietly(py::handle sock) {
    py::error_scope keep;
    errors::best_effort([&] { sock.attr("close")(); });
}

// A TCP connection as the HTTP client's own backend makes it (socket.create_connection: the
// addresses that the name resolves to in turn, the last one's error raised if none answers;
// then the pool's socket options and TCP_NODELAY), except that the stream is made before the
// connect and named among the pool's connections being opened while it waits: a break-off
// wakes a connect that an address holds with its SYN unanswered, as it wakes a handshake.
py::object connect_tcp(py::handle backend, const sig::Bound& a) {
    StreamTypes& t = types();
    py::object socket = ns::import("socket");
    try {
        py::object source = a[3].is_none() ? py::object(py::none()) : py::object(py::make_tuple(a[3], 0));
        py::object stream;
        std::optional<py::error_already_set> last;
        for (py::handle info : socket.attr("getaddrinfo")(a[0], a[1], 0, socket.attr("SOCK_STREAM"))) {
            interrupt::raise_if_stopped();  // a connect broken off: no other address is tried
            py::object sock;
            try {
                sock = socket.attr("socket")(info[py::int_(0)], info[py::int_(1)], info[py::int_(2)]);
                py::object made = same_pool(wrap(t.sync_stream(sock)), backend);
                Opening opening(made);
                sock.attr("settimeout")(a[2]);
                if (!source.is_none()) sock.attr("bind")(source);
                sock.attr("connect")(info[py::int_(4)]);
                stream = made;
                break;
            } catch (py::error_already_set& e) {
                if (sock) close_quietly(sock);
                if (!raised_by_socket(e)) throw;  // a Ctrl-C, or a caller's exception, ends the call
                last = e;  // the next address is tried
            }
        }
        if (!stream) {
            if (last) throw *last;
            PyErr_SetString(PyExc_OSError, "getaddrinfo returns an empty list");
            throw py::error_already_set();
        }
        py::object sock = stream.attr("_sock");
        try {
            if (!a[4].is_none())
                for (py::handle option : a[4]) sock.attr("setsockopt")(*py::reinterpret_borrow<py::object>(option));
            sock.attr("setsockopt")(socket.attr("IPPROTO_TCP"), socket.attr("TCP_NODELAY"), 1);
        } catch (py::error_already_set&) {
            close_quietly(sock);
            throw;
        }
        return stream;
    } catch (py::error_already_set& e) {
        raise_mapped(e, t.connect_timeout, t.connect_error);
    }
}

void define_backend(StreamTypes& t) {
    py::object cls = pyclass::new_class("_SocketBackend", py::make_tuple(t.sync_backend),
                                        "The HTTP client's connections, each with a _SocketStream.");
    sig::method(cls, "connect_tcp",
                {sig::arg("host"), sig::arg("port"), sig::arg("timeout", "None"), sig::arg("local_address", "None"),
                 sig::arg("socket_options", "None")},
                "Connects as the HTTP client does; a break-off of the pool wakes the connect.",
                [](py::object self, const sig::Bound& a) { return connect_tcp(self, a); });
    sig::method(cls, "connect_unix_socket", {sig::star_args("args"), sig::star_kwargs("kwargs")},
                "Connects as the HTTP client does.", [](py::object self, const sig::Bound& a) {
                    py::object connect = types().sync_backend.attr("connect_unix_socket");
                    return same_pool(wrap(connect(self, *py::reinterpret_borrow<py::args>(a[0]),
                                                  **py::reinterpret_borrow<py::kwargs>(a[1]))),
                                     self);
                });
    t.backend = cls;
}

// The classes are made once per module, and the first made are kept: sends_whole_buffers()
// tells the backend by identity.
StreamTypes make_stream_types() {
    StreamTypes made;
    py::object httpcore = ns::import("httpcore");
    made.sync_backend = httpcore.attr("SyncBackend");
    py::object sync = ns::import("httpcore._backends.sync");
    made.sync_stream = sync.attr("SyncStream");
    made.tls_in_tls = attr::or_none(sync, "TLSinTLSStream");
    py::object ssl = ns::import("ssl");
    made.ssl_socket = ssl.attr("SSLSocket");
    made.ssl_globals = ssl.attr("__dict__");
    made.want_read = ssl.attr("SSLWantReadError");
    made.socket_timeout = ns::import("socket").attr("timeout");
    made.socket_globals = ns::import("socket").attr("__dict__");
    made.write_error = httpcore.attr("WriteError");
    made.read_error = httpcore.attr("ReadError");
    made.read_timeout = httpcore.attr("ReadTimeout");
    made.write_timeout = httpcore.attr("WriteTimeout");
    made.connect_error = httpcore.attr("ConnectError");
    made.connect_timeout = httpcore.attr("ConnectTimeout");
    define_streams(made, httpcore);
    define_backend(made);
    return made;
}

StreamTypes& types() { return ns::made_once<StreamTypes>(make_stream_types); }

}  // namespace

std::vector<std::pair<unsigned long, py::object>> opening_streams(py::handle pool) {
    std::vector<std::pair<unsigned long, py::object>> streams;
    py::object registry = attr::or_none(attr::or_none(pool, "_network_backend"), kOpening);
    if (!PyDict_CheckExact(registry.ptr())) return streams;
    // A copy: what is done with them lets other threads run, which change the dict.
    for (py::handle entry : new_list(registry.attr("values")())) {
        const unsigned long thread = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(entry.ptr(), 0));
        if (PyErr_Occurred()) throw py::error_already_set();
        streams.emplace_back(thread, py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1)));
    }
    return streams;
}

void send_whole_buffers(py::handle client) {
    // Best effort: an HTTP client laid out otherwise keeps its own streams.
    errors::best_effort([&] {
        StreamTypes& t = types();
        for (py::handle pool : connection_pools(client)) {
            py::object backend = attr::or_none(pool, "_network_backend");
            if (!py::type::handle_of(backend).is(t.sync_backend)) continue;
            py::object ours = t.backend();  // one per pool: its list of connections being opened
            py::setattr(ours, kOpening, py::dict());
            py::setattr(pool, "_network_backend", ours);
        }
    });
}

std::string stream_off() {
    try {
        types();
        return {};
    } catch (py::error_already_set& e) {
        if (!errors::ordinary(e)) throw;
        return py::str(e.value()).cast<std::string>();
    }
}

bool sends_whole_buffers(py::handle client) {
    StreamTypes* made = ns::made_if_any<StreamTypes>();
    if (!made) return false;  // no pool was given it yet
    StreamTypes& t = *made;
    bool all = false;
    errors::best_effort([&] {
        for (py::handle pool : connection_pools(client))
            if (!py::type::handle_of(attr::or_none(pool, "_network_backend")).is(t.backend)) return;
        all = true;
    });
    return all;
}

}  // namespace brivel::net
