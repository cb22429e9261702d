/*
 * Wraps a function so that some of its arguments are fetched from the data API only when it is
 * called. define_resolving_wrapper builds a callable class and registers it in the namespace under
 * kTypeName. make_resolving_wrapper creates an instance of that class, gives it function-like
 * metadata through functools.wraps, and attaches the function and its reference maps. Each call
 * downloads every referenced value with cloudpickle and then calls the original function.
 * define_resolving_wrapper must run first, because make_resolving_wrapper looks the class up by
 * name.
 */
#include "spillbox/offload/wrapper.hpp"

#include "common/net/client.hpp"
#include "common/net/status_error.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"
#include "spillbox/api.hpp"

namespace brivel::spillbox {
namespace {

using namespace pybind11::literals;

// The namespace key of the wrapper class; make_resolving_wrapper finds the class only through this
// key.
constexpr const char* kTypeName = "__resolving_wrapper__";

// One fetch: no credentials, redirects followed to the store, the whole body unpickled.
py::object fetch(py::handle httpx, py::handle cloudpickle, py::handle api_url, py::handle key) {
    // The URL is the API base text, then "/v1/data/", then the key text; for key "abc" it ends in
    // "/v1/data/abc".
    py::str url = concat(concat(text(api_url), py::str("/v1/data/")), text(key));
    py::object resp = net::request(httpx, "get", url, "timeout"_a = 600.0, "follow_redirects"_a = true);
    // An error status raises here, so an error body is never handed to cloudpickle.loads.
    net::raise_for_status(resp);
    return cloudpickle.attr("loads")(resp.attr("content"));
}

// Copies the positional arguments into a list and the keyword arguments into a new dict, so
// fetched values can be put in their places before the single call.
py::object call(py::object self, py::args call_args, py::kwargs call_kwargs) {
    py::object cloudpickle = ns::import("cloudpickle");
    py::object httpx = ns::import("httpx");
    py::list args(call_args);
    py::dict kwargs;
    for (auto item : call_kwargs) kwargs[item.first] = item.second;
    py::object api_url = self.attr("_api_url");
    // Each key of _arg_refs is used as a list index, so it must fall within the positional
    // arguments actually passed; otherwise list assignment raises IndexError.
    for (auto item : py::dict(self.attr("_arg_refs"))) {
        py::object value = fetch(httpx, cloudpickle, api_url, item.second);
        if (PyObject_SetItem(args.ptr(), item.first.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    // A keyword ref adds its argument or overwrites one the caller gave.
    for (auto item : py::dict(self.attr("_kwarg_refs")))
        kwargs[item.first] = fetch(httpx, cloudpickle, api_url, item.second);
    // The fetches run one by one, in dict order, before this call; any fetch or unpickling failure
    // means the wrapped function is never called.
    return self.attr("_original_func")(*args, **kwargs);
}

}  // namespace

// The module argument is unused; the class lives only in the namespace.
void define_resolving_wrapper(py::module_&) {
    py::object cls = pyclass::new_class(kTypeName);
    py::setattr(cls, "__doc__",
                py::str("Calls the wrapped function after fetching its offloaded arguments by data key\n"
                        "from the data API (GET <api_url>/v1/data/<key>, no credentials, redirects\n"
                        "followed) and unpickling them into their places."));
    sig::method(cls, "__call__",
                {sig::star_args("call_args").annotated("Any"), sig::star_kwargs("call_kwargs").annotated("Any"),
                 sig::returns("Any")},
                "Fetches the offloaded arguments, puts them into their places and returns what the\n"
                "wrapped function returns. Fetch and unpickling errors propagate.",
                [](py::object self, const sig::Bound& a) {
                    // a[0] and a[1] are the bound star-args tuple and kwargs dict, re-borrowed as
                    // their pybind11 types.
                    return call(self, py::reinterpret_borrow<py::args>(a[0]), py::reinterpret_borrow<py::kwargs>(a[1]));
                });
    ns::set(kTypeName, cls);
}

py::object make_resolving_wrapper(py::handle func, py::dict arg_refs, py::dict kwarg_refs, py::handle api_url) {
    py::object w = ns::get(kTypeName)();
    py::dict annotations;
    annotations["call_args"] = "Any";
    annotations["call_kwargs"] = "Any";
    annotations["return"] = "Any";
    // These values stay only where func lacks the attribute: functools.wraps copies __module__,
    // __name__, __qualname__, __doc__ and __annotations__ from func when present.
    py::setattr(w, "__module__", py::str(ns::module_name()));
    py::setattr(w, "__name__", py::str("_resolving_wrapper"));
    py::setattr(w, "__qualname__", py::str("DataOffloader.offload_large_args.<locals>._resolving_wrapper"));
    py::setattr(w, "__doc__", py::none());
    py::setattr(w, "__annotations__", annotations);
    // wraps also sets __wrapped__ and merges func's __dict__ into the wrapper's.
    w = ns::get("functools").attr("wraps")(func)(w);
    // Set after wraps: the wrapped function's own __dict__ (another wrapper's, say) must not
    // replace what this wrapper resolves.
    py::setattr(w, "_original_func", func);
    py::setattr(w, "_arg_refs", arg_refs);
    py::setattr(w, "_kwarg_refs", kwarg_refs);
    py::setattr(w, "_api_url", api_url);
    return w;
}

}  // namespace brivel::spillbox
