// Where the HTTP client (httpx over httpcore) keeps a client's connections and their network
// streams: the one place that reads that layout, for the break-off and the transfer pools'
// stream and hand-out.
#pragma once

#include "common/py.hpp"

namespace brivel::net {

// The connection pools of the httpx.Client `client`: its own transport's and those of its
// mounts (the proxies it took from the environment). A None client, or a transport without
// one, gives none. The one list that the break-off and the streams of the module's pools go by.
py::list connection_pools(py::handle client);

// The network stream of an httpcore connection once it is connected, or None.
py::object network_stream(py::handle conn);

}  // namespace brivel::net
