import os

import pytest


@pytest.fixture(scope="session")
def snt():
    """The snt program the environment names (SNT); the test is skipped without it."""
    path = os.environ.get("SNT")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("SNT does not name the snt program")
    return path
