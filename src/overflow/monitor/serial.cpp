#include "overflow/monitor/serial.hpp"

#include "common/errors.hpp"
#include "common/native_function.hpp"
#include "common/ns.hpp"
#include "overflow/monitor/support.hpp"
#include "overflow/state.hpp"

namespace brivel::overflow {
namespace {

using namespace pybind11::literals;

// Whether this thread took the lock for a fork it is making: a handler that failed (a
// Ctrl-C during the wait) leaves nothing to release afterwards.
thread_local bool held_for_fork = false;

// Registered once per process: a module body run again after a failed one adds no second set.
bool fork_handlers_registered = false;

py::object lifecycle_lock() {
    ModuleState& s = state();
    if (!s.lifecycle_lock) s.lifecycle_lock = ns::get("threading").attr("RLock")();
    return s.lifecycle_lock;
}

void release_fork_hold() {
    if (!held_for_fork) return;
    held_for_fork = false;
    lifecycle_lock().attr("release")();
}

// Only the forking thread lives on in the child: a lock that another thread of the parent
// held at the fork would stay held for good. The locks of the monitors the child inherits
// running (its exit stops them, a replacing overflow() unwraps them) are taken by their hook
// and warm-up threads outside the lifecycle lock, so they are made anew.
void renew_inherited_locks() {
    ModuleState& s = state();
    py::list monitors;
    if (s.running_monitors) monitors = py::list(py::reinterpret_borrow<py::dict>(s.running_monitors).attr("values")());
    errors::best_effort([&] {
        monitors.append(ns::get("_active_monitor"));
        py::object cls = ns::get("_OverflowMonitor");
        for (py::handle m : monitors) {
            if (!py::isinstance(m, cls)) continue;
            m.attr("_lock") = new_lock();
            m.attr("_portvel_lock") = new_lock();
        }
    });
}

template <void (*Body)()>
PyObject* fork_handler(PyObject*, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        PyErr_SetString(PyExc_TypeError, "a fork handler takes no arguments");
        return nullptr;
    }
    return native_call([] { Body(); });
}

void before_fork() {
    lifecycle_lock().attr("acquire")();  // waits without the GIL
    held_for_fork = true;
}

void after_fork_in_child() {
    release_fork_hold();
    renew_inherited_locks();
}

py::object handler(vectorcallfunc body, const char* name) {
    py::dict annotations;
    annotations["return"] = py::none();
    return make_native_function(body, py::none(), py::none(), name, name, annotations, false);
}

void register_fork_handlers() {
    if (fork_handlers_registered) return;
    py::object os = ns::import("os");
    os.attr("register_at_fork")("before"_a = handler(&fork_handler<before_fork>, "_before_fork"),
                                "after_in_parent"_a = handler(&fork_handler<release_fork_hold>, "_after_fork"),
                                "after_in_child"_a = handler(&fork_handler<after_fork_in_child>, "_after_fork_in_child"));
    fork_handlers_registered = true;
}

py::object held_lock() {
    register_fork_handlers();
    return lifecycle_lock();
}

}  // namespace

LifecycleHold::LifecycleHold() : hold_(held_lock()) {}

}  // namespace brivel::overflow
