#include "common/net/tls.hpp"

#include <unistd.h>

#include <string_view>

#include "common/args.hpp"
#include "common/attr.hpp"
#include "common/errors.hpp"
#include "common/lock.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"

namespace brivel::net {
namespace {

using namespace pybind11::literals;

struct TlsState {
    py::object os, ssl, sys;   // the standard modules
    py::object context_class;  // the shared contexts' class
    py::object lock;           // threading.RLock: one thread at a time loads a store
    py::object setting;        // (cafile, capath, key log file) that `context` was made for
    py::object context;
    pid_t pid = 0;             // the process that made `lock` and `context`
};

// Kept in a shared context's instance dict: the (cafile, capath) of its store while that is
// still to be loaded, then None; the process that is loading it, while it does; the ALPN
// protocols last set.
constexpr const char* kStoreAttr = "_store_to_load";
constexpr const char* kLoadingAttr = "_store_loading_in";
constexpr const char* kAlpnAttr = "_alpn_protocols_set";

TlsState& tls_state();

// Loads the context's store before its first TLS connection. A thread that finds another
// loading it waits without the GIL (the lock's own acquire); the load itself runs without it.
void load_store(py::handle ctx) {
    if (attr::or_none(ctx, kStoreAttr).is_none()) [[likely]]
        return;
    TlsState& s = tls_state();
    LockHold hold(s.lock);
    py::object store = attr::or_none(ctx, kStoreAttr);
    if (store.is_none()) return;
    // A child of a process that forked while another of its threads loaded this store: the
    // store may stay locked for ever here. A client made in the child has a context of its own.
    const pid_t pid = ::getpid();
    py::object loading = attr::or_none(ctx, kLoadingAttr);
    if (!loading.is_none() && !loading.equal(py::int_(pid))) {
        PyErr_SetString(PyExc_RuntimeError,
                        "this client's TLS context was being loaded when the process forked: make a new client");
        throw py::error_already_set();
    }
    py::setattr(ctx, kLoadingAttr, py::int_(pid));
    try {
        s.ssl.attr("SSLContext").attr("load_verify_locations")(ctx, store[py::int_(0)], store[py::int_(1)]);
    } catch (py::error_already_set&) {
        py::setattr(ctx, kLoadingAttr, py::none());
        throw;
    }
    py::setattr(ctx, kLoadingAttr, py::none());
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
    py::object method = tls_state().ssl.attr("SSLContext").attr(name);
    return method(self, *args, **kwargs);
}

py::object define_context_class(py::handle ssl) {
    py::object cls = pyclass::new_class(
        "_SharedTLSContext", py::make_tuple(ssl.attr("SSLContext")),
        "A TLS context that HTTP clients share. Its store of authorities is loaded before its first\n"
        "connection; setting the ALPN protocols it already has changes nothing.");
    sig::method(cls, "set_alpn_protocols", {sig::arg("alpn_protocols")},
                "Sets the ALPN protocols, unless they are the ones already set.", [](py::object self, const sig::Bound& a) {
                    py::list protocols(a[0]);
                    py::object current = attr::find(self, kAlpnAttr);
                    if (current && current.equal(protocols)) return py::none();
                    tls_state().ssl.attr("SSLContext").attr("set_alpn_protocols")(self, protocols);
                    py::setattr(self, kAlpnAttr, protocols);
                    return py::none();
                });
    sig::method(cls, "wrap_socket", {sig::star_args("args"), sig::star_kwargs("kwargs")},
                "Loads the store when not yet loaded, then wraps the socket as SSLContext does.",
                [](py::object self, const sig::Bound& a) { return wrapped("wrap_socket", self, a); });
    sig::method(cls, "wrap_bio", {sig::star_args("args"), sig::star_kwargs("kwargs")},
                "Loads the store when not yet loaded, then wraps the BIOs as SSLContext does.",
                [](py::object self, const sig::Bound& a) { return wrapped("wrap_bio", self, a); });
    return cls;
}

// The state of this process. A child of fork() drops its parent's context and lock, which
// threads that the child does not have may have held (a context's store is locked while a
// handshake verifies a chain, without the GIL).
TlsState& tls_state() {
    TlsState& s = ns::state<TlsState>();
    const pid_t pid = ::getpid();
    if (s.pid == pid) [[likely]]
        return s;
    if (!s.context_class) {
        py::object ssl = ns::import("ssl");
        py::object cls = define_context_class(ssl);
        s.os = ns::import("os");
        s.sys = ns::import("sys");
        s.ssl = ssl;
        s.context_class = cls;
    }
    s.lock = ns::import("threading").attr("RLock")();
    s.context = py::object();
    s.setting = py::object();
    s.pid = pid;
    return s;
}

py::object text_or_none(py::handle value) {
    return args::truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::none();
}

// What the HTTP client's own context would be made from now, read as it reads it.
py::object current_setting(TlsState& s) {
    py::object get = s.os.attr("environ").attr("get");
    py::object cafile = text_or_none(get("SSL_CERT_FILE"));
    py::object capath = py::none();
    if (cafile.is_none()) {
        capath = text_or_none(get("SSL_CERT_DIR"));
        if (capath.is_none()) cafile = ns::import("certifi").attr("where")();
    }
    // Read by ssl.create_default_context, unless the interpreter ignores the environment.
    py::object keylog = py::none();
    if (!args::truthy(s.sys.attr("flags").attr("ignore_environment"))) keylog = text_or_none(get("SSLKEYLOGFILE"));
    return py::make_tuple(cafile, capath, keylog);
}

// Set up as ssl.create_default_context sets up a client's context, but for the store, which
// load_store() loads when a connection first needs it: a client that speaks plain HTTP never
// pays for it.
py::object make_context(TlsState& s, py::handle setting) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(setting);
    py::object ctx = s.context_class(s.ssl.attr("PROTOCOL_TLS_CLIENT"));
    ctx.attr("verify_mode") = s.ssl.attr("CERT_REQUIRED");
    ctx.attr("check_hostname") = true;
    if (!t[2].is_none()) ctx.attr("keylog_filename") = t[2];
    py::setattr(ctx, kStoreAttr, py::make_tuple(t[0], t[1]));
    ctx.attr("set_alpn_protocols")(py::make_tuple("http/1.1"));  // what the HTTP client sets without HTTP/2
    return ctx;
}

bool holds(const TlsState& s, const py::object& setting) { return s.context && s.setting.equal(setting); }

}  // namespace

py::object tls_context() {
    TlsState& s = tls_state();
    py::object setting = current_setting(s);
    if (holds(s, setting)) [[likely]]
        return s.context;
    py::object ctx = make_context(s, setting);  // SSL_CTX_new runs without the GIL
    if (holds(s, setting)) return s.context;    // another thread made one meanwhile: one is handed out
    s.setting = setting;
    s.context = ctx;
    return ctx;
}

}  // namespace brivel::net
