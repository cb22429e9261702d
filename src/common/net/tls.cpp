#include "common/net/tls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "common/args.hpp"
#include "common/attr.hpp"
#include "common/errors.hpp"
#include "common/fspath.hpp"
#include "common/gil.hpp"
#include "common/interrupt.hpp"
#include "common/lock.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"

namespace brivel::net {
namespace {

using namespace pybind11::literals;
using Clock = std::chrono::steady_clock;

// What a fork waits for: loads read local files; a first handshake may be stalled on the
// network, where it holds none of the locks in question.
constexpr auto kLoadWait = std::chrono::seconds(5);
constexpr auto kHandshakeWait = std::chrono::seconds(1);
// A load or first handshake waits for a fork in progress at most as long as the fork itself
// may wait, and a little more.
constexpr auto kForkWait = kLoadWait + kHandshakeWait + std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(1);

// The attribute of the `brivel` package that holds the process's shared state: a namespace
// with `context_class` (made once), and per process `pid`, `lock` (one
// thread at a time loads a store), `setting` and `context`, and `loads`, `handshakes` and
// `forks`: dicts from a thread's ident to the number of its steps of that kind in progress,
// and `deferred`, the error of a signal handler that ran while a fork waited.
constexpr const char* kSharedAttr = "_tls_shared";

// Kept in a shared context's instance dict: (cafile, capath, variable) of its store while
// that is still to be loaded, then None; the process that is loading it, while it does;
// whether it has a freshly loaded store on which no handshake has completed yet; the ALPN
// protocols last set.
constexpr const char* kStoreAttr = "_store_to_load";
constexpr const char* kLoadingAttr = "_store_loading_in";
constexpr const char* kFreshAttr = "_store_fresh";
constexpr const char* kAlpnAttr = "_alpn_protocols_set";

// This module's handles: the standard modules and the process's shared state.
struct TlsModule {
    py::object os, ssl, sys, threading;
    py::object shared;
};

TlsModule& modules();

py::object shared_state();

// The shared state, its per-process part made anew in a process that did not make it (a
// child of fork(): the parent's lock, context and counts belong to threads it does not have).
py::object process_state() {
    py::object s = shared_state();
    const pid_t pid = ::getpid();
    if (args::to_long_long(s.attr("pid")) == pid) [[likely]]
        return s;
    s.attr("lock") = modules().threading.attr("RLock")();
    s.attr("setting") = py::none();
    s.attr("context") = py::none();
    s.attr("loads") = py::dict();
    s.attr("handshakes") = py::dict();
    s.attr("forks") = py::dict();
    s.attr("deferred") = py::none();
    s.attr("pid") = py::int_(pid);
    return s;
}

// ---------------------------------------------------------------- steps that a fork waits for

py::object thread_key() { return py::int_(PyThread_get_thread_ident()); }

void count(py::handle counts, py::handle key, long delta) {
    py::dict d = py::reinterpret_borrow<py::dict>(counts);
    const long n = (d.contains(key) ? args::to_long_long(d[key]) : 0) + delta;
    if (n > 0)
        d[key] = py::int_(n);
    else if (d.contains(key))
        PyDict_DelItem(d.ptr(), key.ptr());
}

// Another thread than `me` has a step in progress in `counts`.
bool others(py::handle counts, py::handle me) {
    const Py_ssize_t n = PyDict_GET_SIZE(counts.ptr());
    return n > 1 || (n == 1 && !py::reinterpret_borrow<py::dict>(counts).contains(me));
}

// Waits until `done()` holds or `until` has passed, looking every kPoll without the GIL. A
// waiting load or handshake answers Ctrl-C and its pool's stop (`deferred` null). A fork's
// wait runs the signal handlers too, but the error of one (KeyboardInterrupt) is kept in
// `*deferred`, the first one only: an at-fork hook can only drop it, so it is raised once the
// fork has returned.
template <class F>
void wait_until(F&& done, Clock::time_point until, py::object* deferred) {
    while (!done() && Clock::now() < until) {
        {
            gil::Release nogil;
            std::this_thread::sleep_for(kPoll);
        }
        if (PyErr_CheckSignals() < 0) {
            if (!deferred) throw py::error_already_set();
            py::error_already_set e;
            if (!*deferred) *deferred = e.value();
        }
        if (!deferred) interrupt::raise_if_stopped();
    }
}

// A store's load or a first handshake on this thread, counted in the shared dict `kind` while
// it runs; it starts once no other thread is forking.
class Step {
  public:
    explicit Step(const char* kind) : state_(process_state()), me_(thread_key()), kind_(kind) {
        py::object forks = state_.attr("forks");
        wait_until([&] { return !others(forks, me_); }, Clock::now() + kForkWait, nullptr);
        count(state_.attr(kind_), me_, 1);
    }
    ~Step() {
        try {
            count(state_.attr(kind_), me_, -1);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(__func__);
        }
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

  private:
    py::object state_, me_;
    const char* kind_;
};

// Raises, in the code that called os.fork() on the main thread, the error of a signal handler
// that ran while the fork waited.
int raise_deferred(void*) {
    try {
        py::object s = shared_state();
        py::object error = s.attr("deferred");
        if (error.is_none()) return 0;
        s.attr("deferred") = py::none();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    } catch (py::error_already_set& e) {
        e.restore();
    }
    return -1;
}

void before_fork() {
    py::object s = process_state();
    py::object me = thread_key();
    count(s.attr("forks"), me, 1);
    py::object loads = s.attr("loads"), handshakes = s.attr("handshakes");
    py::object deferred;
    wait_until([&] { return !others(loads, me); }, Clock::now() + kLoadWait, &deferred);
    wait_until([&] { return !others(handshakes, me); }, Clock::now() + kHandshakeWait, &deferred);
    if (deferred) s.attr("deferred") = deferred;
}

void after_fork_in_parent() {
    py::object s = process_state();
    count(s.attr("forks"), thread_key(), -1);
    if (!s.attr("deferred").is_none()) Py_AddPendingCall(&raise_deferred, nullptr);
}

void after_fork_in_child() { process_state(); }

// ---------------------------------------------------------------- loading the store

// Refuses, before the loader opens it, what it would wait on or misread: a cafile that is no
// regular file (a FIFO would block its open), a capath that is no readable directory (the
// loader would take any name and find no authority at the handshake).
void check_store(py::handle cafile, py::handle capath) {
    const bool dir = !capath.is_none();
    fspath::Encoded name = fspath::encode(dir ? capath : cafile);
    int err = 0;
    {
        gil::Release nogil;
        if (dir) {
            const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                err = errno;
            else
                ::close(fd);
        } else {
            struct stat st;
            if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
        }
    }
    if (err == EINVAL) errors::raise_not_regular(py::handle());
    if (err) errors::raise_errno(err, py::handle());
}

// The class that the package declares, shared by the modules (a process that imported the
// package alone unpickles it too).
py::object trust_store_error() { return ns::import("brivel").attr("TrustStoreError"); }

// Raises brivel.TrustStoreError for the error `e` of loading `store`, naming the file or
// directory and where its name came from.
[[noreturn]] void raise_unloadable(py::handle store, py::error_already_set& e) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(store);
    py::object path = t[1].is_none() ? t[0] : t[1];
    py::str origin(t[2]);
    py::object what = origin.equal(py::str("certifi"))
                          ? py::str("the HTTP client's bundle of authorities (certifi; SSL_CERT_FILE and SSL_CERT_DIR are not set)")
                          : py::str("the trust store that {} names").format(origin);
    py::object cause = e.value();
    py::str message = py::str("{} cannot be loaded: {}: {}").format(what, path, cause);
    py::object error = trust_store_error()(message);
    // Cause and context, as `raise error from cause` in an except block sets them: the HTTP
    // client's pool re-raises the error "from None", which clears the cause and leaves the
    // context, so the loader's error stays reachable there. Restored rather than set, which
    // would make the context whatever exception the caller's code is handling.
    PyException_SetCause(error.ptr(), py::object(cause).release().ptr());  // both steal a reference
    PyException_SetContext(error.ptr(), cause.release().ptr());
    py::object type = py::type::of(error);
    PyErr_Restore(type.release().ptr(), error.release().ptr(), nullptr);
    throw py::error_already_set();
}

// Loads the context's store before its first TLS connection. A thread that finds another
// loading it waits without the GIL (the lock's own acquire); the load itself runs without it.
void load_store(py::handle ctx) {
    if (attr::or_none(ctx, kStoreAttr).is_none()) [[likely]]
        return;
    py::object s = process_state();
    LockHold hold(s.attr("lock"));
    py::object store = attr::or_none(ctx, kStoreAttr);
    if (store.is_none()) return;
    // A child of a process that forked while another of its threads loaded this store (the
    // fork's wait ran out): the store may stay locked for ever here.
    const pid_t pid = ::getpid();
    py::object loading = attr::or_none(ctx, kLoadingAttr);
    if (!loading.is_none() && !loading.equal(py::int_(pid))) {
        PyErr_SetString(PyExc_RuntimeError,
                        "this client's TLS context was being loaded when the process forked: make a new client");
        throw py::error_already_set();
    }
    Step step("loads");
    py::setattr(ctx, kLoadingAttr, py::int_(pid));
    try {
        check_store(store[py::int_(0)], store[py::int_(1)]);
        modules().ssl.attr("SSLContext").attr("load_verify_locations")(ctx, store[py::int_(0)], store[py::int_(1)]);
    } catch (py::error_already_set& e) {
        py::setattr(ctx, kLoadingAttr, py::none());
        if (errors::ordinary(e)) raise_unloadable(store, e);
        throw;
    }
    py::setattr(ctx, kLoadingAttr, py::none());
    py::setattr(ctx, kFreshAttr, py::bool_(true));
    py::setattr(ctx, kStoreAttr, py::none());
}

// The base class's method `name` on `self`, after the store is loaded. A socket that cannot
// be wrapped for want of a store is closed, whatever ended the loading (an interrupt too,
// which the HTTP client would leave it open for).
py::object wrapped(const char* name, py::object self, const sig::Bound& a) {
    py::args args = py::reinterpret_borrow<py::args>(a[0]);
    py::kwargs kwargs = py::reinterpret_borrow<py::kwargs>(a[1]);
    try {
        load_store(self);
    } catch (py::error_already_set&) {
        if (std::string_view(name) == "wrap_socket") {
            py::object sock = args.size() ? py::object(args[0]) : kwargs.attr("get")("sock");
            errors::best_effort([&] {
                if (!sock.is_none()) sock.attr("close")();
            });
        }
        throw;
    }
    py::object method = modules().ssl.attr("SSLContext").attr(name);
    return method(self, *args, **kwargs);
}

// The handshake of a TLS socket or object (`base`: ssl.SSLSocket or ssl.SSLObject), counted
// for a fork to wait for while its context has no completed handshake since its store was
// loaded.
py::object handshake(py::handle base, py::object self, py::handle block) {
    py::object ctx = self.attr("context");
    if (!args::truthy(attr::or_none(ctx, kFreshAttr))) [[likely]]
        return block ? base.attr("do_handshake")(self, block) : base.attr("do_handshake")(self);
    Step step("handshakes");
    py::object done = block ? base.attr("do_handshake")(self, block) : base.attr("do_handshake")(self);
    py::setattr(ctx, kFreshAttr, py::bool_(false));
    return done;
}

py::object define_classes(py::handle ssl) {
    py::object socket_class = pyclass::new_class("_SharedTLSSocket", py::make_tuple(ssl.attr("SSLSocket")),
                                                 "A TLS socket of a shared context.");
    sig::method(socket_class, "do_handshake", {sig::arg("block", "False")}, "Performs the TLS handshake.",
                [](py::object self, const sig::Bound& a) {
                    return handshake(modules().ssl.attr("SSLSocket"), self, a[0]);
                });
    py::object object_class = pyclass::new_class("_SharedTLSObject", py::make_tuple(ssl.attr("SSLObject")),
                                                 "A TLS object of a shared context.");
    sig::method(object_class, "do_handshake", {}, "Performs the TLS handshake.",
                [](py::object self, const sig::Bound&) {
                    return handshake(modules().ssl.attr("SSLObject"), self, py::handle());
                });

    py::object cls = pyclass::new_class(
        "_SharedTLSContext", py::make_tuple(ssl.attr("SSLContext")),
        "A TLS context that HTTP clients share. Its store of authorities is loaded before its first\n"
        "connection; setting the ALPN protocols it already has changes nothing.");
    cls.attr("sslsocket_class") = socket_class;
    cls.attr("sslobject_class") = object_class;
    sig::method(cls, "set_alpn_protocols", {sig::arg("alpn_protocols")},
                "Sets the ALPN protocols, unless they are the ones already set.", [](py::object self, const sig::Bound& a) {
                    py::list protocols(a[0]);
                    py::object current = attr::find(self, kAlpnAttr);
                    if (current && current.equal(protocols)) return py::none();
                    modules().ssl.attr("SSLContext").attr("set_alpn_protocols")(self, protocols);
                    py::setattr(self, kAlpnAttr, protocols);
                    return py::none();
                });
    sig::method(cls, "wrap_socket", {sig::star_args("args"), sig::star_kwargs("kwargs")},
                "Loads the store when not yet loaded, then wraps the socket as SSLContext does.",
                [](py::object self, const sig::Bound& a) { return wrapped("wrap_socket", self, a); });
    sig::method(cls, "wrap_bio", {sig::star_args("args"), sig::star_kwargs("kwargs")},
                "Loads the store when not yet loaded, then wraps the BIOs as SSLContext does.",
                [](py::object self, const sig::Bound& a) { return wrapped("wrap_bio", self, a); });
    for (py::handle c : {socket_class, object_class, cls}) c.attr("__module__") = "brivel";
    return cls;
}

// The state that the three modules share, made by the first of them that needs it.
// The process's shared state is kept on the package, where every module finds it: the first
// module to need it makes it, with the fork hooks that keep its counts.
py::object find_or_make_shared(const TlsModule& m) {
    py::object package = ns::import("brivel");
    py::object s = attr::find(package, kSharedAttr);
    if (s) return s;
    py::object made = ns::import("types").attr("SimpleNamespace")();
    made.attr("context_class") = define_classes(m.ssl);
    made.attr("pid") = py::int_(0);
    s = attr::find(package, kSharedAttr);  // another module's thread may have made it meanwhile
    if (s) return s;
    m.os.attr("register_at_fork")("before"_a = py::cpp_function(&before_fork),
                                  "after_in_parent"_a = py::cpp_function(&after_fork_in_parent),
                                  "after_in_child"_a = py::cpp_function(&after_fork_in_child));
    py::setattr(package, kSharedAttr, made);
    return made;
}

TlsModule& modules() {
    return ns::made_once<TlsModule>([] {
        TlsModule m;
        m.os = ns::import("os");
        m.sys = ns::import("sys");
        m.threading = ns::import("threading");
        m.ssl = ns::import("ssl");
        m.shared = find_or_make_shared(m);
        return m;
    });
}

py::object shared_state() { return modules().shared; }

// ---------------------------------------------------------------- the setting

py::object text_or_none(py::handle value) {
    return args::truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::none();
}

// What one stat() finds at `path`, (size, mtime_ns, inode, device), or None.
py::object identity(py::handle path) {
    fspath::Encoded name = fspath::encode(path);
    struct stat st;
    int r;
    {
        gil::Release nogil;
        r = ::stat(name.c_str(), &st);
    }
    if (r != 0) return py::none();
    const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return py::make_tuple(static_cast<long long>(st.st_size), mtime_ns, static_cast<unsigned long long>(st.st_ino),
                          static_cast<unsigned long long>(st.st_dev));
}

// What the HTTP client's own context would be made from now, read as it reads it:
// (cafile, capath, key log file, the variable that named the store, its identity).
py::object current_setting(TlsModule& m) {
    py::object get = m.os.attr("environ").attr("get");
    py::object cafile = text_or_none(get("SSL_CERT_FILE"));
    py::object capath = py::none();
    py::str origin("SSL_CERT_FILE");
    if (cafile.is_none()) {
        capath = text_or_none(get("SSL_CERT_DIR"));
        origin = py::str("SSL_CERT_DIR");
        if (capath.is_none()) {
            cafile = ns::import("certifi").attr("where")();
            origin = py::str("certifi");
        }
    }
    // Read by ssl.create_default_context, unless the interpreter ignores the environment.
    py::object keylog = py::none();
    if (!args::truthy(m.sys.attr("flags").attr("ignore_environment"))) keylog = text_or_none(get("SSLKEYLOGFILE"));
    return py::make_tuple(cafile, capath, keylog, origin, identity(capath.is_none() ? cafile : capath));
}

// Set up as ssl.create_default_context sets up a client's context, but for the store, which
// load_store() loads when a connection first needs it: a client that speaks plain HTTP never
// pays for it.
py::object make_context(TlsModule& m, py::handle s, py::handle setting) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(setting);
    py::object ctx = s.attr("context_class")(m.ssl.attr("PROTOCOL_TLS_CLIENT"));
    ctx.attr("verify_mode") = m.ssl.attr("CERT_REQUIRED");
    ctx.attr("check_hostname") = true;
    if (!t[2].is_none()) ctx.attr("keylog_filename") = t[2];
    py::setattr(ctx, kStoreAttr, py::make_tuple(t[0], t[1], t[3]));
    ctx.attr("set_alpn_protocols")(py::make_tuple("http/1.1"));  // what the HTTP client sets without HTTP/2
    return ctx;
}

bool holds(py::handle s, const py::object& setting) {
    py::object ctx = s.attr("context");
    return !ctx.is_none() && py::object(s.attr("setting")).equal(setting);
}

}  // namespace

py::object tls_context() {
    TlsModule& m = modules();
    py::object s = process_state();
    py::object setting = current_setting(m);
    if (holds(s, setting)) [[likely]]
        return s.attr("context");
    py::object ctx = make_context(m, s, setting);  // SSL_CTX_new runs without the GIL
    if (holds(s, setting)) return s.attr("context");  // another thread made one meanwhile: one is handed out
    s.attr("setting") = setting;
    s.attr("context") = ctx;
    return ctx;
}

}  // namespace brivel::net
