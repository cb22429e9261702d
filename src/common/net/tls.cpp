#include "common/net/tls.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <string_view>

#include "common/args.hpp"
#include "common/attr.hpp"
#include "common/errors.hpp"
#include "common/fork.hpp"
#include "common/fspath.hpp"
#include "common/gil.hpp"
#include "common/interrupt.hpp"
#include "common/ns.hpp"
#include "common/process.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"

namespace brivel::net {
namespace {

using namespace pybind11::literals;
using Clock = std::chrono::steady_clock;

// Kept in a shared context's instance dict: (cafile, capath, variable) of its store while
// that is still to be loaded, then None; True in a child forked while another thread of its
// parent loaded that store; the ALPN protocols last set.
constexpr const char* kStoreAttr = "_store_to_load";
constexpr const char* kCutAttr = "_store_cut_by_fork";
constexpr const char* kAlpnAttr = "_alpn_protocols_set";

// This module's handles on the standard modules.
struct TlsModule {
    py::object os, ssl, sys;
    py::object ssl_socket, ssl_object, want_read, want_write;
};

TlsModule& modules() {
    return ns::made_once<TlsModule>([] {
        TlsModule m;
        m.os = ns::import("os");
        m.sys = ns::import("sys");
        m.ssl = ns::import("ssl");
        m.ssl_socket = m.ssl.attr("SSLSocket");
        m.ssl_object = m.ssl.attr("SSLObject");
        m.want_read = m.ssl.attr("SSLWantReadError");
        m.want_write = m.ssl.attr("SSLWantWriteError");
        return m;
    });
}

Process::Tls& tls();

// ---------------------------------------------------------------- what a fork does

// Waits for OpenSSL's work on the other threads (core/at_fork.hpp, Rank::tls).
void before_fork() noexcept { process().tls.work.wait_for_others(fork::deadline()); }

void after_fork_in_parent() noexcept { process().tls.work.fork_done(); }

// Inside fork(): the locks anew, before any code of the child. The child makes its own
// context for the clients it builds (tls_context()): the parent's may be in use by threads
// the child does not have.
// The load lock stays the forking thread's where it held it (a fork from a signal handler
// or from Python code that runs inside a load): its holds end in the child too.
void fork_child() noexcept {
    Process::Tls& t = process().tls;
    t.work.renew_in_child();
    const bool held_here = t.load_depth > 0 && pthread_equal(t.load_holder, ::pthread_self());
    ::new (static_cast<void*>(&t.load)) std::recursive_mutex();  // the old never destroyed
    if (held_here)
        for (int i = 0; i < t.load_depth; ++i) t.load.lock();
    else
        t.load_depth = 0;
    ++t.forks;
}

// A context whose store another thread was loading at the fork (the fork's wait ran out) is
// marked: its store may stay locked for good in the child.
void after_fork_in_child() noexcept {
    Process::Tls& t = process().tls;
    if (!t.loading || t.loading.is_none() || t.load_depth > 0) [[likely]]
        return;
    if (PyObject_SetAttrString(t.loading.ptr(), kCutAttr, Py_True) < 0) PyErr_WriteUnraisable(t.loading.ptr());
    t.loading = py::none();
}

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

py::object trust_store_error();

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
    error.attr("__cause__") = cause;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// A child's context whose load a fork cut short.
void refuse_if_cut(py::handle ctx) {
    if (!args::truthy(attr::or_none(ctx, kCutAttr))) [[likely]]
        return;
    PyErr_SetString(PyExc_RuntimeError,
                    "this client's TLS context was being loaded when the process forked: make a new client");
    throw py::error_already_set();
}

// Holds the process's load lock for one scope: taken at once when free (or this thread's
// already), else waited for without the GIL (the holder needs it to end its load).
class LoadHold {
  public:
    explicit LoadHold(Process::Tls& t) : t_(t) {
        if (!t_.load.try_lock()) {
            gil::Release nogil;
            t_.load.lock();
        }
        t_.load_holder = ::pthread_self();
        ++t_.load_depth;
    }
    ~LoadHold() {
        --t_.load_depth;
        t_.load.unlock();
    }
    LoadHold(const LoadHold&) = delete;
    LoadHold& operator=(const LoadHold&) = delete;

  private:
    Process::Tls& t_;
};

// Names the context whose store this thread loads, for a child forked meanwhile.
class Loading {
  public:
    Loading(Process::Tls& t, py::handle ctx)
        : t_(t), previous_(t.loading ? t.loading : py::none()) {
        t_.loading = py::reinterpret_borrow<py::object>(ctx);
    }
    ~Loading() { t_.loading = std::move(previous_); }
    Loading(const Loading&) = delete;
    Loading& operator=(const Loading&) = delete;

  private:
    Process::Tls& t_;
    py::object previous_;
};

// Loads the context's store before its first TLS connection: one thread at a time, the others
// waiting for it without the GIL; the load itself runs without it, counted as OpenSSL's work.
void load_store(py::handle ctx) {
    if (attr::or_none(ctx, kStoreAttr).is_none()) [[likely]]
        return;
    Process::Tls& t = tls();
    refuse_if_cut(ctx);
    LoadHold hold(t);
    py::object store = attr::or_none(ctx, kStoreAttr);
    if (store.is_none()) return;
    refuse_if_cut(ctx);
    fork::Work::Inside inside(t.work);
    Loading loading(t, ctx);
    try {
        check_store(store[py::int_(0)], store[py::int_(1)]);
        modules().ssl.attr("SSLContext").attr("load_verify_locations")(ctx, store[py::int_(0)], store[py::int_(1)]);
    } catch (py::error_already_set& e) {
        if (errors::ordinary(e)) raise_unloadable(store, e);
        throw;
    }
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

// ---------------------------------------------------------------- the handshake

// One step of a handshake: the base class's do_handshake() on `self`, counted as OpenSSL's
// work. On a socket that does not block, it returns as soon as it wants the peer's bytes
// (SSLWantReadError) or room to send (SSLWantWriteError).
py::object step(py::handle base, py::handle self) {
    fork::Work::Inside inside(tls().work);
    return base.attr("do_handshake")(self);
}

[[noreturn]] void raise_handshake_timeout() {
    PyErr_SetString(PyExc_TimeoutError, "The handshake operation timed out");
    throw py::error_already_set();
}

// Waits until the socket `fd` is ready for `events` or `deadline` (when `bounded`) has passed,
// without the GIL, in turns: between two, the main thread runs the signal handlers (a
// Ctrl-C ends the handshake at once, a handler's error is raised as it is), and the stop of
// the pool the thread works for ends it. A break-off of the pool (a shutdown of the socket)
// makes it ready: the next step meets the end of the connection.
void wait_for_socket(int fd, short events, bool bounded, Clock::time_point deadline) {
    const bool main = _PyOS_IsMainThread() != 0;
    for (;;) {
        auto turn = std::chrono::duration_cast<std::chrono::milliseconds>(interrupt::kSignalPoll);
        if (bounded) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) raise_handshake_timeout();
            turn = std::min(turn, std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        int ready, err = 0;
        {
            gil::Release nogil;
            pollfd p{fd, events, 0};
            ready = ::poll(&p, 1, static_cast<int>(turn.count()));
            if (ready < 0) err = errno;
        }
        if (ready > 0) return;  // ready, or closed: the next step tells
        if (ready < 0 && err != EINTR) errors::raise_errno(err, py::handle());
        if (main && PyErr_CheckSignals() < 0) throw py::error_already_set();
        interrupt::raise_if_stopped();
    }
}

// The handshake of a TLS socket, driven a step at a time on the socket made non-blocking: a
// thread that waits for its peer waits outside OpenSSL, where a fork need not wait for it.
// As the base class's: the socket's time-out bounds the whole handshake (TimeoutError), a
// socket without one waits as long as it takes, and a non-blocking socket makes one step
// unless `block`. The time-out is the socket's again afterwards, whichever way it ends.
py::object socket_handshake(py::object self, py::handle block) {
    TlsModule& m = modules();
    py::object timeout = self.attr("gettimeout")();
    const bool nonblocking = !timeout.is_none() && py::cast<double>(timeout) == 0.0;
    if (nonblocking && !args::truthy(block)) return step(m.ssl_socket, self);
    // A time-out beyond a year is none: its deadline would not fit the clock.
    const bool bounded = !timeout.is_none() && !nonblocking && py::cast<double>(timeout) < 3.2e7;
    const Clock::time_point deadline =
        bounded ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(py::cast<double>(timeout)))
                : Clock::time_point::max();
    self.attr("settimeout")(0.0);
    try {
        for (;;) {
            short events;
            try {
                step(m.ssl_socket, self);
                break;
            } catch (py::error_already_set& e) {
                if (e.matches(m.want_read))
                    events = POLLIN;
                else if (e.matches(m.want_write))
                    events = POLLOUT;
                else
                    throw;
            }
            const int fd = args::to_long_long(self.attr("fileno")());
            if (fd >= 0) wait_for_socket(fd, events, bounded, deadline);
        }
    } catch (py::error_already_set&) {
        py::error_scope keep;
        errors::best_effort([&] { self.attr("settimeout")(timeout); });
        throw;
    }
    self.attr("settimeout")(timeout);
    return py::none();
}

py::object define_classes(py::handle ssl) {
    py::object socket_class = pyclass::new_class("_SharedTLSSocket", py::make_tuple(ssl.attr("SSLSocket")),
                                                 "A TLS socket of a shared context.");
    sig::method(socket_class, "do_handshake", {sig::arg("block", "False")},
                "Performs the TLS handshake, waiting for the peer outside the TLS library.",
                [](py::object self, const sig::Bound& a) { return socket_handshake(self, a[0]); });
    py::object object_class = pyclass::new_class("_SharedTLSObject", py::make_tuple(ssl.attr("SSLObject")),
                                                 "A TLS object of a shared context.");
    sig::method(object_class, "do_handshake", {}, "Performs a step of the TLS handshake.",
                [](py::object self, const sig::Bound&) { return step(modules().ssl_object, self); });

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

// The TLS layer's share of the process's state, with its classes made and its fork part
// registered by the first module that needs it.
Process::Tls& tls() {
    Process::Tls& t = process().tls;
    if (t.context_class) [[likely]]
        return t;
    py::object cls = define_classes(modules().ssl);
    if (t.context_class) return t;  // made meanwhile by another thread
    t.setting = t.context = t.loading = py::none();
    t.context_class = cls;
    fork::add(fork::Part{&t, fork::Rank::tls, "tls", &before_fork, &after_fork_in_parent, &after_fork_in_child,
                         nullptr, nullptr, &fork_child});
    return t;
}

// ---------------------------------------------------------------- the error of an unloadable store

constexpr const char* kErrorName = "TrustStoreError";
constexpr const char* kKeptCause = "_cause";

// The HTTP client re-raises a connection's error "from None", which clears the cause set where
// the store failed to load: the cause last given is kept in the instance dict too, and stands
// in for a cleared one.
py::object error_cause(py::handle self) {
    py::object cause = py::handle(PyExc_BaseException).attr("__cause__").attr("__get__")(self);
    if (!cause.is_none()) return cause;
    return self.attr("__dict__").attr("get")(kKeptCause);
}

void set_error_cause(py::handle self, py::handle value) {
    py::handle(PyExc_BaseException).attr("__cause__").attr("__set__")(self, value);
    self.attr("__dict__")[kKeptCause] = value;
}

// The class, on the package where every module finds it; the first module imported makes it.
py::object trust_store_error() {
    py::object package = ns::import("brivel");
    if (py::object made = attr::find(package, kErrorName)) return made;
    py::object cls = pyclass::new_class(
        kErrorName, py::make_tuple(py::handle(PyExc_Exception)),
        "A trust store that cannot be loaded: the file that SSL_CERT_FILE names (or the directory\n"
        "of SSL_CERT_DIR, or the HTTP client's own bundle when neither is set) is missing, holds no\n"
        "certificate or cannot be read. Raised at the first TLS connection that needs the store,\n"
        "and never retried: it is a setting to correct, not a network failure. The message names\n"
        "the file and the variable; the cause is the loader's own error.");
    cls.attr("__module__") = "brivel";
    cls.attr("__cause__") = ns::import("builtins").attr("property")(
        py::cpp_function(&error_cause), py::cpp_function(&set_error_cause), py::none(),
        "The loader's error, also where the HTTP client cleared it.");
    if (py::object made = attr::find(package, kErrorName)) return made;  // made meanwhile elsewhere
    py::setattr(package, kErrorName, cls);
    return cls;
}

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
// pays for it. Making it is OpenSSL's work (SSL_CTX_new runs without the GIL).
py::object make_context(TlsModule& m, Process::Tls& s, py::handle setting) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(setting);
    py::object ctx;
    {
        fork::Work::Inside inside(s.work);
        ctx = s.context_class(m.ssl.attr("PROTOCOL_TLS_CLIENT"));
    }
    ctx.attr("verify_mode") = m.ssl.attr("CERT_REQUIRED");
    ctx.attr("check_hostname") = true;
    if (!t[2].is_none()) ctx.attr("keylog_filename") = t[2];
    py::setattr(ctx, kStoreAttr, py::make_tuple(t[0], t[1], t[3]));
    ctx.attr("set_alpn_protocols")(py::make_tuple("http/1.1"));  // what the HTTP client sets without HTTP/2
    return ctx;
}

bool holds(const Process::Tls& s, const py::object& setting) {
    return s.context_forks == s.forks && !s.context.is_none() && s.setting.equal(setting);
}

}  // namespace

py::object tls_context() {
    TlsModule& m = modules();
    Process::Tls& s = tls();
    py::object setting = current_setting(m);
    if (holds(s, setting)) [[likely]]
        return s.context;
    py::object ctx = make_context(m, s, setting);
    if (holds(s, setting)) return s.context;  // another thread made one meanwhile: one is handed out
    s.setting = setting;
    s.context = ctx;
    s.context_forks = s.forks;
    return ctx;
}

void define_trust_store_error() { trust_store_error(); }

}  // namespace brivel::net
