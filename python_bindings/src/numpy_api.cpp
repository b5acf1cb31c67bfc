/*
 * Builds one-dimensional float64 NumPy arrays by calling NumPy's C API through the function table
 * that its _multiarray_umath module exports in the _ARRAY_API capsule. load() imports the module,
 * keeps the table pointer for the process and turns any failure into the panic exception.
 * new_float64_array() copies the values into malloc'd memory, wraps that memory in a capsule whose
 * destructor frees it, builds the array over the memory and makes the capsule the array's base, so
 * the memory is freed when the array releases its base.
 */
#include "numpy_api.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace quarrix::numpy_api {

namespace {

// Slots of the _ARRAY_API table.
constexpr int SLOT_ARRAY_TYPE = 2;
constexpr int SLOT_NEW = 93;
constexpr int SLOT_SET_BASE_OBJECT = 282;
constexpr int NPY_DOUBLE = 12;
constexpr int NPY_ARRAY_CARRAY = 0x0001 | 0x0100 | 0x0400;  // C-contiguous, aligned, writeable

using NewFn = PyObject* (*)(PyTypeObject*, int, Py_intptr_t*, int, Py_intptr_t*, void*, int, int,
                            PyObject*);
using SetBaseFn = int (*)(PyObject*, PyObject*);

// Null until a load succeeds; once set, it is never cleared.
void** api = nullptr;

// Loads the table once; a failure is not remembered, so the next call retries.
void** load() {
    if (api) return api;
    std::string why;
    // The newer module path is tried first, and the older one only when that import fails.
    PyObject* module = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (!module) {
        PyErr_Clear();
        module = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    if (!module) {
        PyObject *type, *value, *tb;
        // The import error becomes text for the panic message and is then dropped, so only the
        // panic exception is left set.
        PyErr_Fetch(&type, &value, &tb);
        PyObject* text = value ? PyObject_Str(value) : nullptr;
        if (text && PyUnicode_AsUTF8(text)) why = PyUnicode_AsUTF8(text);
        PyErr_Clear();
        Py_XDECREF(text);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    } else {
        PyObject* capsule = PyObject_GetAttrString(module, "_ARRAY_API");
        Py_DECREF(module);
        if (capsule && PyCapsule_CheckExact(capsule)) {
            void* table = PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule));
            if (table) api = static_cast<void**>(table);
        }
        // The module keeps the capsule and its table alive for the process.
        Py_XDECREF(capsule);
        if (!api) why = "no _ARRAY_API capsule";
        PyErr_Clear();
    }
    if (!api) {
        binding::raise_panic("Failed to access NumPy array API capsule: " + why);
        return nullptr;
    }
    return api;
}

constexpr const char* BUFFER_NAME = "quarrix.array_memory";

void free_buffer(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, BUFFER_NAME)); }

}  // namespace

PyObject* new_float64_array(const double* values, Py_ssize_t n) {
    void** table = load();
    if (!table) return nullptr;

    // At least one element is allocated, so n == 0 still gives a non-null pointer, which
    // PyCapsule_New requires.
    auto* memory = static_cast<double*>(std::malloc(sizeof(double) * (n > 0 ? n : 1)));
    if (!memory) return PyErr_NoMemory();
    std::memcpy(memory, values, sizeof(double) * n);
    // From here the capsule owns the memory; a direct free is needed only when the capsule could
    // not be made.
    PyObject* owner = PyCapsule_New(memory, BUFFER_NAME, free_buffer);
    if (!owner) {
        std::free(memory);
        return nullptr;
    }
    Py_intptr_t dims[1] = {n};
    Py_intptr_t strides[1] = {sizeof(double)};
    auto array_new = reinterpret_cast<NewFn>(table[SLOT_NEW]);
    auto set_base = reinterpret_cast<SetBaseFn>(table[SLOT_SET_BASE_OBJECT]);
    auto* array_type = static_cast<PyTypeObject*>(table[SLOT_ARRAY_TYPE]);
    PyObject* array = array_new(array_type, 1, dims, NPY_DOUBLE, strides, memory, 0,
                                NPY_ARRAY_CARRAY, nullptr);
    if (!array) {
        // Releasing the capsule frees the memory through free_buffer.
        Py_DECREF(owner);
        return nullptr;
    }
    // Steals `owner` whether it succeeds or not.
    if (set_base(array, owner) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

}  // namespace quarrix::numpy_api
