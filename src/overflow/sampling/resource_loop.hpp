// The sampling thread's body: load figures, the overload verdict and its transitions.
#pragma once

#include "common/py.hpp"

namespace brivel::overflow {

void bind_resource_loop(py::handle cls);

// Gives the monitor a fresh pause for the sampler about to start (start() does, before it
// makes the thread).
void new_sampler_pause(py::handle monitor);

// Ends the pause of the monitor's sampler: a sampler waiting for its period's end returns at
// once, without a sample, and ends (stop() does).
void end_sampler_pause(py::handle monitor);

}  // namespace brivel::overflow
