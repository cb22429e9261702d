import signal

import pytest

# The fixtures around the service double, the fakes and moto; the guard of the real home.
pytest_plugins = ["support.fixtures", "support.s3", "support.home_guard"]

# A suite started in the background of a shell without job control inherits SIGINT ignored,
# and so would every child it starts: the interpreter leaves an ignored SIGINT alone, and the
# children that the interrupt tests stop with Ctrl-C would never see it. A handler of this
# process's own is reset to the default in each child it execs.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(autouse=True)
def _isolated_environment(clean_env):
    """Every test runs without PORTVEL_/BRIVEL_ variables and with a fresh HOME."""
    return clean_env
