// The module definition: multi-phase initialisation with one execution step
// that adds `open` and `QuarrixReader`, each also listed in __all__.
#include "binding.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "reader.h"

namespace {

using quarrix::binding::guarded;

// Appends `name` to the module's __all__, creating the list on first use.
int add_to_all(PyObject* module, const char* name) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (!dict) return -1;
    PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
    if (!all) {
        quarrix::binding::Ref list(PyList_New(0));
        if (!list || PyDict_SetItemString(dict, "__all__", list.get()) < 0) return -1;
        all = list.get();
        quarrix::binding::Ref n(PyUnicode_FromString(name));
        return n && PyList_Append(all, n.get()) == 0 ? 0 : -1;
    }
    quarrix::binding::Ref n(PyUnicode_FromString(name));
    return n && PyList_Append(all, n.get()) == 0 ? 0 : -1;
}

int module_exec(PyObject* module) {
    return guarded<int>(-1, [&]() -> int {
        if (!module) return -1;
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
            return -1;
        }
#if !defined(Py_mod_multiple_interpreters) && !defined(PYPY_VERSION)
        // Without the slot below, refuse a sub-interpreter here, with the
        // text that interpreters with the slot give.
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
            PyErr_SetString(PyExc_ImportError, "module quarrix does not support loading in subinterpreters");
            return -1;
        }
#endif
        // Long loops of the core answer Ctrl-C.
        quarrix::set_interrupt_poll(quarrix::binding::poll_signals);
        // The core's lines for people (MCEdit's conversions) go to Python's
        // logging, where the program controls them.
        quarrix::set_log_sink(quarrix::binding::log_to_python, quarrix::binding::log_enabled_in_python);
        if (PyModule_AddFunctions(module, quarrix::reader::open_definition()) < 0) return -1;
        if (add_to_all(module, "open") < 0) return -1;

        PyObject* type = quarrix::reader::reader_type();
        if (!type) return -1;
        if (PyModule_AddObject(module, "QuarrixReader", type) < 0) {
            Py_DECREF(type);
            return -1;
        }
        return add_to_all(module, "QuarrixReader");
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    // The log sink, the interrupt poll, the logger and the NumPy interface
    // are the process's, not an interpreter's: a sub-interpreter gets an
    // ImportError rather than objects of another interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quarrix", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_quarrix(void) { return PyModuleDef_Init(&module_def); }
