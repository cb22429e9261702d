import pytest

# The fixtures around the service double, the fakes and moto; the guard of the real home.
pytest_plugins = ["support.fixtures", "support.s3", "support.home_guard"]


@pytest.fixture(autouse=True)
def _isolated_environment(clean_env):
    """Every test runs without PORTVEL_/BRIVEL_ variables and with a fresh HOME."""
    return clean_env
