#include "common/net/client.hpp"

#include <unistd.h>

#include <string>

#include "common/attr.hpp"
#include "common/errors.hpp"
#include "common/net/pool.hpp"
#include "common/net/pool_layout.hpp"
#include "common/net/stream.hpp"
#include "common/ns.hpp"

namespace brivel::net {
namespace {

// The attribute that names the process a client was built in.
constexpr const char* kPidTag = "_brivel_pid";

// What of a transfer pool's fitting takes hold with the HTTP client installed: looked at once
// per module, at its first transfer pool.
struct Fitting {
    std::string stream_off, hand_out_off;  // what is off, or ""
    bool told = false;                     // the warnings are logged
    bool no_pools_told = false;            // a transfer pool without connection pools is told
};

Fitting look_at_layout() { return Fitting{stream_off(), hand_out_off()}; }

void warn(const char* text, const std::string& off) {
    errors::best_effort([&] { ns::get("logger").attr("warning")(text, off); });
}

Fitting& fitting() {
    Fitting& f = ns::made_once<Fitting>(look_at_layout);
    if (!f.told) {
        f.told = true;  // before the logger runs: once, whatever another thread does meanwhile
        if (!f.stream_off.empty())
            warn("HTTP clients keep the HTTP client's own network streams (writes of a whole body at "
                 "once; a Ctrl-C waits for a stalled write's time-out; a signal handler's OSError "
                 "becomes a transport error): %s",
                 f.stream_off);
        if (!f.hand_out_off.empty())
            warn("Transfer pools keep the HTTP client's own hand-out of connections (it counts them all "
                 "again for each idle one): %s",
                 f.hand_out_off);
    }
    return f;
}

}  // namespace

namespace detail {

py::object fitted(py::handle httpx, py::object client, Role role) {
    Fitting& f = fitting();
    // A body goes out without copies of its rest, and a signal handler's exception in a
    // connect, a handshake, a write or the wait for a reply reaches the caller unchanged: never
    // a transport error, which the API transport's connect retries would take for their own.
    if (f.stream_off.empty()) send_whole_buffers(client);
    if (role == Role::transfer) {
        if (f.hand_out_off.empty()) assign_in_one_pass(client);  // dozens of workers share its connections
        // A client that keeps its connections elsewhere than these pieces look (another
        // version's layout) gets neither.
        if (!f.no_pools_told && connection_pools(client).empty()) {
            f.no_pools_told = true;
            py::object httpx_version = attr::or_none(httpx, "__version__");
            warn("Transfer pools keep the HTTP client's own network streams and hand-out of connections: %s",
                 "httpx " + std::string(py::str(httpx_version)) + "'s Client has no connection pool at _transport._pool");
        }
    }
    lock_natively(client);  // the main thread's requests run where a Ctrl-C lands
    py::setattr(client, kPidTag, py::int_(::getpid()));
    return client;
}

py::object request_once(py::handle httpx, const char* method, py::handle url, py::dict kwargs) {
    py::object c;
    if (kwargs.contains("timeout")) {
        c = client(httpx, Role::api, py::arg("timeout") = kwargs["timeout"]);
        PyDict_DelItemString(kwargs.ptr(), "timeout");
    } else {
        c = client(httpx, Role::api);
    }
    return send_and_close(c, [&] { return c.attr(method)(url, **kwargs); });
}

}  // namespace detail

bool inherited(py::handle client) {
    if (client.is_none()) return false;
    py::object pid = attr::find(client, kPidTag);
    return pid && !pid.equal(py::int_(::getpid()));
}

}  // namespace brivel::net
