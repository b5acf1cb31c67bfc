#include "reader.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/gzip_chain.h"
#include "pystream.h"
#include "shared.h"
#include "stream/any_reader.h"
#include "stream/mojang_reader.h"
#include "stream/mojang_writer.h"
#include "stream/qrx_reader.h"
#include "stream/qrx_writer.h"
#include "stream/sponge_reader.h"
#include "stream/sponge_writer.h"
#include "stream/stream.h"

namespace quarrix::reader {

using binding::guarded;
using binding::Ref;
using binding::Use;

namespace {

constexpr std::size_t BULK_SIZE = 1024;
constexpr const char* CLASS_NAME = "QuarrixReader";
constexpr const char* FULL_NAME = "quarrix::reader::QuarrixReader";

// Every field must be valid when all zero: PyPy's object.__new__ can make
// such an object without `open`.
struct ReaderObject {
    PyObject_HEAD
    SchematicInputStream* stream;  // owned; NULL once closed
    // The file-like object the stream reads, if any: its adapter borrows
    // this reference, so it goes with the stream.
    PyObject* file_like;
    bool entered;
    bool iterating;
    unsigned long creating_thread;
    int use_state;
};

PyTypeObject* type_ = nullptr;

void raise_text(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void raise_runtime(const std::string& message) { raise_text(PyExc_RuntimeError, message); }

PyObject* none() { Py_RETURN_NONE; }

// A message of the stream. When detection found no reader for the input,
// each candidate's own reason for refusing it goes with it as a note.
void raise_stream_error(const ReaderObject* r, const std::string& message) {
    std::vector<std::string> notes;
    if (const auto* any = dynamic_cast<const AnySchematicInputStream*>(r->stream)) notes = any->rejections();
    binding::raise_with_notes(PyExc_RuntimeError, message, notes);
}

void release_stream(ReaderObject* r) {
    // Cleared first: releasing a file-like object may run Python code.
    SchematicInputStream* s = r->stream;
    r->stream = nullptr;
    delete s;
    Py_CLEAR(r->file_like);
}

bool on_creating_thread(const ReaderObject* r) {
    return r->creating_thread == 0 || r->creating_thread == binding::current_thread();
}

// Releasing the stream from the collector or the destructor, where no error
// may be left set.
void release_stream_quietly(PyObject* self) {
    guarded<int>(0, [&] {
        release_stream(reinterpret_cast<ReaderObject*>(self));
        return 0;
    });
    if (PyErr_Occurred()) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

// The calling protocol after the argument check: self check, thread check
// and use. On refusal the error is set and `reader` is NULL.
class Call {
public:
    Call(PyObject* self, Use use, bool panic_on_refusal = false) {
        if (!binding::self_check(self, type_, CLASS_NAME)) return;
        auto* r = reinterpret_cast<ReaderObject*>(self);
        unsigned long here = binding::current_thread();
        if (r->creating_thread == 0) {
            binding::raise_panic("QuarrixReader object was not made by open()");
            return;
        }
        if (r->creating_thread != here) {
            binding::raise_panic(std::string("assertion failed: ") + FULL_NAME +
                                 " is unsendable, but sent to another thread (created on thread " +
                                 std::to_string(r->creating_thread) + ", called on thread " +
                                 std::to_string(here) + ")");
            return;
        }
        if (!guard_.acquire(&r->use_state, use)) {
            if (use == Use::Shared) {
                raise_runtime("Already mutably borrowed");
            } else if (panic_on_refusal) {
                binding::raise_panic("Already borrowed");
            } else {
                raise_runtime("Already borrowed");
            }
            return;
        }
        reader = r;
    }
    ReaderObject* reader = nullptr;

private:
    binding::UseGuard guard_;
};

// Tells PyPy's collector about memory that the value objects hold outside
// its heap. Per bulk: the bytes they hold, those it has dropped but not yet
// freed included, so that major collections keep pace with the objects a
// loop makes; the count grows while dropped objects pile up, pushing harder
// the longer they do, and the cap keeps a loop that holds millions of
// results from collecting far too often (a fixed amount per block cannot
// serve both kinds of loop). A whole list made at once is followed by a major
// collection, which keeps the peak of read_full where it was.
void memory_pressure(std::size_t blocks, bool whole) {
#ifdef PYPY_VERSION
    static PyObject* add = nullptr;
    static bool looked = false;
    if (!looked) {
        looked = true;
        if (PyObject* pypy = PyImport_ImportModule("__pypy__")) {
            add = PyObject_GetAttrString(pypy, "add_memory_pressure");
            Py_DECREF(pypy);
        }
        PyErr_Clear();
    }
    constexpr std::size_t CAP_PER_BLOCK = 16384, WHOLE_PER_BLOCK = 8192;
    std::size_t hint = whole ? blocks * WHOLE_PER_BLOCK
                             : std::min(shared::held_bytes(), blocks * CAP_PER_BLOCK);
    if (!add || hint == 0) return;
    PyObject* r = PyObject_CallFunction(add, "n", static_cast<Py_ssize_t>(hint));
    Py_XDECREF(r);
    PyErr_Clear();
#else
    (void)blocks;
    (void)whole;
#endif
}

PyObject* blocks_to_list(std::vector<Block>& blocks) {
    PyObject* list = shared::block_list(blocks);
    if (list) memory_pressure(blocks.size(), false);
    return list;
}

PyObject* blocks_to_list(std::vector<std::vector<Block>>& batches) {
    PyObject* list = shared::block_list(batches);
    if (list) memory_pressure(static_cast<std::size_t>(PyList_GET_SIZE(list)), true);
    return list;
}

// Shared by boundary() and save(): the stream's boundary, or NULL with the
// error set.
std::optional<Boundary> boundary_step(ReaderObject* r) {
    if (!r->entered) {
        raise_runtime("Cannot get boundary without entering context");
        return std::nullopt;
    }
    if (!r->stream) {
        raise_runtime("Reader is closed");
        return std::nullopt;
    }
    auto b = r->stream->boundary();
    if (!b) {
        raise_stream_error(r, b.error());
        return std::nullopt;
    }
    if (!b->has_value()) {
        raise_stream_error(r, "Failed to read boundary");
        return std::nullopt;
    }
    return **b;
}

// --- methods ----------------------------------------------------------------

PyObject* reader_enter(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Call c(self, Use::Exclusive, true);
        ReaderObject* r = c.reader;
        if (!r) return nullptr;
        if (r->entered) return raise_runtime("Cannot enter context multiple times"), nullptr;
        if (!r->stream) return raise_runtime("Reader is already closed"), nullptr;
        if (r->iterating) {
            return raise_runtime("Cannot enter context again after iterating"), nullptr;
        }
        r->entered = true;
        Py_INCREF(self);
        return self;
    });
}

constexpr const char* EXIT_PARAMS[] = {"_exc_type", "_exc_val", "_exc_tb"};
constexpr binding::Params EXIT{"QuarrixReader.__exit__()", EXIT_PARAMS, 3, 3};

PyObject* reader_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* given[3];
        if (!binding::match_args(EXIT, args, nargs, kwnames, given)) return nullptr;
        Call c(self, Use::Exclusive);
        ReaderObject* r = c.reader;
        if (!r) return nullptr;
        if (!r->entered) return raise_runtime("Cannot exit context without entering"), nullptr;
        if (!r->stream) return raise_runtime("Reader is already closed"), nullptr;
        release_stream(r);
        return none();
    });
}

PyObject* reader_boundary(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Call c(self, Use::Exclusive);
        if (!c.reader) return nullptr;
        auto b = boundary_step(c.reader);
        return b ? shared::new_boundary(*b) : nullptr;
    });
}

PyObject* reader_iter_bulks(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Call c(self, Use::Exclusive, true);
        ReaderObject* r = c.reader;
        if (!r) return nullptr;
        if (!r->stream) return raise_runtime("Reader is closed"), nullptr;
        if (r->iterating) return raise_runtime("Iterator already called"), nullptr;
        r->iterating = true;
        Py_INCREF(self);
        return self;
    });
}

PyObject* reader_read_full(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Call c(self, Use::Exclusive);
        ReaderObject* r = c.reader;
        if (!r) return nullptr;
        if (!r->entered) return raise_runtime("Cannot read without entering context"), nullptr;
        if (!r->stream) return raise_runtime("Reader is closed"), nullptr;
        if (r->iterating) return raise_runtime("Cannot read full after iterating"), nullptr;
        auto batches = r->stream->read_to_end_in_batches();
        if (!batches) return raise_stream_error(r, batches.error()), nullptr;
        return blocks_to_list(*batches);
    });
}

enum class WriterKind { QRX, Mojang, Sponge };

constexpr const char* SAVE_PARAMS[] = {"path", "format"};
constexpr binding::Params SAVE{"QuarrixReader.save()", SAVE_PARAMS, 2, 1};

// QRX takes the blocks in the order the reader yields them.
std::unique_ptr<SchematicOutputStream> make_writer(WriterKind kind, std::unique_ptr<ByteSink> sink,
                                                   const Boundary& box, AxisOrder order) {
    switch (kind) {
        case WriterKind::QRX:
            return std::make_unique<QRXSchematicOutputStream>(std::move(sink), box, order);
        case WriterKind::Mojang:
            return std::make_unique<MojangSchematicOutputStream>(std::move(sink), box);
        case WriterKind::Sponge:
            return std::make_unique<SpongeSchematicOutputStream>(std::move(sink), box);
    }
    return nullptr;
}

PyObject* reader_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* given[2];
        if (!binding::match_args(SAVE, args, nargs, kwnames, given)) return nullptr;
        Call c(self, Use::Exclusive);
        ReaderObject* r = c.reader;
        if (!r) return nullptr;
        std::string path, format = "qrx";
        if (!binding::str_argument(given[0], "path", path)) return nullptr;
        if (given[1] && !binding::str_argument(given[1], "format", format)) return nullptr;

        if (!r->stream) return raise_runtime("Reader is closed"), nullptr;
        if (!r->entered) return raise_runtime("Cannot get boundary without entering context"), nullptr;

        // The format is settled before the input is read: a wrong name costs
        // nothing and leaves the reader where it was.
        std::string upper = binding::ascii_upper(format);
        WriterKind kind;
        if (upper == "QRX") {
            kind = WriterKind::QRX;
        } else if (upper == "MOJANG") {
            kind = WriterKind::Mojang;
        } else if (upper == "SPONGE") {
            kind = WriterKind::Sponge;
        } else if (upper == "AUTO") {
            PyErr_SetString(PyExc_ValueError, "Must specify a concrete type when saving");
            return nullptr;
        } else {
            raise_text(PyExc_ValueError, "Unknown format: " + format);
            return nullptr;
        }

        auto box = boundary_step(r);
        if (!box) return nullptr;

        // A box that no file of the format can hold is refused before the
        // file is made.
        if (kind == WriterKind::Mojang) {
            if (auto s = MojangSchematicOutputStream::check_box(*box); !s) return raise_runtime(s.error()), nullptr;
        }

        // Nothing above touches the file system.
        auto file = pystream::writer_from(std::move(path));
        if (!file) return nullptr;
        FileSink& out = *file;
        // The writer only borrows the chain, so that the chain can be
        // finished (trailer, close, rename) and its errors reported after
        // the writer is gone. Released unfinished, it leaves a replaced
        // target as it was.
        auto chain = make_gzip_encoding_chain(std::move(file));
        // Released before the chain: a save that fails, by an error or an
        // exception, writes nothing more, so that the chain's release gives
        // a target written in place (a FIFO) neither what its buffers hold
        // nor a gzip trailer, and the reader there sees the output cut short.
        struct AbandonUnlessSaved {
            FileSink& file;
            bool saved = false;
            ~AbandonUnlessSaved() {
                if (!saved) file.abandon();
            }
        } abandon{out};
        Status saved =
            r->stream->transfer_into(make_writer(kind, borrow_sink(*chain), *box, r->stream->block_order()));
        if (saved) {
            auto finished = chain->finish();
            if (!finished) saved = fail(finished.error().message);
        }
        abandon.saved = saved.ok();
        if (saved) return none();
        // A fault of the file itself is reported as the OS error it is.
        if (out.failure()) return binding::raise_os_error(*out.failure()), nullptr;
        return raise_runtime(saved.error()), nullptr;
    });
}

PyObject* reader_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Call c(self, Use::Exclusive);
        if (!c.reader) return nullptr;
        release_stream(c.reader);
        return none();
    });
}

PyObject* reader_str(PyObject* self) {
    return guarded([&]() -> PyObject* {
        Call c(self, Use::Shared);
        if (!c.reader) return nullptr;
        return PyUnicode_FromString("quarrix.read() block");
    });
}

PyObject* reader_iter(PyObject* self) {
    if (!binding::self_check(self, type_, CLASS_NAME)) return nullptr;
    Py_INCREF(self);
    return self;
}

PyObject* reader_next(PyObject* self) {
    return guarded([&]() -> PyObject* {
        Call c(self, Use::Exclusive);
        ReaderObject* r = c.reader;
        if (!r) return nullptr;
        if (!r->entered) return raise_runtime("Cannot iterate without entering context"), nullptr;
        if (!r->stream) return raise_runtime("Reader is closed"), nullptr;
        if (!r->iterating) {
            return raise_runtime("Iterator not initialized, call iter_bulks() first"), nullptr;
        }
        auto bulk = r->stream->read_next(BULK_SIZE);
        if (!bulk) return raise_stream_error(r, bulk.error()), nullptr;
        if (!bulk->has_value()) {
            PyErr_SetString(PyExc_StopIteration, "End of stream");
            return nullptr;
        }
        return blocks_to_list(**bulk);
    });
}

// The collector sees the file-like object, which may hold the reader back
// (a wrapper that keeps the reader it feeds).
int reader_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<ReaderObject*>(self)->file_like);
#if !defined(PYPY_VERSION)
    Py_VISIT(Py_TYPE(self));
#endif
    return 0;
}

int reader_clear(PyObject* self) {
    auto* r = reinterpret_cast<ReaderObject*>(self);
    // A running method is using the stream. On another thread the stream is
    // kept, and dropping the reader there reports it.
    if (r->use_state == 0 && on_creating_thread(r)) {
        PyObject *et, *ev, *etb;
        PyErr_Fetch(&et, &ev, &etb);
        release_stream_quietly(self);
        PyErr_Restore(et, ev, etb);
    }
    return 0;
}

void reader_dealloc(PyObject* self) {
    auto* r = reinterpret_cast<ReaderObject*>(self);
    PyObject_GC_UnTrack(self);
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    // A closed reader holds nothing of its thread's: it goes anywhere quietly.
    if (!r->stream || on_creating_thread(r)) {
        release_stream_quietly(self);
    } else {
        // The stream may hold objects of that thread's making; it is kept.
        raise_runtime(std::string(FULL_NAME) + " is unsendable, but is being dropped on another thread");
        // Never the dying object itself: that would resurrect it.
        PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    }
    PyErr_Restore(et, ev, etb);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

#define QX_NOARGS(name, fn) \
    {name, reinterpret_cast<PyCFunction>(fn), METH_NOARGS, name "($self)\n--\n\n"}
#define QX_FAST(name, fn, sig)                                                          \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),         \
     METH_FASTCALL | METH_KEYWORDS, sig "\n--\n\n"}

PyMethodDef reader_methods[] = {
    QX_NOARGS("__enter__", reader_enter),
    QX_FAST("__exit__", reader_exit, "__exit__($self, _exc_type, _exc_val, _exc_tb)"),
    QX_NOARGS("boundary", reader_boundary),
    QX_NOARGS("iter_bulks", reader_iter_bulks),
    QX_NOARGS("read_full", reader_read_full),
    QX_FAST("save", reader_save, "save($self, path, format=\"qrx\")"),
    QX_NOARGS("close", reader_close),
    {nullptr, nullptr, 0, nullptr},
};

#undef QX_NOARGS
#undef QX_FAST

// --- open -------------------------------------------------------------------

// The format name: `type` if a str, else `type.name` if a str, else "auto".
std::string format_name(PyObject* input) {
    Ref type(PyObject_GetAttrString(input, "type"));
    if (!type) {
        PyErr_Clear();
        return "auto";
    }
    auto text_of = [](PyObject* s) -> std::string {
        Py_ssize_t size = 0;
        const char* t = PyUnicode_AsUTF8AndSize(s, &size);
        if (!t) {
            PyErr_Clear();
            return "auto";
        }
        return std::string(t, static_cast<std::size_t>(size));
    };
    if (PyUnicode_Check(type.get())) return text_of(type.get());

    static PyObject* name_slot = nullptr;
    PyObject* name_attr = binding::interned(name_slot, "name");
    PyObject* probe = nullptr;
    int found = name_attr ? binding::lookup_attr(type.get(), name_attr, &probe) : -1;
    if (found <= 0) {
        PyErr_Clear();
        return "auto";
    }
    Py_DECREF(probe);
    // Looked up a second time for its value.
    Ref name(PyObject_GetAttr(type.get(), name_attr));
    if (!name) {
        PyErr_Clear();
        return "auto";
    }
    return PyUnicode_Check(name.get()) ? text_of(name.get()) : "auto";
}

constexpr const char* OPEN_PARAMS[] = {"input"};
constexpr binding::Params OPEN{"open()", OPEN_PARAMS, 1, 1};

PyObject* module_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* input;
        if (!binding::match_args(OPEN, args, nargs, kwnames, &input)) return nullptr;
        std::string name = binding::ascii_upper(format_name(input));

        pystream::Input in = pystream::reader_from(input);
        if (!in.source) return nullptr;
        std::unique_ptr<ByteSource> chain = make_gzip_decoding_chain(std::move(in.source));

        std::unique_ptr<SchematicInputStream> stream;
        if (name == "MOJANG") {
            stream = std::make_unique<MojangSchematicInputStream>(std::move(chain));
        } else if (name == "SPONGE") {
            stream = std::make_unique<SpongeSchematicInputStream>(std::move(chain));
        } else if (name == "AUTO") {
            stream = AnySchematicInputStream::new_from_known(std::move(chain));
        } else if (name == "QRX") {
            stream = std::make_unique<QRXSchematicInputStream>(std::move(chain));
        } else {
            raise_text(PyExc_ValueError, "Unknown type: " + name);
            return nullptr;
        }

        auto* r = reinterpret_cast<ReaderObject*>(type_->tp_alloc(type_, 0));
        if (!r) return nullptr;  // `stream`, then `in`, release the chain
        r->stream = stream.release();
        r->file_like = in.file_like.release();
        r->entered = false;
        r->iterating = false;
        r->creating_thread = binding::current_thread();
        r->use_state = 0;
        return reinterpret_cast<PyObject*>(r);
    });
}

PyMethodDef open_def[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(module_open)),
     METH_FASTCALL | METH_KEYWORDS, "open(input)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* reader_type() {
    if (!type_) {
        static PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>("")},
            {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(reader_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(reader_clear)},
            {Py_tp_str, reinterpret_cast<void*>(reader_str)},
            {Py_tp_iter, reinterpret_cast<void*>(reader_iter)},
            {Py_tp_iternext, reinterpret_cast<void*>(reader_next)},
            {0, nullptr},
        };
        type_ = binding::make_type(CLASS_NAME, sizeof(ReaderObject), slots, reader_methods, nullptr,
                                   Py_TPFLAGS_HAVE_GC);
        if (!type_) return nullptr;
    }
    Py_INCREF(type_);
    return reinterpret_cast<PyObject*>(type_);
}

PyMethodDef* open_definition() { return open_def; }

}  // namespace quarrix::reader
