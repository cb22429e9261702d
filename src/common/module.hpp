// Module entry for the three extension modules. Unlike the stock entry macro, an error of
// the module body fails the import with that very exception (a malformed PORTVEL_ variable
// gives the interpreter's ValueError, not a wrapping ImportError), and nothing is registered,
// so a later import runs the body again. The body runs once per process: a second module
// object made from the same extension (importlib.util.module_from_spec + exec_module) fails
// with RuntimeError instead of taking the first one's namespace. A sub-interpreter's import
// fails with ImportError before pybind11 runs: its set-up takes the GIL through
// PyGILState_Ensure, which on 3.11 waits for ever on a thread that holds a sub-interpreter.
#pragma once

#include "common/py.hpp"

namespace brivel {
// Whether this thread runs the main interpreter; if not, an ImportError naming `module` is
// set. pybind11's set-up must not run elsewhere.
bool main_interpreter_only(const char* module) noexcept;

int module_exec(PyObject* module, void (*body)(py::module_&));
}

// pybind11's entry is made under a name of its own (an export the interpreter never looks
// up; the definition's m_name, which a multi-phase module does not use, follows it) and is
// called by the one the interpreter does look up, once that knows it runs in the main one.
#define BRIVEL_MODULE(name, variable)                                                 \
    static void PYBIND11_CONCAT(brivel_body_, name)(::pybind11::module_&);            \
    PYBIND11_MODULE_PYINIT(PYBIND11_CONCAT(brivel_pybind11_, name))                   \
    PYBIND11_PLUGIN_IMPL(name) {                                                      \
        if (!::brivel::main_interpreter_only("brivel." PYBIND11_TOSTRING(name)))      \
            return nullptr;                                                           \
        return PYBIND11_CONCAT(PyInit_brivel_pybind11_, name)();                      \
    }                                                                                 \
    static int PYBIND11_CONCAT(pybind11_exec_brivel_pybind11_, name)(PyObject * pm) { \
        return ::brivel::module_exec(pm, &PYBIND11_CONCAT(brivel_body_, name));       \
    }                                                                                 \
    static void PYBIND11_CONCAT(brivel_body_, name)(::pybind11::module_ & variable)
