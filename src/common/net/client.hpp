// The one place where the modules build their HTTP clients (httpx.Client) and send their
// one-shot requests (httpx.post, put, get, delete), so that no client goes without what every
// client needs:
// - `verify`: the TLS context of the trust setting (net::tls_context()), for the client's own
//   transport and those of the proxies it takes from the environment;
// - for a transfer pool, on each of its pools (net::connection_pools), the bounded stream
//   (net/stream.hpp) and the one-pass hand-out of connections (net/pool.hpp), where they take
//   hold with the HTTP client installed. Where one cannot, the pools keep the HTTP client's
//   own, as before, and the module's logger says so once, at the first transfer pool (a
//   WARNING naming what is off);
// - the tag of the process that built it (inherited()).
// The settings are the caller's own (time-outs, limits, redirects, a transport's retries).
// The module `httpx` is the one the caller passes, as it binds it now.
#pragma once

#include <utility>

#include "common/net/tls.hpp"
#include "common/py.hpp"

namespace brivel::net {

// What a client is for.
enum class Role {
    api,       // requests to the service's API, a few at a time: the HTTP client's own pool
    transfer,  // bodies to and from the store, on many connections at once
};

namespace detail {
// Fits the client just built from `httpx` for `role` and tags it with this process; returns it.
py::object fitted(py::handle httpx, py::object client, Role role);
}  // namespace detail

// httpx.Client(*settings, verify=<context>), fitted for `role`.
template <class... Settings>
py::object client(py::handle httpx, Role role, Settings&&... settings) {
    py::object tls = tls_context();
    return detail::fitted(httpx, httpx.attr("Client")(std::forward<Settings>(settings)..., py::arg("verify") = tls), role);
}

// The same on a transport of its own, httpx.HTTPTransport(**transport, verify=<context>),
// passed as the client's `transport`; the client's own `verify`, the same context, goes to
// the transports of the proxies named in the environment.
template <class... Settings>
py::object client_on_transport(py::handle httpx, Role role, py::dict transport, Settings&&... settings) {
    py::object tls = tls_context();
    py::object own = httpx.attr("HTTPTransport")(**transport, py::arg("verify") = tls);
    return detail::fitted(
        httpx, httpx.attr("Client")(std::forward<Settings>(settings)..., py::arg("transport") = own, py::arg("verify") = tls),
        role);
}

// httpx.<method>(*args, verify=<context>): a one-shot request ("post", "put", "get",
// "delete"), which the HTTP client sends on a client of its own.
template <class... Args>
py::object request(py::handle httpx, const char* method, Args&&... args) {
    py::object tls = tls_context();
    return httpx.attr(method)(std::forward<Args>(args)..., py::arg("verify") = tls);
}

// Whether `client` was built here by another process: a child of fork() shares its sockets
// with the parent, and may find its locks held by threads it does not have. A client built
// elsewhere (one the caller put in place) has no tag, and is used as given. Told by the
// process id it was built in: a caller carries clients into a child inside objects of its own,
// which no fork hook can reach (the modules keep no list of them), and the test costs one
// attribute read where a client is used.
bool inherited(py::handle client);

}  // namespace brivel::net
