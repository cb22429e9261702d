// Socket writes of the transfer pools that the modules build. The HTTP client's own network
// stream sends a request body with a loop that re-slices the unsent rest of the buffer after
// every partial send: a copy of what is left, with the GIL held, each time the socket takes
// less than all of it. So a body of one large bytes object costs quadratic copying, and a
// body cut into pieces costs a fresh copy of every piece. The stream given here writes the
// buffer the HTTP client hands it through a view of it: each send takes what the socket
// accepts (the GIL released while it waits), and nothing is copied again. Everything else
// (what reads do, TLS, time-outs, the connections' life) stays the HTTP client's own.
//
// Every kind of connection gets that stream where it is made: a plain socket, TLS, and TLS
// inside the TLS of an https:// proxy (whose records are sealed in memory a slice at a
// time); a stream of a kind not known here gets its own writes a slice at a time. So no
// more than kWriteSlice of a buffer waits under one deadline, whatever the pool sends. A
// write on the main thread waits in turns that let the signal handlers run: a Ctrl-C ends
// it at once, and whatever a handler raises (a caller's deadline as a TimeoutError, say)
// reaches the caller unchanged, never taken for a turn's end or mapped to a transport error:
// in a write, a connect, a handshake or the wait for the reply alike.
//
// A connection being opened (its TCP connect, its TLS handshake) is named in its pool's list
// of those (opening_streams) until it is made or fails, so that a break-off reaches it
// before the pool's connection list does.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/py.hpp"

namespace brivel::net {

// Gives every connection that the httpx.Client `client` opens from now on, through each of
// its pools (net::connection_pools: its own transport and the proxy transports it took from
// the environment), the stream above. Meant for a pool the module has just built: a
// transport whose connections are made another way is left as it is. Each write keeps the
// pool's write time-out: on a plain socket every send waits at most that long for room, and
// over TLS, where a send writes all it is given, the buffer goes out in slices of
// kWriteSlice, each within the time-out. A break-off (shutdown of the socket) ends a write
// at once, and a TLS handshake too (opening_streams).
void send_whole_buffers(py::handle client);

// What keeps that stream from taking hold with the HTTP client installed (a class or name it
// builds on that is missing), or "" when nothing does; where something is, send_whole_buffers()
// leaves every pool as it is. The client factory (net/client.hpp) asks once per module.
std::string stream_off();

// True when every connection of `client` gets that stream, so that a request body may come
// as one large bytes object; false for a pool built elsewhere, or one whose transport the
// caller replaced, which are used as they are.
bool sends_whole_buffers(py::handle client);

// The streams of `pool`'s connections that are being opened (a connect or a TLS handshake
// under way), each with the ident of the thread opening it: the pool's list of connections
// reaches a connection's stream only once the connection is made. Empty for a pool whose
// connections are not made by send_whole_buffers()'s backend. An entry lasts while its
// connect or handshake runs, whichever way that ends. A child of fork() finds its parent's
// entries in a pool it inherited, which it never breaks off (net::break_off).
std::vector<std::pair<unsigned long, py::object>> opening_streams(py::handle pool);

inline constexpr Py_ssize_t kWriteSlice = Py_ssize_t{1} << 20;

}  // namespace brivel::net
