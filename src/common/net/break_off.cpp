#include "common/net/break_off.hpp"

#include <algorithm>

#include "common/attr.hpp"
#include "common/net/client.hpp"
#include "common/net/stream.hpp"
#include "common/ns.hpp"

namespace brivel::net {

namespace {

// The key of request_tag().
constexpr const char* kThreadTag = "brivel_thread";

// The network stream of an httpcore connection once it is connected: held by the protocol
// connection it wraps, one level down for a direct connection, two or three through a proxy
// (a forwarding or tunnelling connection wraps the connection to the proxy, or the tunnel's
// own protocol connection once it is up).
py::object network_stream(py::handle conn) {
    py::object at = py::reinterpret_borrow<py::object>(conn);
    for (int depth = 0; depth < 4 && !at.is_none(); ++depth, at = attr::or_none(at, "_connection")) {
        py::object stream = attr::or_none(at, "_network_stream");
        if (!stream.is_none()) return stream;
    }
    return py::none();
}

// Shuts down the socket of a network stream.
void shut_down_stream(py::handle stream, py::handle how) {
    if (stream.is_none()) return;
    py::object sock = stream.attr("get_extra_info")("socket");
    if (sock.is_none()) return;
    try {
        sock.attr("shutdown")(how);
    } catch (py::error_already_set&) {
        // Already closed, or never connected.
    }
}

// Shuts down the socket of an httpcore connection.
void shut_down(py::handle conn, py::handle how) {
    if (!conn.is_none()) shut_down_stream(network_stream(conn), how);
}

// Runs `fn`, letting no error out (KeyboardInterrupt included, for the second Ctrl-C).
template <class F>
void quietly(F&& fn) noexcept {
    py::error_scope keep;  // the error being raised, if any, stays as it was
    try {
        fn();
    } catch (py::error_already_set&) {
    } catch (...) {
    }
}

}  // namespace

py::list connection_pools(py::handle client) {
    py::list pools;
    if (client.is_none()) return pools;
    py::object own = attr::or_none(attr::or_none(client, "_transport"), "_pool");
    if (!own.is_none()) pools.append(own);
    py::object mounts = attr::or_none(client, "_mounts");
    if (PyDict_Check(mounts.ptr()))
        for (auto item : py::reinterpret_borrow<py::dict>(mounts)) {
            if (item.second.is_none()) continue;  // a pattern mounted to go without a proxy
            py::object pool = attr::or_none(item.second, "_pool");
            if (!pool.is_none()) pools.append(pool);
        }
    return pools;
}

void break_off(py::handle client) noexcept {
    quietly([&] {
        if (inherited(client)) return;  // the parent's connections: never a child's to shut down
        py::object how = ns::import("socket").attr("SHUT_RDWR");
        for (py::handle pool : connection_pools(client)) {
            py::object connections = attr::or_none(pool, "connections");
            if (connections.is_none()) continue;
            // A copy: a shutdown lets other threads run, which change the pool's list.
            for (py::handle conn : new_list(connections)) shut_down(conn, how);
            // A connection still connecting or in its TLS handshake is in that list with no
            // stream yet.
            for (const auto& opening : opening_streams(pool)) shut_down_stream(opening.second, how);
        }
    });
}

void break_off(py::handle client, const std::vector<unsigned long>& threads) noexcept {
    if (threads.empty()) return;
    quietly([&] {
        if (inherited(client)) return;
        py::object how = ns::import("socket").attr("SHUT_RDWR");
        for (py::handle pool : connection_pools(client)) {
            for (const auto& [opener, stream] : opening_streams(pool))
                if (std::find(threads.begin(), threads.end(), opener) != threads.end()) shut_down_stream(stream, how);
            py::object requests = attr::or_none(pool, "_requests");
            if (requests.is_none()) continue;
            // A copy: a shutdown lets other threads run, which change the pool's list.
            for (py::handle req : new_list(requests)) {
                py::object extensions = attr::or_none(attr::or_none(req, "request"), "extensions");
                if (!PyDict_Check(extensions.ptr())) continue;
                PyObject* tag = PyDict_GetItemString(extensions.ptr(), kThreadTag);
                if (!tag || !PyLong_Check(tag)) continue;
                const unsigned long sender = PyLong_AsUnsignedLong(tag);
                if (PyErr_Occurred()) throw py::error_already_set();
                if (std::find(threads.begin(), threads.end(), sender) != threads.end())
                    shut_down(attr::or_none(req, "connection"), how);
            }
        }
    });
}

py::dict request_tag() {
    py::dict extensions;
    extensions[kThreadTag] = py::int_(PyThread_get_thread_ident());
    return extensions;
}

py::object reply_status(py::handle exc) {
    py::object resp = attr::or_none(exc, "response");
    return resp.is_none() ? py::none() : attr::or_none(resp, "status_code");
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool transient(py::handle exc, py::handle httpx) {
    py::object code = reply_status(exc);
    if (!code.is_none())
        return code.equal(py::int_(408)) || code.equal(py::int_(429)) || (py::int_(500) <= code && code < py::int_(600));
    return is_instance(exc, httpx.attr("TransportError")) || is_instance(exc, httpx.attr("TimeoutException"));
}

}  // namespace brivel::net
