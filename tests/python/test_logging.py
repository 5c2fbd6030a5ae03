"""Log control functions and the Python sink.

The public module's functions are checked for their arguments and levels. Deliveries are
checked through the test-only module, which carries the same functions over its own copy of the
core's log and can make threads log.
"""

import inspect
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import tovek._tovek as m

t = pytest.importorskip("_tovek_testing")

LEVEL_ERROR = "level must be 'debug', 'info', 'warning', 'error' or 'off', got '{}'"


@pytest.fixture(autouse=True)
def restore_log_state():
    public_level, testing_level = m.log_level(), t.log_level()
    yield
    m.set_log_sink(None)
    t.set_log_sink(None)
    m.set_log_level(public_level)
    t.set_log_level(testing_level)


class Recorder:
    def __init__(self):
        self.calls = []
        self.threads = set()
        self.lock = threading.Lock()

    def __call__(self, level, message):
        with self.lock:
            self.calls.append((level, message))
            self.threads.add(threading.get_ident())


def test_signatures():
    assert str(inspect.signature(m.set_log_level)) == "(level)"
    assert str(inspect.signature(m.log_level)) == "()"
    assert str(inspect.signature(m.set_log_sink)) == "(sink)"
    assert m.set_log_sink.__doc__.rstrip().endswith("None")
    assert "The sink may be called from solver worker threads." in m.set_log_sink.__doc__


@pytest.mark.parametrize(
    "text, name",
    [
        ("  INFO ", "info"), ("warn", "warning"), ("Warning", "warning"), ("debug", "debug"),
        ("ERROR", "error"), ("none", "off"), ("0", "off"), ("off", "off"), ("DISABLED", "off"),
        ("\tdebug\n", "debug"),
    ],
)
def test_set_log_level_parses_level_words(text, name):
    assert m.set_log_level(text) is None
    assert m.log_level() == name


@pytest.mark.parametrize("text", ["verbose", "", "  ", "1", "in fo", "warnings"])
def test_set_log_level_refuses_other_words(text):
    m.set_log_level("error")
    with pytest.raises(ValueError) as e:
        m.set_log_level(text)
    assert str(e.value) == LEVEL_ERROR.format(text)
    assert m.log_level() == "error"  # unchanged


@pytest.mark.parametrize("call", [
    lambda: m.set_log_level(20), lambda: m.set_log_level(b"info"), lambda: m.set_log_level(),
    lambda: m.set_log_level("info", "debug"), lambda: m.log_level(1), lambda: m.log_level(x=1),
    lambda: m.set_log_sink(), lambda: m.set_log_sink(None, sink=None),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_level_argument_error_names_the_argument():
    with pytest.raises(TypeError, match="argument 'level'"):
        m.set_log_level(20)


@pytest.mark.parametrize(
    "env, want",
    [(None, "warning"), ("debug", "debug"), (" Info ", "info"), ("nonsense", "warning"),
     ("off", "off"), ("", "warning")],
)
def test_initial_level_follows_tvk_log(env, want):
    environ = {k: v for k, v in os.environ.items() if k != "TVK_LOG"}
    if env is not None:
        environ["TVK_LOG"] = env
    out = subprocess.run([sys.executable, "-c", "import tovek._tovek as m; print(m.log_level())"],
                         env=environ, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == want


def test_sink_receives_lower_case_levels_and_bare_messages():
    sink = Recorder()
    t.set_log_level("debug")
    t.set_log_sink(sink)

    for level in ["debug", "info", "warning", "error"]:
        t.log(level, f"{level} happened: 3 < 4")

    levels = ["debug", "info", "warning", "error"]
    assert sink.calls == [(lv, f"{lv} happened: 3 < 4") for lv in levels]


@pytest.mark.parametrize("level, delivered", [
    ("debug", ["debug", "info", "warning", "error"]), ("warning", ["warning", "error"]),
    ("error", ["error"]), ("off", []),
])
def test_sink_sees_only_messages_at_or_above_the_level(level, delivered):
    sink = Recorder()
    t.set_log_level(level)
    t.set_log_sink(sink)

    for lv in ["debug", "info", "warning", "error"]:
        t.log(lv, "m")

    assert [lv for lv, _ in sink.calls] == delivered


def test_sink_is_called_from_worker_threads():
    sink = Recorder()
    t.set_log_level("debug")
    t.set_log_sink(sink)

    t.log_from_threads(4, 50, "debug", "from a worker")

    assert sink.calls == [("debug", "from a worker")] * 200
    assert threading.get_ident() not in sink.threads and len(sink.threads) >= 1


def test_sink_is_called_from_pool_workers():
    sink = Recorder()
    t.set_log_level("debug")
    t.set_log_sink(sink)

    t.log_from_pool(4, 400, "info", "from the pool")

    assert sink.calls == [("info", "from the pool")] * 400
    assert threading.get_ident() not in sink.threads


def test_removing_the_sink_restores_the_default_writer(capfd):
    sink = Recorder()
    t.set_log_level("info")
    t.set_log_sink(None)  # nothing installed: nothing happens
    t.set_log_sink(sink)
    t.set_log_sink(None)

    t.log("info", "to stdout")
    t.log("error", "to stderr")

    out, err = capfd.readouterr()
    assert sink.calls == []
    assert out.endswith(" - INFO - to stdout\n") and err.endswith(" - ERROR - to stderr\n")


def test_raising_sink_prints_each_time_and_stays_installed(capfd):
    calls = []

    def sink(level, message):
        calls.append(message)
        raise ValueError(f"boom {message}")

    t.set_log_level("info")
    t.set_log_sink(sink)

    t.log("info", "one")
    t.log_from_threads(1, 2, "warning", "two")

    err = capfd.readouterr().err
    assert calls == ["one", "two", "two"]
    assert err.count("Traceback (most recent call last)") == 3
    assert "ValueError: boom one" in err and err.count("ValueError: boom two") == 2
    assert not hasattr(sys, "last_value") or "boom" not in str(sys.last_value)


def test_non_callable_sink_is_accepted_and_each_message_prints_a_type_error(capfd):
    t.set_log_level("info")
    t.set_log_sink(object())

    t.log("info", "a")
    t.log("info", "b")

    err = capfd.readouterr().err
    assert err.count("TypeError: 'object' object is not callable") == 2


def test_sink_raising_system_exit_does_not_end_the_process(capfd):
    def sink(level, message):
        sys.exit(3)

    t.set_log_level("info")
    t.set_log_sink(sink)

    # One worker thread, two messages: concurrent tracebacks could interleave their lines.
    t.log_from_threads(1, 2, "info", "exit?")

    assert capfd.readouterr().err.count("SystemExit: 3") == 2


def test_sink_may_install_another_sink():
    second = Recorder()

    def first(level, message):
        t.set_log_sink(second)

    t.set_log_level("info")
    t.set_log_sink(first)

    t.log("info", "one")
    t.log("info", "two")

    assert second.calls == [("info", "two")]


def test_swapping_sinks_while_workers_log_loses_and_repeats_nothing():
    a, b = Recorder(), Recorder()
    t.set_log_level("info")
    t.set_log_sink(a)
    done = threading.Event()

    def swap():
        while not done.is_set():
            t.set_log_sink(b)
            t.set_log_sink(a)

    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        t.log_from_threads(4, 500, "info", "x")
    finally:
        done.set()
        swapper.join(timeout=60)
    assert not swapper.is_alive()
    assert len(a.calls) + len(b.calls) == 2000


def run_script(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)


def test_sink_is_released_at_exit_while_workers_still_log():
    # The loggers are joined by an exit function registered before the sink, so it runs after
    # the module's own hook: by then messages no longer reach Python.
    out = run_script("""
        import atexit, _tovek_testing as t
        atexit.register(t.join_loggers)

        class Sink:
            def __call__(self, level, message):
                pass
            def __del__(self):
                print("sink released", flush=True)

        t.set_log_level("info")
        t.set_log_sink(Sink())
        t.start_loggers(4, 20000, "info", "late")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("sink released") == 1
    assert "Traceback" not in out.stderr


def test_public_module_sink_is_released_at_exit():
    out = run_script("""
        import tovek._tovek as m

        class Sink:
            def __call__(self, level, message):
                pass
            def __del__(self):
                print("sink released", flush=True)

        m.set_log_sink(Sink())
        m.set_log_sink(Sink())  # the first is released at once
        print("installed", flush=True)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["sink", "released", "installed", "sink", "released"]
