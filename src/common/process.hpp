// What the three modules share in a process, in one native struct. Each module links its own
// copy of the common code, so a static of that code is one per module; the modules find this
// one through pybind11's shared data (get_or_create_shared_data), under a key that names its
// layout: a build whose layout differs uses a key of its own. The modules load in the main
// interpreter only. The struct is made by the first module that asks and never destroyed
// (threads may use it while the interpreter exits). A child of fork() renews it through its
// fork parts (common/fork.hpp): nothing in it is checked against the process id.
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>
#include <mutex>

#include "common/fork.hpp"
#include "common/py.hpp"
#include "core/at_fork.hpp"

namespace brivel {

// The key of the struct: bumped whenever its layout (or that of a member) changes.
inline constexpr const char* kProcessKey = "brivel.process.v1";

struct Process {
    // The fork helper's (common/fork.cpp): the parts of the Python phase, and whether the
    // process's hooks are installed; the parts run inside fork().
    struct Forks {
        // In the order they were added, never moved: a fork under way reads them while a part
        // waits without the GIL. GIL held.
        std::array<fork::Part, fork::kMostParts> parts{};
        std::size_t count = 0;
        bool hooks_installed = false;
        at_fork::Registry native;
        // The deadlines of the forks whose `before` runs, by thread (fork::deadline()).
        struct Deadline {
            pthread_t thread;
            fork::Clock::time_point until;
        };
        std::array<Deadline, 16> deadlines{};
        std::size_t forks_waiting = 0;
    } forks;

    // The TLS layer's (net/tls.cpp). The Python objects are owned references, used with the
    // GIL held; the native locks are waited for without it.
    struct Tls {
        py::object context_class;  // _SharedTLSContext, made once for the process
        py::object setting;        // what the current context was made for, or None
        py::object context;        // the context handed to clients built now, or None
        // The forks this process descends through, and their number when the context was
        // made: a child makes its own (counted inside fork(), so that the child's hook runs
        // no Python code for it).
        unsigned forks = 0, context_forks = 0;
        py::object loading;        // the context whose store a thread is loading, or None
        // One thread at a time loads a store; the same thread may again (a load's error
        // runs Python code), and its holder and depth tell a child whether the forking
        // thread held it. Renewed in a child.
        std::recursive_mutex load;
        pthread_t load_holder{};
        int load_depth = 0;
        // OpenSSL's own work on the threads of the process, which a fork waits for.
        fork::Work work;
    } tls;
};

// The process's struct. GIL held at the first call of each module; a module keeps the
// address, which a child of fork() shares.
Process& process();

}  // namespace brivel
