#include "overflow/monitor/lifecycle.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/handling.hpp"
#include "common/native_function.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"
#include "common/thread.hpp"
#include "overflow/cloud/client.hpp"
#include "overflow/monitor/lifecycle_lock.hpp"
#include "overflow/monitor/support.hpp"
#include "overflow/profile/hook.hpp"
#include "overflow/sampling/resource_loop.hpp"
#include "overflow/state.hpp"

namespace brivel::overflow {
namespace {

void require_psutil() {
    try {
        ns::import("psutil");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        Handling handling(e.value());
        PyErr_SetString(PyExc_ImportError,
                        "psutil is required for overflow monitoring. Install it with:  pip install 'brivel[overflow]'");
        throw py::error_already_set();
    }
}

py::object thread_ident() { return ns::get("threading").attr("get_ident")(); }

// A running monitor is held here from its start to its stop, and one exit handler,
// registered at the first start and kept, stops those still running at exit. A registration
// per start would hold its monitor for the life of the process; taking it back at stop
// would still leave a slot behind each time (atexit keeps the slots of what it unregisters)
// and, compared by equality, would take back a registration of the user's equal to it.
py::dict running_monitors() {
    ModuleState& s = state();
    if (!s.running_monitors) s.running_monitors = py::dict();
    return py::reinterpret_borrow<py::dict>(s.running_monitors);
}

py::int_ key_of(py::handle monitor) { return steal_or_throw<py::int_>(PyLong_FromVoidPtr(monitor.ptr())); }

// The exit handler's body: stops the running monitors, the latest started first (as one
// registration per start would). A stop that fails is reported as the interpreter reports
// a failing exit handler, and the others still run.
PyObject* stop_running_monitors(PyObject*, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t given = PyVectorcall_NARGS(nargsf) + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    if (given) {
        PyErr_Format(PyExc_TypeError, "_stop_running_monitors() takes 0 positional arguments but %zd were given",
                     given);
        return nullptr;
    }
    return native_call([] {
        py::dict running = running_monitors();
        while (!running.empty()) {
            py::object monitor = py::tuple(running.attr("popitem")())[1];
            try {
                monitor.attr("stop")();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable(monitor);
            }
        }
    });
}

void hold_until_stop(py::handle self) {
    ModuleState& s = state();
    if (!s.exit_handler) {
        py::dict annotations;
        annotations["return"] = py::none();
        py::object handler = make_native_function(&stop_running_monitors, py::none(), py::none(),
                                                  "_stop_running_monitors", "_stop_running_monitors", annotations,
                                                  false);
        ns::get("atexit").attr("register")(handler);
        s.exit_handler = handler;
    }
    py::dict running = running_monitors();
    py::int_ key = key_of(self);
    running.attr("pop")(key, py::none());  // a start that failed after this step, then a start again
    running[key] = self;
}

void release_at_stop(py::handle self) { running_monitors().attr("pop")(key_of(self), py::none()); }

void start(py::object self, const sig::Bound&) {
    LifecycleHold hold;
    require_psutil();
    if (args::truthy(self.attr("_running"))) return;
    self.attr("_init_gpu")();
    errors::best_effort([] { from_import("brivel.orvane", "_get_distributions_cache")(); });
    self.attr("_running") = true;
    self.attr("_original_profile") = get_profile();
    // stop() puts the saved profile function back on this thread only.
    self.attr("_hook_thread") = thread_ident();
    set_profile(self.attr("_profile_hook"));
    new_sampler_pause(self);
    py::object sampler = new_thread(self.attr("_resource_loop"), "brivel-overflow");
    py::object warm = new_thread(self.attr("_warm_portvel"), "brivel-portvel-warm");
    self.attr("_monitor_thread") = sampler;
    hold_until_stop(self);
    // The monitor is whole: a fork need not wait for its threads to begin (each start waits
    // for the new thread to get the GIL). A child has no thread of its parent's anyway, and
    // stops the monitor it finds running. (The log line stays closed to forks: a handler that
    // writes to a stream holds the stream's lock, which a child would find held for good.)
    {
        ForksMayPass open(ForksMayPass::thread_starts);
        thread::start(sampler);
        thread::start(warm);
    }
    if (args::truthy(self.attr("_gpu_available")))
        log("info", "Overflow monitor started  threshold=%.0f%%  gpu_threshold=%.0f%%  fast=%s", self.attr("threshold"),
            self.attr("gpu_threshold"), self.attr("fast"));
    else
        log("info", "Overflow monitor started  threshold=%.0f%%  fast=%s  (GPU monitoring: off)", self.attr("threshold"),
            self.attr("fast"));
}

// pynvml, or ImportError. A failed import is remembered for the process: each attempt would
// take the module's import lock, which a child forked meanwhile finds held for good. A pynvml
// installed later is seen by the next process; one placed in sys.modules is seen at once.
py::object import_pynvml() {
    ModuleState& s = state();
    if (s.pynvml_missing) {
        PyObject* known = PyDict_GetItemString(PyImport_GetModuleDict(), "pynvml");  // borrowed
        if (!known || known == Py_None) {
            PyErr_SetString(PyExc_ModuleNotFoundError, "No module named 'pynvml'");
            throw py::error_already_set();
        }
    }
    try {
        return ns::import("pynvml");
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError)) s.pynvml_missing = true;
        throw;
    }
}

void init_gpu(py::object self, const sig::Bound&) {
    try {
        py::object nvml = import_pynvml();
        nvml.attr("nvmlInit")();
        if (nvml.attr("nvmlDeviceGetCount")().equal(py::int_(0))) {
            log("info", "pynvml: no NVIDIA GPUs found \u2014 GPU monitoring disabled");
            return;
        }
        self.attr("_nvml_handle") = nvml.attr("nvmlDeviceGetHandleByIndex")(0);
        self.attr("_gpu_available") = true;
        py::object name = nvml.attr("nvmlDeviceGetName")(self.attr("_nvml_handle"));
        if (PyBytes_Check(name.ptr())) name = name.attr("decode")("utf-8");
        log("info", "GPU monitoring active  device=%s  gpu_threshold=%.0f%%", name, self.attr("gpu_threshold"));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError))
            log("info", "pynvml not installed \u2014 GPU monitoring disabled");
        else if (errors::ordinary(e))
            log("info", "GPU monitoring unavailable: %s", e.value());
        else
            throw;
    }
}

// The thread that started the monitor gets its saved profile function back; another
// thread's is not ours to replace, and the hook left there is inert once _running is false.
bool on_hook_thread(py::handle self) {
    py::object hook_thread = py::getattr(self, "_hook_thread", py::none());
    return !hook_thread.is_none() && hook_thread.equal(thread_ident());
}

void stop(py::object self, const sig::Bound&) {
    py::object sampler;
    {
        LifecycleHold hold;
        if (!args::truthy(self.attr("_running"))) {
            // Stopped, or its flag cleared by hand: a sampler it still has ends now rather than
            // at its period's end, and nothing holds it for the exit. Stopped from another
            // thread (a replacing overflow()), it left its inert hook on the starting thread:
            // that thread's own stop puts the saved profile function back.
            end_sampler_pause(self);
            release_at_stop(self);
            if (on_hook_thread(self))
                errors::best_effort([&] {
                    if (get_profile().equal(self.attr("_profile_hook"))) set_profile(self.attr("_original_profile"));
                });
            return;
        }
        self.attr("_running") = false;
        sampler = self.attr("_monitor_thread");
        self.attr("_monitor_thread") = py::none();
        end_sampler_pause(self);
        release_at_stop(self);
        if (on_hook_thread(self)) errors::best_effort([&] { set_profile(self.attr("_original_profile")); });
        self.attr("_unwrap_all")();
        // A fork need not wait for the client's close (which waits for its worker): the
        // monitor no longer has it, and a child closes no client of its parent's.
        py::object client = self.attr("_portvel");
        if (!client.is_none()) {
            self.attr("_portvel") = py::none();
            ForksMayPass open;
            close_client(client);
        }
        if (args::truthy(self.attr("_gpu_available"))) {
            errors::best_effort([] { ns::import("pynvml").attr("nvmlShutdown")(); });
            self.attr("_gpu_available") = false;
            self.attr("_nvml_handle") = py::none();
        }
        log("info", "Overflow monitor stopped.");
    }
    // A stop inside overflow() leaves the wait to it, which waits once the lock is free:
    // neither a fork nor the calls of other threads wait for a sampler's end.
    if (!LifecycleHold::held()) join_sampler(sampler);
}

}  // namespace

// The sampler, its pause ended by stop(), is on its way out: waiting for it (bounded, should a
// sample be in progress) keeps it out of native code when the exit handler's stop is followed
// by interpreter finalization, which would otherwise end the thread mid-frame and release its
// references without the GIL.
void join_sampler(py::handle sampler) {
    if (!sampler || sampler.is_none() || sampler.equal(ns::get("threading").attr("current_thread")())) return;
    errors::best_effort([&] { sampler.attr("join")(py::float_(2.0)); });
}

void bind_start_stop(py::handle cls) {
    sig::method(cls, "start", {},
                "Starts monitoring: GPU set-up, the profile hook on this thread, the sampling and\n"
                "client warm-up threads, and a stop at interpreter exit. ImportError without psutil.",
                &start);
    sig::method(cls, "_init_gpu", {},
                "Sets up GPU monitoring of device 0 through pynvml when it can.",
                &init_gpu);
    sig::method(cls, "stop", {},
                "Stops monitoring: restores the profile function (on the starting thread) and every\n"
                "wrapped binding, closes the cloud client and shuts NVML down.",
                &stop);
}

}  // namespace brivel::overflow
