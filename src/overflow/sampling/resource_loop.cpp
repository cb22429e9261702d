#include "overflow/sampling/resource_loop.hpp"

#include <memory>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/interrupt.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"
#include "overflow/monitor/support.hpp"
#include "overflow/sampling/pause.hpp"

namespace brivel::overflow {
namespace {

using namespace pybind11::literals;

// The pace of the loop, from the stored setting, which stays as given. A zero interval
// would spin holding the GIL and psutil refuses a negative one, hence the floor; the
// interpreter's waits refuse an infinite or a very long one (beyond about 292 years), which
// would end the thread while the monitor runs, hence the ceiling. NaN takes the floor.
constexpr double kMinInterval = 0.05;
constexpr double kMaxInterval = 86400.0;  // a day

double paced_interval(py::handle self) {
    double v = PyFloat_AsDouble(self.attr("check_interval").ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return !(v >= kMinInterval) ? kMinInterval : v > kMaxInterval ? kMaxInterval : v;
}

// The field that holds the pause of the monitor's current sampler: a capsule of a
// shared_ptr<Pause>, which the sampler copies, so that a later start replacing the field
// leaves the earlier sampler's pause alive.
constexpr const char* kPauseField = "_sampler_pause";
constexpr const char* kPauseCapsule = "brivel.overflow.Pause";

std::shared_ptr<Pause> pause_of(py::handle self) {
    py::object field = py::getattr(self, kPauseField, py::none());
    if (!PyCapsule_IsValid(field.ptr(), kPauseCapsule)) return nullptr;
    return *static_cast<std::shared_ptr<Pause>*>(PyCapsule_GetPointer(field.ptr(), kPauseCapsule));
}

// Waits one period, or until stop() ends the pause; true when it did.
bool wait_period(Pause& pause, double seconds) {
    gil::Release nogil;
    return pause.wait(seconds);
}

bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void sample_gpu(py::handle self) {
    try {
        py::object nvml = ns::import("pynvml");
        py::object util = nvml.attr("nvmlDeviceGetUtilizationRates")(self.attr("_nvml_handle"));
        py::object mem = nvml.attr("nvmlDeviceGetMemoryInfo")(self.attr("_nvml_handle"));
        self.attr("_gpu_util") = ns::import("builtins").attr("float")(util.attr("gpu"));
        py::object total = mem.attr("total");
        if (greater(total, py::int_(0))) {
            py::object ratio = divide(mem.attr("used"), total);
            self.attr("_gpu_mem_util") = steal_or_throw(PyNumber_Multiply(ratio.ptr(), py::float_(100.0).ptr()));
        } else {
            self.attr("_gpu_mem_util") = py::float_(0.0);
        }
    } catch (py::error_already_set& e) {
        if (!errors::ordinary(e)) throw;
        log("debug", "GPU sampling failed: %s", e.value());
    }
}

// One sample: false when stop() cut its period short. The CPU figure is the load over the
// period, between a reading at its start and one at its end (each returns at once), the
// wait between them being one that stop() ends. A period cut short is no sample: nothing is
// written, and the figures stay those of the last whole period.
bool sample_once(py::handle self, py::handle psutil, Pause& pause) {
    double period = paced_interval(self);
    psutil.attr("cpu_percent")("interval"_a = py::none());
    if (wait_period(pause, period)) return false;
    self.attr("_cpu_usage") = psutil.attr("cpu_percent")("interval"_a = py::none());
    self.attr("_mem_usage") = psutil.attr("virtual_memory")().attr("percent");
    if (args::truthy(self.attr("_gpu_available")) && !self.attr("_nvml_handle").is_none()) sample_gpu(self);
    bool was = args::truthy(self.attr("_overloaded"));
    py::object threshold = self.attr("threshold");
    bool cpu_mem = greater(self.attr("_cpu_usage"), threshold) || greater(self.attr("_mem_usage"), threshold);
    bool gpu = false;
    if (args::truthy(self.attr("_gpu_available"))) {
        py::object gpu_threshold = self.attr("gpu_threshold");
        gpu = greater(self.attr("_gpu_util"), gpu_threshold) || greater(self.attr("_gpu_mem_util"), gpu_threshold);
    }
    bool now = cpu_mem || gpu;
    self.attr("_overloaded") = py::bool_(now);
    if (now && !was) {
        log("warning", "System overloaded  %s  (threshold=%.0f%%)", load_figures(self, "Memory=", ".1f"),
            self.attr("threshold"));
    } else if (!now && was) {
        log("info", "Resources normalised  %s", load_figures(self, "Memory=", ".1f"));
        self.attr("_scope_wrapped") = py::bool_(false);
    }
    return true;
}

// The pause after a failed sample: time.sleep(period) when a replacement stands in the time
// module's place (called as it is), else a wait that stop() ends.
void rest(py::handle self, Pause& pause) {
    double period = paced_interval(self);
    py::object time = ns::get("time");
    py::object sleep = time.attr("sleep");
    if (interrupt::is_time_sleep(sleep, time))
        wait_period(pause, period);
    else
        sleep(py::float_(period));
}

// A sampler left over from an earlier start ends once the monitor has another thread.
bool still_current(py::handle self) {
    py::object mine = self.attr("_monitor_thread");
    return mine.is_none() || mine.is(ns::get("threading").attr("current_thread")());
}

void resource_loop(py::object self, const sig::Bound&) {
    // A loop started without start() (called directly) waits on a pause of its own, which
    // nothing ends: it runs until the monitor stops, one period late at most.
    std::shared_ptr<Pause> pause = pause_of(self);
    if (!pause) pause = std::make_shared<Pause>();
    py::object psutil = ns::import("psutil");
    psutil.attr("cpu_percent")("interval"_a = py::none());
    while (args::truthy(self.attr("_running")) && still_current(self) && !pause->ended()) {
        try {
            if (!sample_once(self, psutil, *pause)) return;
        } catch (py::error_already_set& e) {
            if (!errors::ordinary(e)) throw;
            log("error", "Resource sampling failed: %s", e.value());
            rest(self, *pause);
        }
    }
}

}  // namespace

void new_sampler_pause(py::handle monitor) {
    auto held = std::make_unique<std::shared_ptr<Pause>>(std::make_shared<Pause>());
    py::capsule field(held.get(), kPauseCapsule,
                      [](void* p) { delete static_cast<std::shared_ptr<Pause>*>(p); });
    held.release();
    monitor.attr(kPauseField) = field;
}

void end_sampler_pause(py::handle monitor) {
    if (std::shared_ptr<Pause> pause = pause_of(monitor)) pause->end();
}

void bind_resource_loop(py::handle cls) {
    sig::method(cls, "_resource_loop", {},
                "Body of the sampling thread: samples CPU, memory and GPU load once per period and\n"
                "keeps the overload verdict, until the monitor stops.",
                &resource_loop);
}

}  // namespace brivel::overflow
