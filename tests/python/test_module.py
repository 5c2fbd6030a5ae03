import importlib
import os
import pathlib
import subprocess
import sys

import tovek
import tovek._tovek as m


def test_constants_and_version():
    assert m.__version__ == "1.5.0"
    assert isinstance(m.KRYLOV_TOL, float) and m.KRYLOV_TOL == 1e-8
    assert type(m.KRYLOV_MAX_ITER) is int and m.KRYLOV_MAX_ITER == 400
    assert m.__doc__ == ""
    assert tovek.__version__ == "1.5.0"


def test_module_is_a_stable_abi_binary_exporting_only_its_entry_point():
    path = pathlib.Path(m.__file__)
    assert path.name.endswith(".abi3.so")
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True)
    exported = [line.split()[-1] for line in out.stdout.splitlines() if " T " in line]
    assert exported == ["PyInit__tovek"]


def test_second_import_returns_the_same_module():
    first = sys.modules.pop("tovek._tovek")
    try:
        again = importlib.import_module("tovek._tovek")
        assert again is first
    finally:
        sys.modules["tovek._tovek"] = first


def test_import_loads_neither_scipy_nor_starts_threads():
    code = (
        "import sys, threading, tovek._tovek;"
        "print('scipy' in sys.modules, threading.active_count())"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "1"]


def test_operator_new_and_delete_come_from_libstdcxx():
    # libmimalloc.so defines them too; binding the module's to it would free memory allocated
    # inside libstdc++ with the wrong allocator.
    env = dict(os.environ, LD_DEBUG="bindings")
    out = subprocess.run([sys.executable, "-c", "import tovek._tovek"], env=env,
                         capture_output=True, text=True)
    wrong = [line for line in out.stderr.splitlines()
             if "_tovek." in line and "mimalloc" in line and ("`_Znw" in line or "`_Zdl" in line)]
    assert out.returncode == 0 and wrong == []


FUNCTIONS = [
    "ldlt_factor", "lu_factor", "klu_factor", "auto_factor", "analyze_ldlt", "analyze_lu",
    "analyze_klu", "analyze_auto", "lower_triangle", "gmres_plain", "gmres_block_plain",
    "cocg_plain", "cocr_plain", "install_diagnose", "set_log_level", "log_level", "set_log_sink",
]


CLASSES = [
    "Settings", "KluSettings", "Interrupt", "Ldlt", "Lu", "Klu", "Auto", "Recycle", "LdltSymbolic",
    "LuSymbolic", "KluSymbolic", "AutoSymbolic", "KrylovResult",
]


def test_classes_and_functions_are_registered_in_table_order_and_nothing_else():
    registered = [k for k, v in vars(m).items() if type(v).__name__ == "builtin_function_or_method"]
    classes = [k for k, v in vars(m).items() if isinstance(v, type)]
    assert [f for f in FUNCTIONS if f in registered] == registered
    assert [c for c in CLASSES if c in classes] == classes
    assert {"lower_triangle", "install_diagnose", "set_log_level", "log_level",
            "set_log_sink"} <= set(registered)
    assert {"Settings", "KluSettings", "Interrupt"} <= set(classes)
    assert all(getattr(m, c).__module__ == "tovek" for c in classes)
    names = [k for k in vars(m) if k != "__file__"]  # the loader adds __file__ afterwards
    assert names[names.index("KRYLOV_TOL"):] == ["KRYLOV_TOL", "KRYLOV_MAX_ITER", *classes,
                                                  *registered, "__version__"]
