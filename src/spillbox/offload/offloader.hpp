#pragma once

#include "common/py.hpp"

namespace brivel::spillbox {

// DataOffloader: its class attribute and its eleven methods, in their order.
void define_data_offloader(py::module_& m);

// For an upload path that an interrupt leaves once its payload may be on the store: adds its
// key, when a str, to the offloader's pending keys, which flush_all deletes. Nothing here
// replaces the interrupt: a failure, a second Ctrl-C included, is dropped.
void keep_pending_interrupted(py::handle self, py::handle key);

}  // namespace brivel::spillbox
