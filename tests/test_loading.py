"""A module whose C++ runtime offers no exception personality routine to forward to refuses
to load, instead of calling a null routine at the first exception through its frames."""

import os
import shutil
import subprocess

import pytest

MODULES = ["workspace", "spillbox", "overflow"]

# Hides the runtime's routine from the modules' lookup (dlsym), as a process without it
# would; every other lookup goes to the real dlsym.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
void *dlsym(void *handle, const char *name) {
    static void *(*real)(void *, const char *);
    if (!real) real = dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
    if (!real) real = dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
    if (strcmp(name, "__gxx_personality_v0") == 0) return NULL;
    return real(handle, name);
}
"""


@pytest.mark.parametrize("module", MODULES)
def test_no_runtime_routine_is_a_clear_import_error(module, run_python, tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler to build the lookup shim")
    (tmp_path / "shim.c").write_text(SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-o", tmp_path / "shim.so", tmp_path / "shim.c", "-ldl"], check=True)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(tmp_path / "shim.so")]))
    r = run_python(f"""
        try:
            import brivel.{module}
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("loaded")
    """, env={"LD_PRELOAD": preload}, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"ImportError: brivel.{module} cannot load: the C++ runtime's exception "
                               "personality routine"), r.stdout + r.stderr

# A use of each module in the main interpreter once a sub-interpreter's import was refused,
# native threads and GIL hand-offs included, and what it prints.
USES = {
    "workspace": ("open('a.txt', 'w').write('a'); print(len(m.build_manifest(m.Workspace(root='.')).files))", "1"),
    "spillbox": ("print(m.estimate_arg_size(bytes(4096)) >= 4096)", "True"),
    "overflow": ("monitor = m.overflow(threshold=1000, check_interval=0.05); print(monitor._running); monitor.stop()",
                 "True"),
}


def refused(module):
    # run_string reports the sub-interpreter's exception as RunFailedError("<type>: message").
    return (f"<class 'ImportError'>: brivel.{module} can only be imported in the main interpreter, "
            "not in a sub-interpreter")


def run_in_sub_interpreter_then_use(run_python, module, prelude, sub_code):
    """Runs `prelude` in the main interpreter, then in a sub-interpreter the code that the
    expression `sub_code` gives (printing what it raised), destroys that, then imports and uses
    the module in the main interpreter."""
    use, used = USES[module]
    r = run_python(f"""
        import importlib, _xxsubinterpreters as si
        {prelude}
        interp = si.create()
        try:
            si.run_string(interp, {sub_code})
        except si.RunFailedError as e:
            print(e)
        else:
            print("no error")
        si.destroy(interp)
        m = importlib.import_module("brivel.{module}")
        {use}
    """, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [refused(module), used], r.stdout + r.stderr


@pytest.mark.timeout(60)
@pytest.mark.parametrize("main_first", [False, True], ids=["sub-first", "main-first"])
@pytest.mark.parametrize("module", MODULES)
def test_a_sub_interpreter_import_fails_at_once_and_the_main_one_goes_on(module, main_first, run_python):
    prelude = f"import brivel.{module}" if main_first else ""
    run_in_sub_interpreter_then_use(run_python, module, prelude, repr(f"import brivel.{module}"))


# The entry is called again in each interpreter; a module made in a sub-interpreter from the
# definition the entry returned in the main one (no entry in between) is refused all the same.
MAKE_FROM_DEFINITION = """\
import ctypes, importlib.machinery
api = ctypes.pythonapi
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
spec = importlib.machinery.ModuleSpec("brivel.NAME", None)
module = api.PyModule_FromDefAndSpec2(DEFINITION, spec, 1013)  # PYTHON_API_VERSION
api.PyModule_ExecDef(module, DEFINITION)
"""


@pytest.mark.timeout(60)
@pytest.mark.parametrize("module", MODULES)
def test_a_module_made_in_a_sub_interpreter_from_the_definition_is_refused(module, run_python):
    prelude = ("import ctypes, importlib.util; "
               f"entry = ctypes.PyDLL(importlib.util.find_spec('brivel.{module}').origin).PyInit_{module}; "
               "entry.restype = ctypes.c_void_p; definition = entry()")
    # The definition's address is known only in the child: filled in there.
    sub_code = f"{MAKE_FROM_DEFINITION.replace('NAME', module)!r}.replace('DEFINITION', str(definition))"
    run_in_sub_interpreter_then_use(run_python, module, prelude, sub_code)
