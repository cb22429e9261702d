"""A module whose C++ runtime offers no exception personality routine to forward to refuses
to load, instead of calling a null routine at the first exception through its frames."""

import os
import shutil
import subprocess

import pytest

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


@pytest.mark.parametrize("module", ["workspace", "spillbox", "overflow"])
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
