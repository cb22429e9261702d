#include "common/net/pool_layout.hpp"

#include "common/attr.hpp"

namespace brivel::net {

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

}  // namespace brivel::net
