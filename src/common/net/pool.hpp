// The hand-out of connections in the transfer pools that the modules build. The HTTP client's
// connection pool reassigns its connections, with its lock held, each time a request comes or
// a response is closed, and in doing so counts all its connections once for every idle one:
// time quadratic in the number of connections, paid twice per request. With dozens of upload
// workers on dozens of kept-alive connections, that scan is most of a small file's cost, and
// while one thread makes it every other one queues for the lock. The pool given here makes
// the same decisions in the same order, looking at each connection once. Every pool the
// modules build also takes that lock without a step of Python code after its acquire
// (lock_natively).
#pragma once

#include <string>

#include "common/py.hpp"

namespace brivel::net {

// Gives each connection pool of the httpx.Client `client` (net::connection_pools: its own
// transport's and those of the proxies it took from the environment) that hand-out, when it
// is one of the HTTP client's own pool classes whose hand-out is the one reproduced here; any
// other pool (one the caller replaced, one that hands out its own way) is left as it is.
void assign_in_one_pass(py::handle client);

// Gives each connection pool of `client` (net::connection_pools) the threading.Lock that its
// lock wraps, in place of the wrapper. The HTTP client's pool lock is a Python object whose
// __enter__ runs Python code after the acquire returns, where the main thread runs the
// signal handlers: a Ctrl-C (or a handler's exception) landing there leaves the lock held
// for good, and every later request or response close of the pool, on any thread, waits for
// it. `with` on the lock itself has no such point. The same lock underneath: a thread
// inside the wrapper holds it too. A pool whose lock is of another kind is left as it is.
void lock_natively(py::handle client);

// What keeps that hand-out from taking hold with the HTTP client installed, or "" when
// nothing does: a pool of another layout, or a hand-out whose logic is not the one reproduced
// (told by a fingerprint of its code, names and constants; httpcore 1.0.3 to 1.0.9 give the
// same). Found out once per module, at first use.
std::string hand_out_off();

}  // namespace brivel::net
