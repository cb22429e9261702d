#include "common/net/pool.hpp"

#include "common/args.hpp"
#include "common/attr.hpp"
#include "common/errors.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"

namespace brivel::net {
namespace {

// The pool class of one module, made on first use; None where the HTTP client's pool is not
// of the layout reproduced below.
struct PoolTypes {
    bool made = false;
    py::object plain;  // the HTTP client's ConnectionPool
    py::object ours;   // its subclass _TransferPool
};

bool call_true(py::handle obj, const char* method) { return args::truthy(obj.attr(method)()); }

bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The pool's _assign_requests_to_connections, step for step, with each connection looked at
// once where the HTTP client's counts them all for every idle one, and the search for an
// available or idle connection ended at the first found (those checks change nothing).
py::object assign(py::handle pool) {
    py::list closing;
    py::object conns = pool.attr("_connections");
    py::object remove = conns.attr("remove"), append = conns.attr("append");
    py::object keep_alive = pool.attr("_max_keepalive_connections");
    // Closed, expired, and surplus idle connections go first.
    for (py::handle c : new_list(conns)) {
        if (call_true(c, "is_closed")) {
            remove(c);
        } else if (call_true(c, "has_expired")) {
            remove(c);
            closing.append(c);
        } else if (call_true(c, "is_idle") && compare(py::int_(py::len(conns)), keep_alive, Py_GT)) {
            remove(c);
            closing.append(c);
        }
    }
    py::list queued;
    for (py::handle r : new_list(pool.attr("_requests")))
        if (call_true(r, "is_queued")) queued.append(r);
    py::object limit = pool.attr("_max_connections");
    for (py::handle request : queued) {
        py::object origin = request.attr("request").attr("url").attr("origin");
        py::object found;
        for (py::handle c : conns)
            if (args::truthy(c.attr("can_handle_request")(origin)) && call_true(c, "is_available")) {
                found = py::reinterpret_borrow<py::object>(c);
                break;
            }
        if (!found) {
            py::object idle;
            if (!compare(py::int_(py::len(conns)), limit, Py_LT)) {
                for (py::handle c : conns)
                    if (call_true(c, "is_idle")) {
                        idle = py::reinterpret_borrow<py::object>(c);
                        break;
                    }
                if (!idle) continue;  // the request waits for a connection to come free
                remove(idle);
                closing.append(idle);
            }
            found = pool.attr("create_connection")(origin);
            append(found);
        }
        request.attr("assign_to_connection")(found);
    }
    return closing;
}

PoolTypes& pool_types() {
    PoolTypes& t = ns::state<PoolTypes>();
    if (t.made) return t;
    PoolTypes made;
    made.made = true;
    py::object module = ns::import("httpcore._sync.connection_pool");
    py::object plain = attr::or_none(module, "ConnectionPool");
    // The layout reproduced: requests queued as PoolRequest, reassigned by this method.
    if (!plain.is_none() && attr::has(module, "PoolRequest") && attr::has(plain, "_assign_requests_to_connections")) {
        made.plain = plain;
        made.ours = pyclass::new_class("_TransferPool", py::make_tuple(plain),
                                       "The HTTP client's connection pool, handing out connections in one pass over them.");
        sig::method(made.ours, "_assign_requests_to_connections", {}, "Assigns the queued requests to connections.",
                    [](py::object self, const sig::Bound&) { return assign(self); });
    }
    // The import may have let another thread make them first: the first made are kept.
    if (!t.made) t = std::move(made);
    return t;
}

}  // namespace

void assign_in_one_pass(py::handle client) {
    // Best effort: a pool laid out otherwise keeps its own hand-out.
    errors::best_effort([&] {
        PoolTypes& t = pool_types();
        if (!t.ours) return;
        py::object pool = attr::or_none(attr::or_none(client, "_transport"), "_pool");
        if (py::type::handle_of(pool).is(t.plain)) py::setattr(pool, "__class__", t.ours);
    });
}

}  // namespace brivel::net
