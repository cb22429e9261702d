/*
 * Builds Python classes by calling type() directly, declares dataclass fields on them by writing
 * class attributes and one shared __annotations__ dict, and makes dataclass instances without
 * running __init__. A caller makes the class with new_class, applies its Fields in order, then
 * passes it to dataclass. DirectInit captures the resulting class and its own __init__, and make
 * may be used only while applies holds for that class.
 */
#include "common/pyclass.hpp"

namespace brivel::pyclass {

py::object new_class(const char* name, py::tuple bases, const char* doc) {
    if (bases.empty()) bases = py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type));
    py::dict body;
    body["__module__"] = ns::module_name();
    body["__qualname__"] = name;
    if (doc) body["__doc__"] = doc;
    return py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(name, bases, body);
}

// The dict is installed as __annotations__ at once and only filled later by annotate, so each
// field added afterwards shows up there in the order of the calls, which dataclass reads as the
// field order.
Fields::Fields(py::handle cls) : cls_(cls) { py::setattr(cls_, "__annotations__", annotations_); }

void Fields::annotate(const char* name, const char* annotation) { annotations_[name] = annotation; }

Fields& Fields::required(const char* name, const char* annotation) {
    annotate(name, annotation);
    return *this;
}

Fields& Fields::value(const char* name, const char* annotation, py::handle default_value) {
    annotate(name, annotation);
    py::setattr(cls_, name, default_value);
    return *this;
}

Fields& Fields::factory(const char* name, const char* annotation, py::handle default_factory) {
    annotate(name, annotation);
    py::object field = ns::import("dataclasses").attr("field");
    // The attribute holds a dataclasses.field(default_factory=...) object, which dataclass reads
    // as the field's default factory.
    py::setattr(cls_, name, field(py::arg("default_factory") = default_factory));
    return *this;
}

py::object dataclass(py::handle cls) { return ns::import("dataclasses").attr("dataclass")(cls); }

namespace {

// The class's own __init__ (borrowed), or nullptr.
PyObject* own_init(py::handle cls) {
    static PyObject* const name = PyUnicode_InternFromString("__init__");  // kept for the process
    // Looks only in the type's own tp_dict and not its bases, so an inherited __init__ counts as
    // none.
    PyObject* found = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found;
}

}  // namespace

DirectInit::DirectInit(py::handle cls, py::tuple fields)
    : cls_(py::reinterpret_borrow<py::object>(cls)), init_(py::reinterpret_borrow<py::object>(own_init(cls))), fields_(std::move(fields)) {}

bool DirectInit::applies(py::handle cls) const {
    if (!cls_ || !cls.is(cls_) || !init_) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // make calls the base tp_new and generic setattr directly, so a class with its own __new__ or
    // __setattr__ would have those skipped; either one turns the shortcut off.
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr) return false;
    // An __init__ replaced after capture is a different object, and that too turns the shortcut
    // off.
    return own_init(cls) == init_.ptr();
}

py::object DirectInit::make(PyObject* const* values) const {
    auto* type = reinterpret_cast<PyTypeObject*>(cls_.ptr());
    py::object self = steal_or_throw(PyBaseObject_Type.tp_new(type, py::tuple().ptr(), nullptr));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields_.ptr()); ++i)
        if (PyObject_GenericSetAttr(self.ptr(), PyTuple_GET_ITEM(fields_.ptr(), i), values[i]) < 0)
            throw py::error_already_set();
    return self;
}

}  // namespace brivel::pyclass
