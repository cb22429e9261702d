// Starting and stopping a monitor: GPU set-up, profile hook, threads, exit handler.
#pragma once

#include "common/py.hpp"

namespace brivel::overflow {

// start, _init_gpu, stop.
void bind_start_stop(py::handle cls);

// Waits (at most 2 s) for the sampling thread of a monitor that stop() has stopped; nothing
// for None or the calling thread itself.
void join_sampler(py::handle sampler);

}  // namespace brivel::overflow
