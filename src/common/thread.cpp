#include "common/thread.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "common/gil.hpp"
#include "common/ns.hpp"

namespace brivel::thread {

using namespace pybind11::literals;

namespace {

// One start made by a starter thread; shared by it and the thread that waits for it.
struct Starter {
    std::mutex m;
    std::condition_variable done_changed;
    bool done = false;
    std::optional<py::error_already_set> error;  // set and read with the GIL held

    // The starter's body, with the GIL.
    void run(py::handle thread) noexcept {
        try {
            thread.attr("start")();
        } catch (py::error_already_set& e) {
            error.emplace(std::move(e));
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "can't start new thread");
            error.emplace();
        }
        {
            std::lock_guard<std::mutex> hold(m);
            done = true;
        }
        done_changed.notify_all();
    }

    // Waits for the start, without the GIL and without answering Ctrl-C: it takes as long
    // as the new thread needs to begin.
    void wait() {
        gil::Release nogil;
        std::unique_lock<std::mutex> hold(m);
        done_changed.wait(hold, [this] { return done; });
    }
};

}  // namespace

py::object start(py::handle target, const char* name, bool daemon) {
    // The daemon flag given: the constructor does not ask current_thread() for it, which on
    // the starter (no threading.Thread) would register a dummy thread for good.
    py::object thread = ns::import("threading").attr("Thread")("target"_a = target, "name"_a = name, "daemon"_a = daemon);
    start(thread);
    return thread;
}

void start(py::handle thread) {
    if (!_PyOS_IsMainThread()) {
        thread.attr("start")();
        return;
    }
    auto starter = std::make_shared<Starter>();
    py::cpp_function body([starter, thread = py::reinterpret_borrow<py::object>(thread)] { starter->run(thread); },
                          py::name("_start"));
    py::object start_new_thread = ns::import("_thread").attr("start_new_thread");
    steal_or_throw(PyObject_CallFunctionObjArgs(start_new_thread.ptr(), body.ptr(), py::tuple().ptr(), nullptr));
    starter->wait();
    if (starter->error) throw std::move(*starter->error);
}

void join(py::handle thread) {
    std::optional<py::error_already_set> interrupted;
    for (;;) {
        try {
            thread.attr("join")();
            break;
        } catch (py::error_already_set& e) {
            // Another error is the join's own answer ("cannot join thread before it is
            // started"): asked again it would answer the same for ever.
            if (!e.matches(PyExc_KeyboardInterrupt)) {
                if (interrupted) break;
                throw;
            }
            if (!interrupted) interrupted = std::move(e);
        }
    }
    if (interrupted) throw std::move(*interrupted);
}

}  // namespace brivel::thread
