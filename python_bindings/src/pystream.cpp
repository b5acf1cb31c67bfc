#include "pystream.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "common/interrupt.h"
#include "io/bytes_source.h"
#include "io/file_sink.h"
#include "io/file_source.h"

namespace quarrix::pystream {

namespace {

// Made by the first reader_from, which every read comes after.
PyObject* read_name() {
    static PyObject* name = nullptr;
    return binding::interned(name, "read");
}

// A URL only by its scheme: "http_cache/house.schem" is a file name.
bool is_http(const char* text, std::size_t size) {
    auto starts_with = [&](std::string_view scheme) {
        if (size < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != scheme[i]) return false;
        }
        return true;
    };
    return starts_with("http://") || starts_with("https://");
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

// A failure while the text is made is dropped, but Ctrl-C and the like are
// kept to be raised.
void drop_error() {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) {
        binding::stash_exception();
    } else {
        PyErr_Clear();
    }
}

std::string exception_text(PyObject* type, PyObject* value) {
    std::string out;
    PyObject* qualname = PyObject_GetAttrString(type, "__qualname__");
    if (!utf8_lossy(qualname, out)) out = "<unknown>";
    Py_XDECREF(qualname);
    drop_error();
    // Only a failing str() counts as failed; a text it gives is kept.
    std::string text;
    PyObject* str = value ? PyObject_Str(value) : nullptr;
    out += ": ";
    out += utf8_lossy(str, text) ? text : "<exception str() failed>";
    Py_XDECREF(str);
    drop_error();
    return out;
}

}  // namespace

PyStreamAdapter::PyStreamAdapter(PyObject* o) : obj(o) {}

IoResult<std::size_t> PyStreamAdapter::read(std::uint8_t* buf, std::size_t n) {
    // Every read comes from a method of ours, so this thread holds the
    // interpreter lock already and Python is called on its thread state as
    // it is. No reference is held in a destructor across the call: at exit
    // the interpreter may end a daemon thread inside it by unwinding.
    if (!failure.empty()) return IoError{0, failure};
    // An exception that waits to be raised: no Python runs before it is.
    if (binding::exception_stashed()) return IoError{0, INTERRUPTED_MESSAGE};
    PyObject* count = PyLong_FromSize_t(n);
    PyObject* result = count ? PyObject_CallMethodObjArgs(obj, read_name(), count, nullptr) : nullptr;
    Py_XDECREF(count);
    if (!result) {
        // Ctrl-C, sys.exit() and the like are no input errors: they reach
        // the caller as themselves once the reader has given up.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            binding::stash_exception();
            return IoError{0, INTERRUPTED_MESSAGE};
        }
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        std::string message = type ? exception_text(type, value) : "<unknown>: ";
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return IoError{0, std::move(message)};
    }
    binding::Ref answer(result);
    if (!PyBytes_Check(result)) return IoError{0, "Failed to extract bytes "};
    std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(result));
    if (size > n) {
        // The surplus cannot be given back, so every later read fails too.
        failure = "read() returned " + std::to_string(size) + " bytes, more than the " + std::to_string(n) +
                  " requested";
        return IoError{0, failure};
    }
    std::memcpy(buf, PyBytes_AS_STRING(result), size);
    return size;
}

Input reader_from(PyObject* input) {
    if (PyUnicode_Check(input)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(input, &size);
        if (!text) return {};
        if (is_http(text, size)) {
            PyErr_SetString(PyExc_NotImplementedError, "HTTP not linked");
            return {};
        }
        if (refuse_nul(text, size)) return {};
        auto opened = open_file_source(std::string(text, static_cast<std::size_t>(size)));
        if (!opened) {
            binding::raise_os_error(opened.error());
            return {};
        }
        return {binding::Ref(), std::move(opened).value()};
    }
    if (PyBytes_Check(input)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(input));
        std::vector<std::uint8_t> copy(data, data + PyBytes_GET_SIZE(input));
        return {binding::Ref(), std::make_unique<BytesSource>(std::move(copy))};
    }
    PyObject* name = read_name();
    if (!name) return {};
    PyObject* read = nullptr;
    int found = binding::lookup_attr(input, name, &read);
    if (found < 0) return {};
    if (found > 0) {
        // Looked up again at each read; only its presence counts here.
        Py_DECREF(read);
        Py_INCREF(input);
        return {binding::Ref(input), std::make_unique<PyStreamAdapter>(input)};
    }
    PyErr_SetString(PyExc_TypeError, "Input must be a path, URL, bytes, or file-like object");
    return {};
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
