#include "common/net/status_error.hpp"

#include "common/attr.hpp"
#include "common/errors.hpp"

namespace brivel::net {
namespace {

// `text` with every `url` in it cut before its query; `url` None or without one changes nothing.
py::object cut(py::object text, py::handle url) {
    if (url.is_none()) return text;
    py::str whole(url);
    py::str bare = without_query(whole);
    if (bare.equal(whole)) return text;
    return text.attr("replace")(whole, bare);
}

// The message of the error `exc` that `response` raised, cut in place: the error object, its
// class and its trace stay the caller's.
void cut_message(py::handle exc, py::handle response) {
    py::object args = exc.attr("args");
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 1) return;
    py::object text = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
    if (!PyUnicode_Check(text.ptr())) return;
    text = cut(text, attr::or_none(response, "url"));
    py::object headers = attr::or_none(response, "headers");
    if (!headers.is_none()) text = cut(text, headers.attr("get")("location"));
    py::setattr(exc, "args", py::make_tuple(text));
}

}  // namespace

py::str without_query(py::handle url) {
    py::object text = py::str(url);
    for (const char* mark : {"?", "#"}) text = text.attr("partition")(mark)[py::int_(0)];
    return text;
}

void raise_for_status(py::handle response) {
    try {
        response.attr("raise_for_status")();
    } catch (py::error_already_set& e) {
        // A message that cannot be cut (an error of another kind, a reply of another client)
        // is raised as it is.
        if (e.matches(PyExc_Exception)) errors::best_effort([&] { cut_message(e.value(), response); });
        throw;
    }
}

}  // namespace brivel::net
