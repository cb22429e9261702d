#include "common/net_stream.hpp"

#include <algorithm>

#include "common/args.hpp"
#include "common/attr.hpp"
#include "common/errors.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"

namespace brivel::net {
namespace {

// The classes of one module, made on first use, and what their methods look for.
struct StreamTypes {
    py::object backend;      // the one _SocketBackend that the module's pools share (it keeps no state)
    py::object stream;       // class _SocketStream
    py::object sync_backend, sync_stream;  // the HTTP client's own backend and stream classes
    py::object ssl_socket, socket_timeout, write_error, write_timeout;
};

StreamTypes& types();

// The HTTP client's stream `inner` given whole-buffer writes: a stream of ours over the same
// socket; a stream of another kind (TLS inside TLS, through a proxy) is left as it is.
py::object wrap(py::handle inner) {
    StreamTypes& t = types();
    if (!py::type::handle_of(inner).is(t.sync_stream)) return py::reinterpret_borrow<py::object>(inner);
    py::object sock = inner.attr("get_extra_info")("socket");
    const int tls = PyObject_IsInstance(sock.ptr(), t.ssl_socket.ptr());
    if (tls < 0) throw py::error_already_set();
    py::object stream = t.stream(sock);
    py::setattr(stream, "_slice", py::int_(tls ? kTlsSlice : 0));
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

// Sends all of `buffer` through views of it. Each send on a plain socket takes what the
// socket has room for (waiting at most `timeout` for room), releasing the GIL while it
// waits; the rest is a new view, not a copy.
void write(py::handle self, py::handle buffer, py::handle timeout) {
    if (!args::truthy(buffer)) return;
    StreamTypes& t = types();
    try {
        py::object sock = self.attr("_sock");
        const Py_ssize_t slice = args::to_long_long(self.attr("_slice"));
        py::object view = steal_or_throw(PyMemoryView_FromObject(buffer.ptr()));
        const Py_buffer* b = PyMemoryView_GET_BUFFER(view.ptr());
        if (b->ndim != 1 || b->itemsize != 1) view = view.attr("cast")("B");
        const Py_ssize_t total = PyMemoryView_GET_BUFFER(view.ptr())->len;
        py::object send = sock.attr("send");
        sock.attr("settimeout")(timeout);
        for (Py_ssize_t sent = 0; sent < total;) {
            const Py_ssize_t end = slice > 0 ? std::min(total, sent + slice) : total;
            py::object rest = sent == 0 && end == total ? view : steal_or_throw(PySequence_GetSlice(view.ptr(), sent, end));
            const Py_ssize_t n = PyLong_AsSsize_t(send(rest).ptr());
            if (n < 0 && PyErr_Occurred()) throw py::error_already_set();
            sent += std::max<Py_ssize_t>(n, 0);
        }
    } catch (py::error_already_set& e) {
        if (e.matches(t.socket_timeout)) raise_as(t.write_timeout, e);
        if (e.matches(PyExc_OSError)) raise_as(t.write_error, e);
        throw;
    }
}

// A subclass of the HTTP client's own stream that replaces only the write. Reads, the pool's
// keep-alive probes (get_extra_info, asked of every idle connection each time the pool hands
// out one, with the pool's lock held) and the close stay the client's own methods, reached
// as directly as on its own stream: nothing of ours sits in their way.
void define_stream(StreamTypes& t) {
    py::object cls = pyclass::new_class("_SocketStream", py::make_tuple(t.sync_stream),
                                        "A connection's network stream whose write hands the whole buffer to the socket.");
    sig::method(cls, "write", {sig::arg("buffer"), sig::arg("timeout", "None")},
                "Sends all of `buffer` through views of it, never copying its unsent rest.",
                [](py::object self, const sig::Bound& a) {
                    write(self, a[0], a[1]);
                    return py::none();
                });
    sig::method(cls, "start_tls", {sig::arg("ssl_context"), sig::arg("server_hostname", "None"), sig::arg("timeout", "None")},
                "The TLS stream over this connection, with the same writes.", [](py::object self, const sig::Bound& a) {
                    return wrap(types().sync_stream.attr("start_tls")(self, a[0], a[1], a[2]));
                });
    t.stream = cls;
}

void define_backend(StreamTypes& t) {
    py::object cls = pyclass::new_class("_SocketBackend", py::make_tuple(t.sync_backend),
                                        "The HTTP client's connections, each with a _SocketStream.");
    sig::method(cls, "connect_tcp", {sig::star_args("args"), sig::star_kwargs("kwargs")}, "Connects as the HTTP client does.",
                [](py::object self, const sig::Bound& a) {
                    py::object connect = types().sync_backend.attr("connect_tcp");
                    return wrap(connect(self, *py::reinterpret_borrow<py::args>(a[0]), **py::reinterpret_borrow<py::kwargs>(a[1])));
                });
    sig::method(cls, "connect_unix_socket", {sig::star_args("args"), sig::star_kwargs("kwargs")},
                "Connects as the HTTP client does.", [](py::object self, const sig::Bound& a) {
                    py::object connect = types().sync_backend.attr("connect_unix_socket");
                    return wrap(connect(self, *py::reinterpret_borrow<py::args>(a[0]), **py::reinterpret_borrow<py::kwargs>(a[1])));
                });
    t.backend = cls();
}

StreamTypes& types() {
    StreamTypes& t = ns::state<StreamTypes>();
    if (!t.backend) {
        StreamTypes made;
        py::object httpcore = ns::import("httpcore");
        made.sync_backend = httpcore.attr("SyncBackend");
        made.sync_stream = ns::import("httpcore._backends.sync").attr("SyncStream");
        made.ssl_socket = ns::import("ssl").attr("SSLSocket");
        made.socket_timeout = ns::import("socket").attr("timeout");
        made.write_error = httpcore.attr("WriteError");
        made.write_timeout = httpcore.attr("WriteTimeout");
        define_stream(made);
        define_backend(made);
        // The imports may have let another thread make them first: the first made are kept,
        // for sends_whole_buffers() tells the backend by identity.
        if (!t.backend) t = std::move(made);
    }
    return t;
}

// The connection pools of the client's transports: its own and those of its mounts (the
// proxies from the environment). A transport without one gives None.
py::list connection_pools(py::handle client) {
    py::list pools;
    pools.append(attr::or_none(attr::or_none(client, "_transport"), "_pool"));
    py::object mounts = attr::or_none(client, "_mounts");
    if (PyDict_Check(mounts.ptr()))
        for (auto item : py::reinterpret_borrow<py::dict>(mounts))
            if (!item.second.is_none()) pools.append(attr::or_none(item.second, "_pool"));
    return pools;
}

}  // namespace

void send_whole_buffers(py::handle client) {
    // Best effort: an HTTP client laid out otherwise keeps its own streams.
    errors::best_effort([&] {
        StreamTypes& t = types();
        for (py::handle pool : connection_pools(client)) {
            py::object backend = attr::or_none(pool, "_network_backend");
            if (py::type::handle_of(backend).is(t.sync_backend)) py::setattr(pool, "_network_backend", t.backend);
        }
    });
}

bool sends_whole_buffers(py::handle client) {
    StreamTypes& t = ns::state<StreamTypes>();
    if (!t.backend) return false;  // no pool was given it yet
    bool all = false;
    errors::best_effort([&] {
        for (py::handle pool : connection_pools(client))
            if (!attr::or_none(pool, "_network_backend").is(t.backend)) return;
        all = true;
    });
    return all;
}

}  // namespace brivel::net
