// The module's entry point: builds `_tovek` and registers, in order, the two Krylov constants,
// the classes, the functions and `__version__`. Nothing else happens at import: NumPy, SciPy,
// the log level, the calibration and the worker pools are all created on first use.

#include "common/errors.hpp"
#include "common/arrays.hpp"
#include "common/exiting.hpp"
#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "common/types.hpp"
#include "factor/auto.hpp"
#include "factor/klu.hpp"
#include "factor/ldlt.hpp"
#include "factor/lu.hpp"
#include "factor/recycle.hpp"
#include "functions/install_diagnose.hpp"
#include "functions/lower_triangle.hpp"
#include "krylov/plain.hpp"
#include "krylov/result.hpp"
#include "logging/log_functions.hpp"

#include "settings/interrupt.hpp"
#include "settings/klu_settings.hpp"
#include "settings/settings.hpp"
#include "symbolic/auto_entry.hpp"
#include "symbolic/auto_symbolic.hpp"
#include "symbolic/klu_entry.hpp"
#include "symbolic/klu_symbolic.hpp"
#include "symbolic/supernodal_entry.hpp"
#include "symbolic/supernodal_symbolic.hpp"

namespace tovek::py {
namespace {

// Drops the state's references when the module is deallocated without a prior collection. The
// garbage collector may already have cleared the same state, so `state_clear` has to tolerate a
// second run.
void module_free(void* module) { (void)state_clear(static_cast<PyObject*>(module)); }

// The null entries after the size are the method table and the slots. Functions are added one by
// one in `create_module`, and `PyModule_Create` accepts only a definition without slots. The state
// memory starts zeroed, so the type fields are null until they are assigned.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tovek",
    "",  // the module docstring is the empty text
    sizeof(ModuleState),
    nullptr,
    nullptr,
    state_traverse,
    state_clear,
    module_free,
};

// The module serves one interpreter per process. A second import in the same interpreter
// returns this object without registering again (the interpreter would otherwise call the
// entry point anew for a module with state).
PyObject* the_module = nullptr;
// Set together with `the_module` and only compared by address, never dereferenced.
PyInterpreterState* the_interpreter = nullptr;

// Takes over a new reference that may be null: `check` throws while the error of the failed
// constructor is still pending, so callers can pass its result straight in. The module takes its
// own reference and `value` drops the other.
void add_constant(PyObject* module, const char* name, PyRef value) {
    check_status(PyModule_AddObjectRef(module, name, check(value.get())));
}

// The attribute name is the part of the type's name after the last dot, so "tovek.Interrupt" is
// added as `Interrupt`. The module takes its own reference; the one from the make function stays
// with the state field.
void add_class(PyObject* module, PyTypeObject* type) {
    check_status(PyModule_AddType(module, type));
}

// `module` is passed as the function's `self`, which is how `set_log_sink` receives it. The
// module's name is passed separately and becomes the function's `__module__`.
void add_function(PyObject* module, PyMethodDef* def) {
    PyRef name = PyRef::steal(check(PyModule_GetNameObject(module)));
    PyRef fn = PyRef::steal(check(PyCFunction_NewEx(def, module, name.get())));
    check_status(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
}

// Until the final `release`, the local `PyRef` owns the module, so a throw at any step drops the
// half-built module and no partial one is returned.
PyObject* create_module() {
    PyRef module = PyRef::steal(check(PyModule_Create(&module_def)));
    ModuleState& state = state_of_module(module.get());

    add_constant(module.get(), "KRYLOV_TOL", PyRef::steal(PyFloat_FromDouble(1e-8)));
    add_constant(module.get(), "KRYLOV_MAX_ITER", PyRef::steal(PyLong_FromLong(400)));

    // Kept in the state but not added as an attribute, so it is no public name of the module.
    state.owned_buffer_type = make_owned_buffer_type(module.get());
    // The assignment inside the argument stores the new type in the state before `add_class` can
    // throw, so the reference already has an owner if adding fails. The class lines below rely on
    // the same order.
    add_class(module.get(), state.settings_type = settings::make_settings_type(module.get()));
    add_class(module.get(),
              state.klu_settings_type = settings::make_klu_settings_type(module.get()));
    add_class(module.get(), state.interrupt_type = settings::make_interrupt_type(module.get()));
    add_class(module.get(), state.ldlt_type = factor::make_ldlt_type(module.get()));
    add_class(module.get(), state.lu_type = factor::make_lu_type(module.get()));
    add_class(module.get(), state.klu_type = factor::make_klu_type(module.get()));
    add_class(module.get(), state.auto_type = factor::make_auto_type(module.get()));
    add_class(module.get(), state.recycle_type = factor::make_recycle_type(module.get()));
    add_class(module.get(),
              state.ldlt_symbolic_type = symbolic::make_ldlt_symbolic_type(module.get()));
    add_class(module.get(),
              state.lu_symbolic_type = symbolic::make_lu_symbolic_type(module.get()));
    add_class(module.get(),
              state.klu_symbolic_type = symbolic::make_klu_symbolic_type(module.get()));
    add_class(module.get(),
              state.auto_symbolic_type = symbolic::make_auto_symbolic_type(module.get()));
    add_class(module.get(),
              state.krylov_result_type = krylov::make_krylov_result_type(module.get()));

    // Classes and functions are added here in their fixed order as they are built.
    add_function(module.get(), &symbolic::ldlt_factor_def);
    add_function(module.get(), &symbolic::lu_factor_def);
    add_function(module.get(), &symbolic::klu_factor_def);
    add_function(module.get(), &symbolic::auto_factor_def);
    add_function(module.get(), &symbolic::analyze_ldlt_def);
    add_function(module.get(), &symbolic::analyze_lu_def);
    add_function(module.get(), &symbolic::analyze_klu_def);
    add_function(module.get(), &symbolic::analyze_auto_def);
    add_function(module.get(), &lower_triangle_def);
    add_function(module.get(), &krylov::gmres_plain_def);
    add_function(module.get(), &krylov::gmres_block_plain_def);
    add_function(module.get(), &krylov::cocg_plain_def);
    add_function(module.get(), &krylov::cocr_plain_def);
    add_function(module.get(), &install_diagnose_def);
    add_function(module.get(), &set_log_level_def);
    add_function(module.get(), &log_level_def);
    add_function(module.get(), &set_log_sink_def);

    add_constant(module.get(), "__version__", PyRef::steal(PyUnicode_FromString("1.5.0")));
    return module.release();
}

}  // namespace
}  // namespace tovek::py

// The import system looks up "PyInit_" followed by the module name, hence the double underscore
// for `_tovek`. C linkage and default visibility keep that symbol unmangled and exported.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tovek() {
    using namespace tovek::py;
    return guarded<PyObject*>(nullptr, []() -> PyObject* {
        PyInterpreterState* interp = PyInterpreterState_Get();
        if (the_module) {
            // The cached module and its types belong to the interpreter that created them, so a
            // different one gets an `ImportError` instead of foreign objects.
            if (interp != the_interpreter)
                raise(PyExc_ImportError, "_tovek serves one interpreter per process");
            return Py_NewRef(the_module);
        }
        // If `create_module` throws, `the_module` is still null, so a repeated import passes
        // through here again.
        register_exit_mark();
        PyObject* module = create_module();
        // Cached only after the build succeeded, so a failed import leaves nothing behind. The
        // caller gets one reference and this static pointer keeps a second, which keeps the cached
        // object alive even when `sys.modules` drops it.
        the_module = Py_NewRef(module);
        the_interpreter = interp;
        return module;
    });
}
