// Breaking off the HTTP requests in flight on a client's connections, for a call that was
// interrupted while its workers wait on a server: a request blocked on a silent server would
// otherwise hold the call (and the interpreter's exit) until its time-out.
#pragma once

#include <vector>

#include "common/py.hpp"

namespace brivel::net {

// The connection pools of the httpx.Client `client`: its own transport's and those of its
// mounts (the proxies it took from the environment). A None client, or a transport without
// one, gives none. The one list that the break-off and the streams of the module's pools go by.
py::list connection_pools(py::handle client);

// Shuts down the socket of every connection of every pool of `client` (connection_pools): a
// thread blocked reading or writing on one wakes at once with a transport error. Closing the
// socket would not wake it. Best effort: a client whose transport keeps its connections
// elsewhere is left alone, and so is one built by the parent of this process (net::inherited):
// a shutdown would end the parent's connections too. No error of this step (KeyboardInterrupt
// included, for the second Ctrl-C) escapes.
void break_off(py::handle client) noexcept;

// The same for the requests of `client` alone that threads among `threads` (thread idents)
// sent with request_tag() as their extensions: a pool given up while other transfers of the
// call go on breaks off only what its own tasks sent.
void break_off(py::handle client, const std::vector<unsigned long>& threads) noexcept;

// The extensions of a request that break_off(client, threads) can tell by the thread that
// sends it (the calling one); the HTTP client passes unknown extensions on unread.
py::dict request_tag();

// The status code of the reply an HTTP error carries (exc.response.status_code), or None.
py::object reply_status(py::handle exc);

// isinstance(obj, cls); an error it raises is thrown.
bool is_instance(py::handle obj, py::handle cls);

// A failure worth retrying: a reply of status 408, 429 or 5xx, or, with no reply, one of the
// HTTP client's (module `httpx`) transport errors or time-outs.
bool transient(py::handle exc, py::handle httpx);

}  // namespace brivel::net
