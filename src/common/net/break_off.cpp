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

}  // namespace brivel::net
