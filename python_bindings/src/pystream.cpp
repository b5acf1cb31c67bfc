#include "pystream.h"

#include <cstring>
#include <vector>

#include "io/bytes_source.h"
#include "io/file_sink.h"
#include "io/file_source.h"

namespace quarrix::pystream {

namespace {

// Interned attribute name, made once.
PyObject* read_name() {
    static PyObject* name = PyUnicode_InternFromString("read");
    return name;
}

bool is_http(const char* text, std::size_t size) {
    return size >= 4 && std::memcmp(text, "http", 4) == 0;
}

// Paths go to the OS as C strings; an embedded NUL would silently cut them.
bool refuse_nul(const char* text, std::size_t size) {
    if (std::memchr(text, '\0', size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return true;
    }
    return false;
}

// A str as UTF-8; lone surrogates, which UTF-8 cannot carry, become '?'.
bool utf8_lossy(PyObject* str, std::string& out) {
    if (!str || !PyUnicode_Check(str)) return false;
    PyObject* encoded = PyUnicode_AsEncodedString(str, "utf-8", "replace");
    if (!encoded) return false;
    out.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return true;
}

std::string exception_text(PyObject* type, PyObject* value) {
    std::string out;
    PyObject* qualname = PyObject_GetAttrString(type, "__qualname__");
    if (!utf8_lossy(qualname, out)) out = "<unknown>";
    Py_XDECREF(qualname);
    PyErr_Clear();
    // Only a failing str() counts as failed; a text it gives is kept.
    std::string text;
    PyObject* str = value ? PyObject_Str(value) : nullptr;
    out += ": ";
    out += utf8_lossy(str, text) ? text : "<exception str() failed>";
    Py_XDECREF(str);
    PyErr_Clear();
    return out;
}

}  // namespace

PyStreamAdapter::PyStreamAdapter(PyObject* o) : obj(o) { Py_INCREF(obj); }

PyStreamAdapter::~PyStreamAdapter() {
    PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(obj);
    PyGILState_Release(gil);
}

IoResult<std::size_t> PyStreamAdapter::read(std::uint8_t* buf, std::size_t n) {
    PyGILState_STATE gil = PyGILState_Ensure();
    struct Release {
        PyGILState_STATE g;
        ~Release() { PyGILState_Release(g); }
    } release{gil};

    binding::Ref count(PyLong_FromSize_t(n));
    binding::Ref result(count ? PyObject_CallMethodObjArgs(obj, read_name(), count.get(), nullptr)
                              : nullptr);
    if (!result) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        std::string message = type ? exception_text(type, value) : "<unknown>: ";
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return IoError{0, std::move(message)};
    }
    if (!PyBytes_Check(result.get())) return IoError{0, "Failed to extract bytes "};
    std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(result.get()));
    std::size_t k = size < n ? size : n;
    std::memcpy(buf, PyBytes_AS_STRING(result.get()), k);
    return k;
}

std::unique_ptr<ByteSource> reader_from(PyObject* input) {
    if (PyUnicode_Check(input)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(input, &size);
        if (!text) return nullptr;
        if (is_http(text, size)) {
            PyErr_SetString(PyExc_NotImplementedError, "HTTP not linked");
            return nullptr;
        }
        if (refuse_nul(text, size)) return nullptr;
        auto opened = open_file_source(std::string(text, static_cast<std::size_t>(size)));
        if (!opened) {
            binding::raise_os_error(opened.error());
            return nullptr;
        }
        return std::move(opened).value();
    }
    if (PyBytes_Check(input)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(input));
        std::vector<std::uint8_t> copy(data, data + PyBytes_GET_SIZE(input));
        return std::make_unique<BytesSource>(std::move(copy));
    }
    PyObject* read = nullptr;
    int found = binding::lookup_attr(input, read_name(), &read);
    if (found < 0) return nullptr;
    if (found > 0) {
        // Looked up again at each read; only its presence counts here.
        Py_DECREF(read);
        return std::make_unique<PyStreamAdapter>(input);
    }
    PyErr_SetString(PyExc_TypeError, "Input must be a path, URL, bytes, or file-like object");
    return nullptr;
}

std::unique_ptr<FileSink> writer_from(std::string path) {
    if (is_http(path.data(), path.size())) {
        PyErr_SetString(PyExc_NotImplementedError, "HTTP not linked");
        return nullptr;
    }
    if (refuse_nul(path.data(), path.size())) return nullptr;
    auto created = replace_file_sink(path);
    if (!created) {
        binding::raise_os_error(created.error());
        return nullptr;
    }
    return std::move(created).value();
}

}  // namespace quarrix::pystream
