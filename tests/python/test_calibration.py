"""install_diagnose: the machine calibration from Python.

The calibration is loaded once per process and its cache file decides what a call does, so
every scenario runs in a fresh interpreter with TVK_CALIB_CACHE set to a private directory.
Measuring takes seconds: one script measures once, then replays the cache-file cases that load
without measuring and one that is rejected and measured again.
"""

import inspect
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import tovek._tovek as m

KEYS = ["gflops_f64", "gflops_complex", "speedup", "speedup_threads", "speedup_at_4",
        "timing_cv"]

SCRIPT = r"""
import json, os, pathlib, sys
sys.path.insert(0, sys.argv[1])
import gil_probe
import tovek._tovek as m

cache = pathlib.Path(os.environ["TVK_CALIB_CACHE"])
messages = []
m.set_log_sink(lambda level, message: messages.append(message))
m.set_log_level("info")

def call():
    # The figures, the analyses the call ran, and the files of the cache directory after it.
    messages.clear()
    figures = m.install_diagnose()
    analyses = sum(message.startswith("ldlt analyze:") for message in messages)
    files = {p.name: p.read_text() for p in sorted(cache.iterdir())}
    return {"figures": list(figures.items()), "types": [type(v).__name__ for v in figures.values()],
            "analyses": analyses, "files": files}

steps = {}
outcome = {}
inside, _ = gil_probe.during(lambda: outcome.update(call()), lambda: None)
steps["first"] = dict(outcome, other_thread_ran=inside)
steps["second"] = call()
(name,) = steps["first"]["files"]
for label, content in [("three", "2 1.5 4"), ("one core", "2 1.5 1"),
                       ("six and junk", "+2 1.5 +4 0.5 0.2 1.25 junk"),
                       ("fractional count", "2 1.5 4.0")]:
    (cache / name).write_text(content)
    steps[label] = call()
print(json.dumps(steps))
"""


@pytest.fixture(scope="module")
def steps(tmp_path_factory):
    cache = tmp_path_factory.mktemp("calibration")
    cache.chmod(0o700)
    env = dict(os.environ, TVK_CALIB_CACHE=str(cache))
    here = str(pathlib.Path(__file__).resolve().parent)
    out = subprocess.run([sys.executable, "-c", SCRIPT, here], env=env, capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_first_call_measures_and_writes_one_cache_file(steps):
    first = steps["first"]

    assert [k for k, _ in first["figures"]] == KEYS
    assert first["types"] == ["float", "float", "float", "int", "float", "float"]
    figures = dict(first["figures"])
    assert figures["speedup"] >= 1.0 and figures["speedup_at_4"] >= 1.0
    assert figures["speedup_threads"] >= 1
    assert figures["gflops_f64"] > 0.0 and figures["gflops_complex"] > 0.0
    assert first["analyses"] == 3
    ((name, content),) = first["files"].items()
    assert re.fullmatch(r"calib-[0-9a-f]{16}\.txt", name)
    # Six numbers without exponent or line feed, the third the integer worker count, in the
    # file's order: gflops_f64, speedup, speedup_threads, gflops_complex, timing_cv, speedup_at_4.
    assert re.fullmatch(r"[-0-9.]+ [-0-9.]+ [0-9]+( [-0-9.]+){3}", content)
    assert [float(w) for w in content.split()] == [
        figures[k] for k in ["gflops_f64", "speedup", "speedup_threads", "gflops_complex",
                             "timing_cv", "speedup_at_4"]]


def test_other_python_threads_run_while_it_measures(steps):
    assert steps["first"]["other_thread_ran"]


def test_second_call_loads_the_same_figures_without_factoring(steps):
    assert steps["second"]["analyses"] == 0
    assert steps["second"]["figures"] == steps["first"]["figures"]
    assert steps["second"]["files"] == steps["first"]["files"]


@pytest.mark.parametrize("label, expected", [
    ("three", [2.0, 0.6666666666666666, 1.5, 4, 1.5, 0.1]),
    ("one core", [2.0, 0.6666666666666666, 1.5, 1, 1.0, 0.1]),
    ("six and junk", [2.0, 0.5, 1.5, 4, 1.25, 0.2]),
])
def test_a_readable_cache_file_is_loaded_as_written(steps, label, expected):
    step = steps[label]

    assert step["figures"] == [[k, v] for k, v in zip(KEYS, expected)]
    assert step["types"] == ["float", "float", "float", "int", "float", "float"]
    assert step["analyses"] == 0


def test_a_rejected_cache_file_is_measured_again_and_replaced(steps):
    step = steps["fractional count"]

    assert step["analyses"] == 3
    ((name, content),) = step["files"].items()
    assert content != "2 1.5 4.0" and len(content.split()) == 6
    assert [float(w) for w in content.split()][:3] == [
        dict(step["figures"])[k] for k in ["gflops_f64", "speedup", "speedup_threads"]]


CONCURRENT = r"""
import json
import tovek._tovek as m

messages = []
m.set_log_sink(lambda level, message: messages.append(message))
m.set_log_level("info")
figures = m.install_diagnose()
print(json.dumps({"figures": list(figures.items()),
                  "analyses": sum(x.startswith("ldlt analyze:") for x in messages)}))
"""


def test_concurrent_first_calls_on_one_cache_measure_once(tmp_path):
    # Two processes started together on an empty cache: one measures, the other waits for it
    # and loads what it stored, instead of measuring on a machine the first one keeps busy.
    cache = tmp_path / "cache"
    cache.mkdir(mode=0o700)
    env = dict(os.environ, TVK_CALIB_CACHE=str(cache))
    children = [subprocess.Popen([sys.executable, "-c", CONCURRENT], env=env, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for _ in range(2)]

    outputs = [child.communicate(timeout=600) for child in children]

    assert [child.returncode for child in children] == [0, 0], outputs
    first, second = (json.loads(out) for out, _ in outputs)
    assert sorted([first["analyses"], second["analyses"]]) == [0, 3]
    assert first["figures"] == second["figures"]
    (only,) = cache.iterdir()  # the cache file; the lock beside it is gone
    assert re.fullmatch(r"calib-[0-9a-f]{16}\.txt", only.name)


def test_takes_no_arguments_and_documents_itself():
    with pytest.raises(TypeError):
        m.install_diagnose(1)
    with pytest.raises(TypeError):
        m.install_diagnose(cache="x")
    assert inspect.signature(m.install_diagnose) == inspect.Signature()
    assert m.install_diagnose.__doc__ == (
        "One-time machine calibration: measure this machine's factorization\n"
        "throughput and thread-speedup curve and cache them, so later factor calls\n"
        "pick their worker count from the measurement. Returns the measured values.")
