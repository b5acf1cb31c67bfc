// Our thin layer over the interpreter's C API: argument matching with the
// module's own TypeError texts, the self check, the thread binding and use
// state of reader objects, the panic exception, the OSError mapping and the
// boundary that turns C++ faults into Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cxxabi.h>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/log.h"
#include "io/byte_source.h"

namespace quarrix::binding {

// --- panic exception --------------------------------------------------------

// A BaseException subclass, made once; NULL with an error set on failure.
PyObject* panic_exception();
// Sets the panic exception with `message`.
void raise_panic(std::string_view message);

// --- exceptions held back while the core unwinds ---------------------------

// An exception raised by Python code that the core called back (a file-like
// object's `read`, a signal handler) that must reach the caller as itself:
// the core only knows error values, so the exception waits here, per thread,
// while the core returns its error, and `guarded` raises it at the end of
// the call. Takes the current exception; the first one kept wins.
void stash_exception();
bool exception_stashed();
// Raises the kept exception in place of whatever is set; false when none.
bool restore_stashed_exception();
// The core's interrupt poll: Python's pending signals (their handlers run
// here, on the main thread), kept as above when one raises.
bool poll_signals();
// The core's log sink: the line goes to logging.getLogger("quarrix") at
// DEBUG or WARNING. An exception raised there is kept as above, and the
// core's next interrupt poll stops the work. Called without the interpreter
// lock, both write to standard error instead of touching Python.
void log_to_python(LogLevel level, std::string_view line);
// The sink's question: whether that logger takes the level.
bool log_enabled_in_python(LogLevel level);

// Runs `f`, turning C++ faults into Python exceptions: std::bad_alloc into
// MemoryError, anything else into the panic exception. `on_error` is what
// the C API function returns on failure (NULL or -1). An exception kept
// during the call replaces its result.
template <class R, class F>
R guarded(R on_error, F&& f) {
    // One kept by an outer call is that call's to raise.
    const bool outer = exception_stashed();
    try {
        R result = f();
        if (outer || !restore_stashed_exception()) return result;
        if constexpr (std::is_pointer_v<R>) Py_XDECREF(result);
        return on_error;
    } catch (abi::__forced_unwind&) {
        // The interpreter ends this thread (a daemon thread at exit): let
        // the unwinding through, as it goes through the interpreter's frames.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown C++ exception");
    }
    if (!outer) restore_stashed_exception();
    return on_error;
}
template <class F>
PyObject* guarded(F&& f) {
    return guarded<PyObject*>(nullptr, std::forward<F>(f));
}

// --- arguments --------------------------------------------------------------

// Parameters of a function, all by position or keyword. The first
// `n_required` have no default.
struct Params {
    const char* func;  // as it appears in messages, e.g. "open()"
    const char* const* names;
    Py_ssize_t count;
    Py_ssize_t n_required;
};

// Matches a vectorcall argument list to `p`; out[i] is a borrowed reference
// or NULL for an omitted optional parameter. False with TypeError set.
bool match_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);
// The same for an argument tuple and keyword dictionary (tp_new).
bool match_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out);

// TypeError "argument '{name}': {text}".
void raise_argument_error(const char* name, std::string_view text);
// A str argument as UTF-8; false with TypeError "argument '...': '...'
// object cannot be converted to 'str'" for a non-string.
bool str_argument(PyObject* value, const char* name, std::string& out);

// --- classes ----------------------------------------------------------------

// The self check: true when `self` is an instance of `type`, else TypeError
// naming `class_name`.
bool self_check(PyObject* self, PyTypeObject* type, const char* class_name);

// Makes a heap type that cannot be subclassed, takes no attributes and, when
// `new_func` is NULL, cannot be instantiated. PyPy ignores both the missing
// base-type flag and a NULL tp_new, so both are also enforced by slots.
// `extra_flags` adds to the default flags (Py_TPFLAGS_HAVE_GC).
PyTypeObject* make_type(const char* name, int basicsize, PyType_Slot* slots, PyMethodDef* methods,
                        newfunc new_func, unsigned long extra_flags = 0);

// --- reader binding ---------------------------------------------------------

unsigned long current_thread();

// use_state: 0 free, >0 shared by that many calls, -1 exclusive.
enum class Use { Shared, Exclusive };

// Takes use of an object for the life of the guard.
class UseGuard {
public:
    UseGuard() = default;
    UseGuard(const UseGuard&) = delete;
    UseGuard& operator=(const UseGuard&) = delete;
    ~UseGuard() { release(); }
    // False when refused; the caller raises.
    bool acquire(int* state, Use use);
    void release();

private:
    int* state_ = nullptr;
    Use use_ = Use::Shared;
};

// --- errors -----------------------------------------------------------------

// Raises the OSError subclass that matches the error's errno, with its text
// as the only argument and the number as `errno`.
void raise_os_error(const IoError& error);

// Raises `type` with `message` and each of `notes` as an exception note
// (add_note, or __notes__ where the interpreter has no add_note).
void raise_with_notes(PyObject* type, const std::string& message, const std::vector<std::string>& notes);

// --- helpers ----------------------------------------------------------------

// Attribute lookup telling "no such attribute" apart from other failures:
// 1 found (*out new reference), 0 AttributeError (cleared), -1 other error.
int lookup_attr(PyObject* obj, PyObject* name, PyObject** out);

// An interned string kept in `slot`, made on first use: NULL with the error
// set when it cannot be made, and tried again by the next call.
PyObject* interned(PyObject*& slot, const char* text);

// ASCII upper-casing; other bytes stay as they are.
std::string ascii_upper(std::string_view text);

// Owned reference holder.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace quarrix::binding
