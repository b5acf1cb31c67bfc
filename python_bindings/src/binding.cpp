#include "binding.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pythread.h"

namespace quarrix::binding {

// --- panic exception --------------------------------------------------------

PyObject* panic_exception() {
    static PyObject* type = nullptr;
    if (!type) {
        // Derived from BaseException so that `except Exception` does not
        // swallow internal faults.
        type = PyErr_NewException("quarrix.PanicException", PyExc_BaseException, nullptr);
    }
    return type;
}

void raise_panic(std::string_view message) {
    PyObject* type = panic_exception();
    if (!type) return;  // the failure to make the class is already set
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// --- exceptions held back while the core unwinds ---------------------------

namespace {

struct Stash {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
// The interpreter lock is released inside Python code that the core calls,
// so another thread may run a call of ours meanwhile: one slot per thread.
thread_local Stash stash;

}  // namespace

void stash_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (stash.type || !type) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return;
    }
    stash = Stash{type, value, tb};
}

bool exception_stashed() { return stash.type != nullptr; }

bool restore_stashed_exception() {
    if (!stash.type) return false;
    Stash kept = stash;
    stash = Stash{};
    PyErr_Clear();
    PyErr_Restore(kept.type, kept.value, kept.traceback);
    return true;
}

#ifdef PYPY_VERSION
namespace {

// PyPy's PyErr_CheckSignals does nothing; its interpreter runs the pending
// signal handlers where a Python loop jumps back, so a tiny one serves.
// Making it runs Python code too, where a pending handler may raise (the
// first poll can come while a signal waits, in an interrupted open): that
// exception is kept as the poll's answer, and the next poll makes it again.
PyObject* signal_tick() {
    static PyObject* tick = nullptr;
    if (tick) return tick;
    Ref globals(PyDict_New());
    if (globals && PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) == 0) {
        Ref done(PyRun_String("def tick():\n    for _ in (0, 1):\n        pass\n", Py_file_input, globals.get(),
                              globals.get()));
        tick = done ? PyDict_GetItemString(globals.get(), "tick") : nullptr;
        Py_XINCREF(tick);
    }
    if (!tick) stash_exception();
    return tick;
}

}  // namespace
#endif

bool poll_signals() {
    if (exception_stashed()) return true;
#ifdef PYPY_VERSION
    PyObject* tick = signal_tick();
    if (!tick) return exception_stashed();
    PyObject* ran = PyObject_CallObject(tick, nullptr);
    if (ran) {
        Py_DECREF(ran);
        return false;
    }
#else
    if (PyErr_CheckSignals() == 0) return false;
#endif
    stash_exception();
    return true;
}

namespace {

// The "quarrix" logger, looked up once: getLogger gives the same object for
// a name for the life of the process. The module declares that it does not
// support several interpreters, so one reference serves the process. The
// lookup runs Python code, which may let another thread in to look it up
// too: the first to finish keeps its reference. NULL with the error set.
PyObject* quarrix_logger() {
    static PyObject* logger = nullptr;
    if (logger) return logger;
    Ref logging(PyImport_ImportModule("logging"));
    PyObject* found = logging ? PyObject_CallMethod(logging.get(), "getLogger", "s", "quarrix") : nullptr;
    if (!found) return nullptr;
    if (logger) {
        Py_DECREF(found);
    } else {
        logger = found;
    }
    return logger;
}

int logging_level(LogLevel level) { return level == LogLevel::Debug ? 10 : 30; }  // DEBUG, WARNING

// Python may be called only with the interpreter lock held; the core logs
// only inside calls of ours, which hold it, so this is a fault of the caller.
bool lock_held() { return PyGILState_Check() != 0; }

}  // namespace

bool log_enabled_in_python(LogLevel level) {
    // Without the lock the line goes to standard error, so it is taken; with
    // an exception waiting, the line is where the work stops.
    if (!lock_held() || exception_stashed()) return true;
    PyObject* logger = quarrix_logger();
    Ref enabled(logger ? PyObject_CallMethod(logger, "isEnabledFor", "i", logging_level(level)) : nullptr);
    const int on = enabled ? PyObject_IsTrue(enabled.get()) : -1;
    if (on >= 0) return on > 0;
    stash_exception();
    return true;
}

void log_to_python(LogLevel level, std::string_view line) {
    if (!lock_held()) {
        // No Python to reach: the core's own fallback, whole, on one write.
        std::string text(line);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        return;
    }
    // Python runs no more once an exception waits to be raised.
    if (exception_stashed()) return;
    PyObject* logger = quarrix_logger();
    Ref text(logger ? PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace")
                    : nullptr);
    // The core asked log_enabled_in_python first; logging checks the level
    // again, which costs little next to the record.
    Ref done(text ? PyObject_CallMethod(logger, level == LogLevel::Debug ? "debug" : "warning", "O", text.get())
                  : nullptr);
    if (!done) stash_exception();
}

// --- arguments --------------------------------------------------------------

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (i + 1 == names.size()) {
                out += names.size() > 2 ? ", and " : " and ";
            } else {
                out += ", ";
            }
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

void raise_type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

bool check_positional(const Params& p, Py_ssize_t nargs) {
    if (nargs <= p.count) return true;
    const char* verb = nargs == 1 ? "was" : "were";
    std::string text = p.func;
    if (p.n_required == p.count) {
        text += " takes " + std::to_string(p.count) + " positional arguments but ";
    } else {
        text += " takes from " + std::to_string(p.n_required) + " to " + std::to_string(p.count) +
                " positional arguments but ";
    }
    text += std::to_string(nargs) + " " + verb + " given";
    raise_type_error(text);
    return false;
}

// Places one keyword argument; false with TypeError set.
bool place_keyword(const Params& p, PyObject* key, PyObject* value, PyObject** out) {
    if (!PyUnicode_Check(key)) {
        raise_type_error(std::string(p.func) + " keywords must be strings");
        return false;
    }
    for (Py_ssize_t i = 0; i < p.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0) {
            if (out[i]) {
                raise_type_error(std::string(p.func) + " got multiple values for argument '" +
                                 p.names[i] + "'");
                return false;
            }
            out[i] = value;
            return true;
        }
    }
    const char* name = PyUnicode_AsUTF8(key);
    if (!name) {
        PyErr_Clear();
        name = "?";
    }
    raise_type_error(std::string(p.func) + " got an unexpected keyword argument '" + name + "'");
    return false;
}

bool check_missing(const Params& p, PyObject** out) {
    std::vector<const char*> missing;
    for (Py_ssize_t i = 0; i < p.n_required; ++i) {
        if (!out[i]) missing.push_back(p.names[i]);
    }
    if (missing.empty()) return true;
    raise_type_error(std::string(p.func) + " missing " + std::to_string(missing.size()) +
                     " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                     ": " + quoted_list(missing));
    return false;
}

}  // namespace

bool match_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
    for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = nullptr;
    if (!check_positional(p, nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!place_keyword(p, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
        }
    }
    return check_missing(p, out);
}

bool match_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) {
    for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = nullptr;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!check_positional(p, nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(p, key, value, out)) return false;
        }
    }
    return check_missing(p, out);
}

void raise_argument_error(const char* name, std::string_view text) {
    raise_type_error(std::string("argument '") + name + "': " + std::string(text));
}

bool str_argument(PyObject* value, const char* name, std::string& out) {
    if (!PyUnicode_Check(value)) {
        raise_argument_error(name, std::string("'") + Py_TYPE(value)->tp_name +
                                       "' object cannot be converted to 'str'");
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return false;  // lone surrogates: the encoding error goes on
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

// --- classes ----------------------------------------------------------------

bool self_check(PyObject* self, PyTypeObject* type, const char* class_name) {
    if (self && type && PyObject_TypeCheck(self, type)) return true;
    if (!self || self == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", class_name);
    } else {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'",
                     Py_TYPE(self)->tp_name, class_name);
    }
    return false;
}

namespace {

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

PyObject* refuse_subclass(PyObject* cls, PyObject*, PyObject*) {
    // Called on the new subclass; its first base is our class.
    PyTypeObject* base = PyType_Check(cls) ? reinterpret_cast<PyTypeObject*>(cls)->tp_base : nullptr;
    PyErr_Format(PyExc_TypeError, "type '%s' is not an acceptable base type",
                 base ? base->tp_name : "?");
    return nullptr;
}

int refuse_setattr(PyObject* self, PyObject* name, PyObject*) {
    PyTypeObject* type = Py_TYPE(self);
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                     Py_TYPE(name)->tp_name);
        return -1;
    }
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) return -1;
    if (PyObject_HasAttr(reinterpret_cast<PyObject*>(type), name)) {
        PyErr_Format(PyExc_AttributeError, "'%s' object attribute '%s' is read-only",
                     type->tp_name, text);
    } else {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", type->tp_name,
                     text);
    }
    return -1;
}

PyObject* builtins_name() {
    static PyObject* name = nullptr;
    return interned(name, "builtins");
}

// CPython warns about type specs whose name has no module part; the bare
// name is intended, so the warning is silenced for the one call.
PyObject* from_spec_quietly(PyType_Spec* spec) {
#ifdef PYPY_VERSION
    return PyType_FromSpec(spec);
#else
    Ref warnings(PyImport_ImportModule("warnings"));
    if (!warnings) return nullptr;
    Ref guard(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
    if (!guard) return nullptr;
    Ref entered(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
    if (!entered) return nullptr;
    Ref filtered(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore",
                                     PyExc_DeprecationWarning));
    PyObject* type = filtered ? PyType_FromSpec(spec) : nullptr;
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    Ref exited(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (!exited) {
        Py_XDECREF(type);
        Py_XDECREF(et);
        Py_XDECREF(ev);
        Py_XDECREF(etb);
        return nullptr;
    }
    PyErr_Restore(et, ev, etb);
    return type;
#endif
}

}  // namespace

PyTypeObject* make_type(const char* name, int basicsize, PyType_Slot* slots, PyMethodDef* methods,
                        newfunc new_func, unsigned long extra_flags) {
    // The type lives for the whole process, and so do these tables.
    auto* method_table = new std::vector<PyMethodDef>();
    for (PyMethodDef* m = methods; m && m->ml_name; ++m) method_table->push_back(*m);
    method_table->push_back(PyMethodDef{"__init_subclass__",
                                        reinterpret_cast<PyCFunction>(
                                            reinterpret_cast<void (*)(void)>(refuse_subclass)),
                                        METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr});
    method_table->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});

    auto* slot_table = new std::vector<PyType_Slot>();
    for (PyType_Slot* s = slots; s && s->slot; ++s) slot_table->push_back(*s);
    slot_table->push_back({Py_tp_methods, method_table->data()});
    slot_table->push_back({Py_tp_setattro, reinterpret_cast<void*>(refuse_setattr)});
    unsigned long flags = Py_TPFLAGS_DEFAULT | extra_flags;
#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x030A0000
    flags |= Py_TPFLAGS_IMMUTABLETYPE;
    if (!new_func) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
    slot_table->push_back({Py_tp_new, reinterpret_cast<void*>(new_func ? new_func : refuse_new)});
    slot_table->push_back({0, nullptr});

    auto* spec = new PyType_Spec{name, basicsize, 0, static_cast<unsigned int>(flags),
                                 slot_table->data()};
    PyObject* type = from_spec_quietly(spec);
    if (!type) return nullptr;
    // A bare name means no module, which the interpreter spells "builtins";
    // PyPy would otherwise take the importing frame's module.
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
    PyObject* module = builtins_name();
    if (!dict || !module || PyDict_SetItemString(dict, "__module__", module) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    return reinterpret_cast<PyTypeObject*>(type);
}

// --- reader binding ---------------------------------------------------------

unsigned long current_thread() { return PyThread_get_thread_ident(); }

bool UseGuard::acquire(int* state, Use use) {
    if (use == Use::Exclusive) {
        if (*state != 0) return false;
        *state = -1;
    } else {
        if (*state < 0) return false;
        ++*state;
    }
    state_ = state;
    use_ = use;
    return true;
}

void UseGuard::release() {
    if (!state_) return;
    if (use_ == Use::Exclusive) {
        *state_ = 0;
    } else {
        --*state_;
    }
    state_ = nullptr;
}

// --- errors -----------------------------------------------------------------

namespace {

PyObject* os_error_class(int e) {
    switch (e) {
        case ENOENT: return PyExc_FileNotFoundError;
        case EACCES:
        case EPERM: return PyExc_PermissionError;
        case EISDIR: return PyExc_IsADirectoryError;
        case ENOTDIR: return PyExc_NotADirectoryError;
        case EEXIST: return PyExc_FileExistsError;
        case EINTR: return PyExc_InterruptedError;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EALREADY:
        case EINPROGRESS: return PyExc_BlockingIOError;
        case ETIMEDOUT: return PyExc_TimeoutError;
        case EPIPE:
        case ESHUTDOWN: return PyExc_BrokenPipeError;
        case ECONNREFUSED: return PyExc_ConnectionRefusedError;
        case ECONNABORTED: return PyExc_ConnectionAbortedError;
        case ECONNRESET: return PyExc_ConnectionResetError;
        case ENOMEM: return PyExc_MemoryError;
        default: return PyExc_OSError;
    }
}

// A new instance of `type` whose only argument is `message`.
PyObject* new_exception(PyObject* type, const std::string& message) {
    Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    return text ? PyObject_CallFunctionObjArgs(type, text.get(), nullptr) : nullptr;
}

void raise_exception(PyObject* exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
}

}  // namespace

void raise_os_error(const IoError& error) {
    PyObject* type = os_error_class(error.os_errno);
    Ref e(new_exception(type, error.message));
    if (!e) return;
    // Only the number: with `strerror` set too, str() would change.
    if (error.os_errno != 0 && type != PyExc_MemoryError) {
        Ref number(PyLong_FromLong(error.os_errno));
        if (!number || PyObject_SetAttrString(e.get(), "errno", number.get()) < 0) return;
    }
    raise_exception(e.get());
}

void raise_with_notes(PyObject* type, const std::string& message, const std::vector<std::string>& notes) {
    Ref e(new_exception(type, message));
    if (!e) return;
    if (!notes.empty()) {
        Ref list(PyList_New(0));
        if (!list) return;
        for (const auto& note : notes) {
            Ref text(PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
            if (!text || PyList_Append(list.get(), text.get()) < 0) return;
        }
        static PyObject* add_note_name = nullptr;
        PyObject* name = interned(add_note_name, "add_note");
        PyObject* add = nullptr;
        int found = name ? lookup_attr(e.get(), name, &add) : -1;
        if (found < 0) return;
        Ref method(add);
        if (found == 0) {
            // Before add_note (PyPy 3.9), the same list where tracebacks look.
            if (PyObject_SetAttrString(e.get(), "__notes__", list.get()) < 0) return;
        } else {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
                Ref done(PyObject_CallFunctionObjArgs(add, PyList_GET_ITEM(list.get(), i), nullptr));
                if (!done) return;
            }
        }
    }
    raise_exception(e.get());
}

// --- helpers ----------------------------------------------------------------

int lookup_attr(PyObject* obj, PyObject* name, PyObject** out) {
    *out = PyObject_GetAttr(obj, name);
    if (*out) return 1;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

PyObject* interned(PyObject*& slot, const char* text) {
    if (!slot) slot = PyUnicode_InternFromString(text);
    return slot;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace quarrix::binding
