import os
import pathlib
import sys

import pytest

_REPO = pathlib.Path(__file__).resolve().parents[2]
# The circuit generator of the benchmarks serves the tests too.
sys.path.insert(0, str(_REPO / "bench"))


def _data_dir():
    """$TOVEK_DATA, else ``shared/data`` beside the repository, else the workplace's copy."""
    candidates = [os.environ.get("TOVEK_DATA"), _REPO.parent / "shared" / "data",
                  pathlib.Path("/work/shared/data")]
    for c in candidates:
        if c and pathlib.Path(c).is_dir():
            return pathlib.Path(c)
    return None


DATA_DIR = _data_dir()


@pytest.fixture(scope="session")
def data_dir():
    """Directory of the real Matrix Market test matrices; tests skip when it is absent."""
    if DATA_DIR is None:
        pytest.skip("no directory of real test matrices")
    return DATA_DIR
