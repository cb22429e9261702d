#include "common/process.hpp"

namespace brivel {

Process& process() {
    // Per module, the address of the one struct of the process.
    static Process* const shared = &py::get_or_create_shared_data<Process>(kProcessKey);
    return *shared;
}

}  // namespace brivel
