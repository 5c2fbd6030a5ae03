import os
import pathlib

import pytest

DATA_DIR = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "data"


@pytest.fixture(scope="session")
def data_dir():
    """Directory of the real Matrix Market test matrices; tests skip when it is absent."""
    if not DATA_DIR.is_dir():
        pytest.skip("no real matrices at " + str(DATA_DIR))
    return DATA_DIR
