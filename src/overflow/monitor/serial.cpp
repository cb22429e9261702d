#include "overflow/monitor/serial.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

#include "common/errors.hpp"
#include "common/gil.hpp"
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

// How deep this thread holds the lock through LifecycleHold.
thread_local int hold_depth = 0;

// The forks waiting for the lock or in progress. A futex word, not a mutex: a child forked
// while another thread waited finds nothing held, and sets it to zero.
std::atomic<std::uint32_t> forks_waiting{0};

std::uint32_t* forks_word() {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return reinterpret_cast<std::uint32_t*>(&forks_waiting);
}

// A first hold waits, without the GIL, until no fork waits: the lock is not fair, and calls
// that follow each other on several threads would keep a fork waiting for long. A hold
// taken again inside one (start() within overflow()) does not wait, since the fork waits
// for this very hold. The wait looks again every 50 ms, should a wake-up be missed.
void let_forks_go_first() {
    if (hold_depth > 0 || forks_waiting.load(std::memory_order_acquire) == 0) return;
    gil::Release nogil;
    for (std::uint32_t n; (n = forks_waiting.load(std::memory_order_acquire)) != 0;) {
        timespec pause{0, 50'000'000L};
        syscall(SYS_futex, forks_word(), FUTEX_WAIT_PRIVATE, n, &pause, nullptr, 0);
    }
}

void fork_done() {
    forks_waiting.fetch_sub(1, std::memory_order_acq_rel);
    syscall(SYS_futex, forks_word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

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

void after_fork_in_parent() {
    release_fork_hold();
    fork_done();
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

// A handler that fails (a Ctrl-C during the wait) is reported and the fork goes on; the
// handler after the fork still runs (also when the fork fails), finds nothing held, and
// counts the fork as done.
void before_fork() {
    forks_waiting.fetch_add(1, std::memory_order_acq_rel);
    lifecycle_lock().attr("acquire")();  // waits without the GIL
    held_for_fork = true;
}

void after_fork_in_child() {
    forks_waiting.store(0, std::memory_order_release);  // the other threads are gone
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
                                "after_in_parent"_a = handler(&fork_handler<after_fork_in_parent>, "_after_fork"),
                                "after_in_child"_a = handler(&fork_handler<after_fork_in_child>, "_after_fork_in_child"));
    fork_handlers_registered = true;
}

py::object held_lock() {
    register_fork_handlers();
    return lifecycle_lock();
}

}  // namespace

LifecycleHold::LifecycleHold() : hold_((let_forks_go_first(), held_lock())) { ++hold_depth; }

LifecycleHold::~LifecycleHold() { --hold_depth; }

bool LifecycleHold::held() { return hold_depth > 0; }

}  // namespace brivel::overflow
