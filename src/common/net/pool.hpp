// The hand-out of connections in the transfer pools that the modules build. The HTTP client's
// connection pool reassigns its connections, with its lock held, each time a request comes or
// a response is closed, and in doing so counts all its connections once for every idle one:
// time quadratic in the number of connections, paid twice per request. With dozens of upload
// workers on dozens of kept-alive connections, that scan is most of a small file's cost, and
// while one thread makes it every other one queues for the lock. The pool given here makes
// the same decisions in the same order, looking at each connection once.
#pragma once

#include "common/py.hpp"

namespace brivel::net {

// Gives the connection pool of the httpx.Client `client`'s own transport that hand-out, when
// it is the HTTP client's plain pool of the layout reproduced here; any other pool (a
// proxy's, one of another version's layout, one the caller replaced) is left as it is.
void assign_in_one_pass(py::handle client);

}  // namespace brivel::net
