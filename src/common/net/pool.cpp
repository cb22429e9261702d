#include "common/net/pool.hpp"

#include <climits>

#include "common/attr.hpp"
#include "common/errors.hpp"
#include "common/native_function.hpp"
#include "common/net/pool_layout.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"

namespace brivel::net {
namespace {

using namespace pybind11::literals;

// The fingerprints (fingerprint()) of the HTTP client's hand-out that assign() reproduces:
// one method, the same from httpcore 1.0.3 through 1.0.9, as this interpreter compiles it
// with its docstrings (python, python -O) and without them (python -OO).
constexpr const char* kReproduced[] = {
    "fbb5ddf15e5bb3d2f02b8b22ced332084f4f7e1b4495c219f339f02dec4eb490",
    "e4407cce88dcc2286b86f1bbf1b2b29e59f9018ebccface5e47e3f678fa26606",
};

// The names of every look-up and call of a hand-out, interned once: a hand-out runs with the
// pool's lock held, twice per request, and looks at every connection.
struct Names {
    py::str connections = intern("_connections"), requests = intern("_requests");
    py::str max_keepalive = intern("_max_keepalive_connections"), max_connections = intern("_max_connections");
    py::str is_closed = intern("is_closed"), has_expired = intern("has_expired"), is_idle = intern("is_idle");
    py::str is_available = intern("is_available"), can_handle_request = intern("can_handle_request");
    py::str is_queued = intern("is_queued"), request = intern("request"), url = intern("url"), origin = intern("origin");
    py::str create_connection = intern("create_connection"), assign_to_connection = intern("assign_to_connection");
    py::str remove = intern("remove"), append = intern("append");
    py::str method = intern("_assign_requests_to_connections");
};

// The pool classes of one module, made on first use.
struct PoolTypes {
    py::object plain;          // the HTTP client's ConnectionPool
    py::object method;         // its _assign_requests_to_connections, the one reproduced
    py::dict ours;             // {a pool class whose hand-out is `method`: its subclass with ours}
    std::string off;           // what keeps the hand-out from taking hold; empty when it does
    py::object thread_lock;    // the HTTP client's ThreadLock, the pool lock's class (or None)
    py::object lock;           // the interpreter's threading.Lock class, which it wraps
    Names names;
};

PoolTypes& pool_types();

// A new reference as a C++ object, or the error raised.
py::object own(PyObject* result) { return steal_or_throw(result); }

bool truthy(const py::object& r) {
    if (r.ptr() == Py_True) return true;
    if (r.ptr() == Py_False) return false;
    const int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// obj.name(*args) as a method call in Python code makes it: the instance's own attribute if it
// has one, else the class's function called with obj first, without a bound method object.
template <class... Args>
py::object call_method(PyObject* obj, PyObject* name, Args... args) {
    PyObject* method = nullptr;
    const int unbound = _PyObject_GetMethod(obj, name, &method);
    if (!method) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(method);
    PyObject* argv[] = {obj, args...};
    if (unbound) return own(PyObject_Vectorcall(method, argv, sizeof...(Args) + 1, nullptr));
    return own(PyObject_Vectorcall(method, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool call_true(PyObject* obj, PyObject* name) { return truthy(call_method(obj, name)); }

// A pool's limit beside the number of its connections, compared as the interpreter compares
// them: a plain int directly, anything else through its own comparison.
class Limit {
  public:
    explicit Limit(py::object value) : value_(std::move(value)) {
        if (PyLong_CheckExact(value_.ptr())) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(value_.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            exact_ = true;
            n_ = overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
        }
    }
    // len < limit (op Py_LT) or len > limit (Py_GT).
    bool compared(Py_ssize_t len, int op) const {
        if (exact_) return op == Py_LT ? len < n_ : len > n_;
        py::object n = own(PyLong_FromSsize_t(len));
        const int r = PyObject_RichCompareBool(n.ptr(), value_.ptr(), op);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }

  private:
    py::object value_;
    bool exact_ = false;
    long long n_ = 0;
};

Py_ssize_t size_of(PyObject* seq) {
    const Py_ssize_t n = PyObject_Size(seq);
    if (n < 0) throw py::error_already_set();
    return n;
}

void call_with(PyObject* obj, PyObject* name, PyObject* arg) { call_method(obj, name, arg); }

void append_to(PyObject* list, PyObject* item, const Names& n) {
    if (PyList_CheckExact(list)) {
        if (PyList_Append(list, item) < 0) throw py::error_already_set();
    } else {
        call_with(list, n.append.ptr(), item);
    }
}

// The first connection of `conns` for which `pick` holds, as a new reference, or null.
template <class Pick>
py::object first_of(PyObject* conns, Pick pick) {
    py::object it = own(PyObject_GetIter(conns));
    while (PyObject* c = PyIter_Next(it.ptr())) {
        py::object conn = py::reinterpret_steal<py::object>(c);
        if (pick(c)) return conn;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
}

// The pool's _assign_requests_to_connections, step for step, with each connection looked at
// once where the HTTP client's counts them all for every idle one, and the search for an
// available or idle connection ended at the first found (those checks change nothing), and
// a connection asked whether it is idle only where the answer counts: while the pool holds
// more than it keeps alive. A call into Python code costs more from here than from other
// Python code, so the calls are made as the interpreter makes a method call (no bound method,
// names interned once), and none is made that decides nothing.
py::object assign(PyObject* pool, const Names& n) {
    py::list closing;
    py::object conns_obj = own(PyObject_GetAttr(pool, n.connections.ptr()));
    PyObject* conns = conns_obj.ptr();
    const Limit keep_alive(own(PyObject_GetAttr(pool, n.max_keepalive.ptr())));
    // Closed, expired, and surplus idle connections go first.
    {
        py::list snapshot = new_list(conns);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
            PyObject* c = PyList_GET_ITEM(snapshot.ptr(), i);
            if (call_true(c, n.is_closed.ptr())) {
                call_with(conns, n.remove.ptr(), c);
            } else if (call_true(c, n.has_expired.ptr())) {
                call_with(conns, n.remove.ptr(), c);
                closing.append(c);
            } else if (keep_alive.compared(size_of(conns), Py_GT) && call_true(c, n.is_idle.ptr())) {
                call_with(conns, n.remove.ptr(), c);
                closing.append(c);
            }
        }
    }
    py::list queued;
    {
        py::object requests = own(PyObject_GetAttr(pool, n.requests.ptr()));
        py::list snapshot = new_list(requests);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
            PyObject* r = PyList_GET_ITEM(snapshot.ptr(), i);
            if (call_true(r, n.is_queued.ptr())) queued.append(r);
        }
    }
    if (PyList_GET_SIZE(queued.ptr()) == 0) return closing;
    const Limit limit(own(PyObject_GetAttr(pool, n.max_connections.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(queued.ptr()); ++i) {
        PyObject* request = PyList_GET_ITEM(queued.ptr(), i);
        py::object sent = own(PyObject_GetAttr(request, n.request.ptr()));
        py::object url = own(PyObject_GetAttr(sent.ptr(), n.url.ptr()));
        py::object origin = own(PyObject_GetAttr(url.ptr(), n.origin.ptr()));
        py::object found = first_of(conns, [&](PyObject* c) {
            return truthy(call_method(c, n.can_handle_request.ptr(), origin.ptr())) &&
                   call_true(c, n.is_available.ptr());
        });
        if (!found) {
            if (!limit.compared(size_of(conns), Py_LT)) {
                py::object idle = first_of(conns, [&](PyObject* c) { return call_true(c, n.is_idle.ptr()); });
                if (!idle) continue;  // the request waits for a connection to come free
                call_with(conns, n.remove.ptr(), idle.ptr());
                closing.append(idle);
            }
            found = call_method(pool, n.create_connection.ptr(), origin.ptr());
            append_to(conns, found.ptr(), n);
        }
        call_with(request, n.assign_to_connection.ptr(), found.ptr());
    }
    return closing;
}

// The method's body: called by the pool as self._assign_requests_to_connections().
PyObject* assign_method(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        PyErr_SetString(PyExc_TypeError, "_assign_requests_to_connections() takes no arguments");
        return nullptr;
    }
    return native_call([&] {
        PoolTypes* t = ns::made_if_any<PoolTypes>();
        return assign(args[0], t ? t->names : pool_types().names);
    });
}

// What a function is made of (its code, the names it looks up, its constants), the slot of
// its docstring left out (empty under -OO), as a tuple that a change of its logic changes.
py::object code_key(py::handle code, bool function) {
    py::object builtins = ns::import("builtins");
    py::list consts;
    for (py::handle c : code.attr("co_consts")) {
        if (function && PyList_GET_SIZE(consts.ptr()) == 0 && (c.is_none() || PyUnicode_Check(c.ptr())))
            consts.append(py::none());
        else if (PyCode_Check(c.ptr()))
            consts.append(code_key(c, false));
        else if (PyFrozenSet_Check(c.ptr()))  // iterated in an order that varies between runs
            consts.append(py::make_tuple("frozenset", builtins.attr("sorted")(c, "key"_a = builtins.attr("repr"))));
        else
            consts.append(c);
    }
    return py::make_tuple(code.attr("co_code"), code.attr("co_names"), py::tuple(consts));
}

// The SHA-256 of code_key() as text: local names, line numbers and the file left out.
std::string fingerprint(py::handle function) {
    py::object text = py::repr(code_key(function.attr("__code__"), true)).attr("encode")("utf-8");
    return py::str(ns::import("hashlib").attr("sha256")(text).attr("hexdigest")());
}

std::string version_of(py::handle module) {
    py::object v = attr::or_none(module, "__version__");
    return v.is_none() ? std::string("(unknown version)") : std::string(py::str(v));
}

void look_at_layout(PoolTypes& made) {
    py::object httpcore = ns::import("httpcore");
    py::object module = ns::import("httpcore._sync.connection_pool");
    py::object plain = attr::or_none(module, "ConnectionPool");
    const std::string where = "httpcore " + version_of(httpcore);
    py::object method = plain.is_none() ? py::none() : attr::or_none(plain, "_assign_requests_to_connections");
    if (plain.is_none() || !attr::has(module, "PoolRequest") || method.is_none()) {
        made.off = where + " has no ConnectionPool._assign_requests_to_connections over PoolRequest";
        return;
    }
    std::string print;
    errors::best_effort([&] { print = fingerprint(method); });
    bool known = false;
    for (const char* f : kReproduced) known = known || print == f;
    if (!known) {
        made.off = where + "'s ConnectionPool._assign_requests_to_connections is not the one reproduced (fingerprint " +
                   (print.empty() ? std::string("unreadable") : print.substr(0, 16)) + ")";
        return;
    }
    made.plain = plain;
    made.method = method;
}

PoolTypes make_pool_types() {
    PoolTypes made;
    made.thread_lock = py::none();
    made.lock = py::type::of(ns::import("threading").attr("Lock")());
    errors::best_effort([&] {
        made.thread_lock = attr::or_none(ns::import("httpcore._synchronization"), "ThreadLock");
    });
    try {
        look_at_layout(made);
    } catch (py::error_already_set& e) {
        if (!errors::ordinary(e)) throw;
        made.plain = made.method = py::object();
        made.off = "httpcore's connection pool cannot be looked at: " + std::string(py::str(e.value()));
    }
    return made;
}

PoolTypes& pool_types() { return ns::made_once<PoolTypes>(make_pool_types); }

// Our subclass of the pool class `cls`, made the first time one of its pools is given the
// hand-out; None for a class of the caller's, or one whose hand-out is not the one reproduced
// (a pool class that overrides it).
py::object ours_for(PoolTypes& t, py::handle cls) {
    if (PyObject* made = PyDict_GetItemWithError(t.ours.ptr(), cls.ptr())) return py::reinterpret_borrow<py::object>(made);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                       reinterpret_cast<PyTypeObject*>(t.plain.ptr())))
        return py::none();
    const std::string module = py::str(cls.attr("__module__"));
    if (module != "httpcore" && module.rfind("httpcore.", 0) != 0) return py::none();
    const py::str& name = t.names.method;
    PyObject* found = type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
    py::object sub = py::none();
    if (found == t.method.ptr()) {
        const std::string base = py::str(cls.attr("__name__"));
        const std::string title = base == "ConnectionPool" ? "_TransferPool" : "_Transfer" + base;
        sub = pyclass::new_class(title.c_str(), py::make_tuple(cls),
                                 "The HTTP client's connection pool, handing out connections in one pass over them.");
        py::object fn = make_native_function(&assign_method, py::none(), py::none(), "_assign_requests_to_connections",
                                             (title + "._assign_requests_to_connections").c_str(), py::dict(), false);
        fn.attr("__doc__") = "Assigns the queued requests to connections.";
        py::setattr(sub, name, fn);
    }
    // Made once per class: the made kept, also where the class statement let another thread in.
    if (PyObject* made = PyDict_GetItemWithError(t.ours.ptr(), cls.ptr())) return py::reinterpret_borrow<py::object>(made);
    if (PyErr_Occurred()) throw py::error_already_set();
    t.ours[cls] = sub;
    return sub;
}

}  // namespace

std::string hand_out_off() {
    return pool_types().off;
}

void lock_natively(py::handle client) {
    // Best effort: a pool whose lock is of another kind keeps it.
    errors::best_effort([&] {
        PoolTypes& t = pool_types();
        if (t.thread_lock.is_none()) return;
        for (py::handle pool : connection_pools(client)) {
            py::object lock = attr::or_none(pool, "_optional_thread_lock");
            if (!py::type::handle_of(lock).is(t.thread_lock)) continue;
            py::object inner = attr::or_none(lock, "_lock");
            if (py::type::handle_of(inner).is(t.lock)) py::setattr(pool, "_optional_thread_lock", inner);
        }
    });
}

void assign_in_one_pass(py::handle client) {
    // Best effort: a pool laid out otherwise keeps its own hand-out.
    errors::best_effort([&] {
        PoolTypes& t = pool_types();
        if (!t.off.empty()) return;
        for (py::handle pool : connection_pools(client)) {
            py::object sub = ours_for(t, py::type::handle_of(pool));
            if (!sub.is_none()) py::setattr(pool, "__class__", sub);
        }
    });
}

}  // namespace brivel::net
