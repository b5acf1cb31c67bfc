#include "shared.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "common/interrupt.h"
#include "numpy_api.h"

namespace quarrix::shared {

using binding::raise_panic;
using binding::self_check;

namespace {

// One per distinct state that Python objects hold at a time: the shared
// state and its text, made on first use. Blocks and state objects hold a
// count of it instead of a handle of their own, which spares an atomic count
// per block and makes each state's text once. The counts are plain: every
// change happens under the interpreter lock.
struct StateEntry {
    StateRef state;
    PyObject* text;  // owned, NULL until first asked for
    Py_ssize_t refs;
};

void entry_release(StateEntry* e) {
    if (--e->refs == 0) {
        Py_XDECREF(e->text);
        delete e;
    }
}

// The entries of states met lately, by address; each slot holds a count.
// A slot's entry keeps its state alive, so an address never stands for
// another state while it is in the table.
constexpr std::size_t RECENT_BITS = 12;
StateEntry* recent_[std::size_t{1} << RECENT_BITS];

// An entry for `state` with a count for the caller, taking over the handle;
// NULL with MemoryError set.
StateEntry* entry_for(StateRef&& state) {
    auto key = reinterpret_cast<std::uintptr_t>(state.get());
    std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - RECENT_BITS));
    StateEntry* e = recent_[slot];
    if (e && e->state.get() == state.get()) {
        ++e->refs;
        return e;
    }
    auto* made = new (std::nothrow) StateEntry{std::move(state), nullptr, 2};
    if (!made) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (e) entry_release(e);
    recent_[slot] = made;
    return made;
}

// The objects hold their fields directly. Every method must cope with an
// all-zero object: PyPy lets object.__new__ make one.
struct BlockObject {
    PyObject_HEAD
    StateEntry* entry;
    BlockPosition position;
};

struct StateObject {
    PyObject_HEAD
    StateEntry* entry;
};

struct PositionObject {
    PyObject_HEAD
    std::int32_t x, y, z;
};

struct BoundaryObject {
    PyObject_HEAD
    std::int32_t min_x, min_y, min_z;
    std::uint32_t d_x, d_y, d_z;
};

#ifdef PYPY_VERSION
// Bytes held by the live value objects outside PyPy's heap: each object and
// the collector's link to it, about two words and a header.
// Signed: PyPy's object.__new__ makes bare objects that are dropped here
// without having been counted.
std::ptrdiff_t held_ = 0;
constexpr std::ptrdiff_t LINK_BYTES = 48;
#endif

// Blocks, states and positions are made and dropped by the million; on
// CPython their memory is kept for reuse up to a bound. PyPy keeps its own
// books on every object, so there they go through the type's slots.
template <class T>
class Pool {
public:
    T* get(PyTypeObject* type) {
        if (!type) return nullptr;
#ifdef PYPY_VERSION
        T* o = reinterpret_cast<T*>(type->tp_alloc(type, 0));
        if (o) held_ += std::ptrdiff_t{sizeof(T)} + LINK_BYTES;
        return o;
#else
        void* mem = head_;
        if (mem) {
            head_ = *static_cast<void**>(mem);
            --count_;
        } else if (!(mem = PyObject_Malloc(sizeof(T)))) {
            PyErr_NoMemory();
            return nullptr;
        }
        std::memset(mem, 0, sizeof(T));
        return reinterpret_cast<T*>(PyObject_Init(static_cast<PyObject*>(mem), type));
#endif
    }
    void put(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
#ifdef PYPY_VERSION
        type->tp_free(self);
        held_ -= std::ptrdiff_t{sizeof(T)} + LINK_BYTES;
#else
        if (count_ < CAP) {
            *reinterpret_cast<void**>(self) = head_;
            head_ = self;
            ++count_;
        } else {
            PyObject_Free(self);
        }
#endif
        Py_DECREF(type);
    }

private:
    static constexpr int CAP = 4096;  // a few bulks' worth
    void* head_ = nullptr;
    int count_ = 0;
};

Pool<BlockObject> block_pool_;
Pool<StateObject> state_pool_;
Pool<PositionObject> position_pool_;

// Types, made on first use and kept for the process.
PyTypeObject* block_type_ = nullptr;
PyTypeObject* state_type_ = nullptr;
PyTypeObject* position_type_ = nullptr;
PyTypeObject* boundary_type_ = nullptr;

PyTypeObject* block_type();
PyTypeObject* state_type();
PyTypeObject* position_type();
PyTypeObject* boundary_type();

// A type that cannot be made ends the call with the panic exception.
PyTypeObject* make_once(PyTypeObject*& slot, PyTypeObject* (*make)()) {
    slot = make();
    if (!slot) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        std::string why = "failed to create a type object";
        if (value) {
            PyObject* text = PyObject_Str(value);
            if (text && PyUnicode_AsUTF8(text)) why += std::string(": ") + PyUnicode_AsUTF8(text);
            Py_XDECREF(text);
            PyErr_Clear();
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        raise_panic(why);
    }
    return slot;
}

inline PyTypeObject* ensure(PyTypeObject*& slot, PyTypeObject* (*make)()) {
    return slot ? slot : make_once(slot, make);
}

// The self check with the common case inline; the classes cannot be
// subclassed, so an exact match is the only success.
template <class T>
inline T* checked(PyObject* self, PyTypeObject* type, const char* cls) {
    if (self && type && Py_IS_TYPE(self, type)) return reinterpret_cast<T*>(self);
    return self_check(self, type, cls) ? reinterpret_cast<T*>(self) : nullptr;
}

template <class T>
T* alloc(PyTypeObject* type) {
    if (!type) return nullptr;
    return reinterpret_cast<T*>(type->tp_alloc(type, 0));
}

void dealloc_boundary(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

void dealloc_position(PyObject* self) { position_pool_.put(self); }

// A zeroed object holds no entry, so these are safe on a bare object.
void dealloc_block(PyObject* self) {
    if (StateEntry* e = reinterpret_cast<BlockObject*>(self)->entry) entry_release(e);
    block_pool_.put(self);
}

void dealloc_state(PyObject* self) {
    if (StateEntry* e = reinterpret_cast<StateObject*>(self)->entry) entry_release(e);
    state_pool_.put(self);
}

PyObject* text(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
}

std::string position_text(std::int32_t x, std::int32_t y, std::int32_t z) {
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + ")";
}

// The state of a bare object is missing; that is a fault, not a value.
[[gnu::cold]] void no_state(const char* cls) {
    raise_panic(std::string(cls) + " holds no block state");
}

inline const StateEntry* entry_or_panic(const StateEntry* e, const char* cls) {
    if (!e) no_state(cls);
    return e;
}

std::string state_text(const BlockState& s) {
    std::size_t size = s.name_ref().size() + 2;
    for (const auto& [k, v] : s.property_list()) size += k.size() + v.size() + 3;
    std::string out;
    out.reserve(size);
    out += s.name_ref();
    out += '[';
    bool first = true;
    for (const auto& [k, v] : s.property_list()) {
        if (!first) out += ", ";
        first = false;
        out += k;
        out += '=';
        out += v;
    }
    out += ']';
    return out;
}

PyObject* new_position(std::int32_t x, std::int32_t y, std::int32_t z) {
    auto* o = position_pool_.get(position_type());
    if (!o) return nullptr;
    o->x = x;
    o->y = y;
    o->z = z;
    return reinterpret_cast<PyObject*>(o);
}

PyObject* new_state(StateEntry* e) {
    auto* o = state_pool_.get(state_type());
    if (!o) return nullptr;
    ++e->refs;
    o->entry = e;
    return reinterpret_cast<PyObject*>(o);
}

// The state's text, made once per entry; a new reference.
PyObject* entry_text(StateEntry* e) {
    if (!e->text && !(e->text = text(state_text(*e->state)))) return nullptr;
    Py_INCREF(e->text);
    return e->text;
}

#define QX_METHOD(name, fn) \
    {name, reinterpret_cast<PyCFunction>(fn), METH_NOARGS, name "($self)\n--\n\n"}

// --- PyBlock ----------------------------------------------------------------

BlockObject* as_block(PyObject* self) {
    return checked<BlockObject>(self, block_type(), "PyBlock");
}

PyObject* block_position(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        auto* b = as_block(self);
        if (!b) return nullptr;
        return new_position(b->position.x, b->position.y, b->position.z);
    });
}

PyObject* block_state(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        auto* b = as_block(self);
        if (!b || !entry_or_panic(b->entry, "PyBlock")) return nullptr;
        return new_state(b->entry);
    });
}

PyObject* block_str(PyObject* self) {
    return binding::guarded([&]() -> PyObject* {
        auto* b = as_block(self);
        if (!b) return nullptr;
        const StateEntry* e = entry_or_panic(b->entry, "PyBlock");
        if (!e) return nullptr;
        return text("Block at " + position_text(b->position.x, b->position.y, b->position.z) +
                    " with state " + state_text(*e->state));
    });
}

PyMethodDef block_methods[] = {
    QX_METHOD("position", block_position),
    QX_METHOD("state", block_state),
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* make_block_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("")},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_block)},
        {Py_tp_str, reinterpret_cast<void*>(block_str)},
        {Py_tp_repr, reinterpret_cast<void*>(block_str)},
        {0, nullptr},
    };
    return binding::make_type("PyBlock", sizeof(BlockObject), slots, block_methods, nullptr);
}

PyTypeObject* block_type() { return ensure(block_type_, make_block_type); }

// --- PyBlockState -----------------------------------------------------------

StateEntry* as_entry(PyObject* self) {
    auto* o = checked<StateObject>(self, state_type(), "PyBlockState");
    if (!o) return nullptr;
    StateEntry* e = o->entry;
    return entry_or_panic(e, "PyBlockState") ? e : nullptr;
}

const BlockState* as_state(PyObject* self) {
    StateEntry* e = as_entry(self);
    return e ? e->state.get() : nullptr;
}

PyObject* state_name(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        const BlockState* s = as_state(self);
        return s ? text(s->name_ref()) : nullptr;
    });
}

PyObject* state_properties(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        const BlockState* s = as_state(self);
        if (!s) return nullptr;
        const auto& props = s->property_list();
        binding::Ref list(PyList_New(static_cast<Py_ssize_t>(props.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < props.size(); ++i) {
            binding::Ref k(text(props[i].first));
            if (!k) return nullptr;
            binding::Ref v(text(props[i].second));
            if (!v) return nullptr;
            PyObject* pair = PyTuple_Pack(2, k.get(), v.get());
            if (!pair) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
        }
        return list.release();
    });
}

PyObject* state_str(PyObject* self) {
    return binding::guarded([&]() -> PyObject* {
        StateEntry* e = as_entry(self);
        return e ? entry_text(e) : nullptr;
    });
}

PyMethodDef state_methods[] = {
    QX_METHOD("id", state_name),
    QX_METHOD("name", state_name),
    QX_METHOD("properties", state_properties),
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* make_state_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("")},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_state)},
        {Py_tp_str, reinterpret_cast<void*>(state_str)},
        {0, nullptr},
    };
    return binding::make_type("PyBlockState", sizeof(StateObject), slots, state_methods, nullptr);
}

PyTypeObject* state_type() { return ensure(state_type_, make_state_type); }

// --- PyBlockPosition --------------------------------------------------------

PositionObject* as_position(PyObject* self) {
    return checked<PositionObject>(self, position_type(), "PyBlockPosition");
}

// A coordinate as an int. On PyPy each int made here costs an object on
// both sides of its C layer, and ints have no identity there, so the common
// ones are made once and handed out again.
PyObject* coordinate(std::int32_t v) {
#ifdef PYPY_VERSION
    constexpr std::int32_t LOW = -1024, HIGH = 8192;
    static PyObject* made[HIGH - LOW];
    if (v >= LOW && v < HIGH) {
        PyObject*& slot = made[v - LOW];
        if (!slot && !(slot = PyLong_FromLong(v))) return nullptr;
        Py_INCREF(slot);
        return slot;
    }
#endif
    return PyLong_FromLong(v);
}

template <std::int32_t PositionObject::*field>
PyObject* position_coord(PyObject* self, PyObject*) {
    auto* p = as_position(self);
    return p ? coordinate(p->*field) : nullptr;
}

PyObject* position_str(PyObject* self) {
    return binding::guarded([&]() -> PyObject* {
        auto* p = as_position(self);
        return p ? text(position_text(p->x, p->y, p->z)) : nullptr;
    });
}

PyMethodDef position_methods[] = {
    QX_METHOD("x", position_coord<&PositionObject::x>),
    QX_METHOD("y", position_coord<&PositionObject::y>),
    QX_METHOD("z", position_coord<&PositionObject::z>),
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* make_position_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("")},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_position)},
        {Py_tp_str, reinterpret_cast<void*>(position_str)},
        {Py_tp_repr, reinterpret_cast<void*>(position_str)},
        {0, nullptr},
    };
    return binding::make_type("PyBlockPosition", sizeof(PositionObject), slots, position_methods,
                              nullptr);
}

PyTypeObject* position_type() { return ensure(position_type_, make_position_type); }

// --- PyBoundary -------------------------------------------------------------

BoundaryObject* as_boundary(PyObject* self) {
    return checked<BoundaryObject>(self, boundary_type(), "PyBoundary");
}

constexpr const char* BOUNDARY_PARAMS[] = {"min_x", "min_y", "min_z", "d_x", "d_y", "d_z"};
constexpr binding::Params BOUNDARY_NEW{"PyBoundary.__new__()", BOUNDARY_PARAMS, 6, 6};

// One constructor value: an int within [lo, hi].
bool boundary_value(PyObject* value, const char* name, long long lo, long long hi,
                    long long& out) {
    long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyObject *type, *val, *tb;
            PyErr_Fetch(&type, &val, &tb);
            PyErr_NormalizeException(&type, &val, &tb);
            std::string why;
            PyObject* t = val ? PyObject_Str(val) : nullptr;
            if (t && PyUnicode_AsUTF8(t)) why = PyUnicode_AsUTF8(t);
            PyErr_Clear();
            Py_XDECREF(t);
            Py_XDECREF(type);
            Py_XDECREF(val);
            Py_XDECREF(tb);
            binding::raise_argument_error(name, why);
        }
        return false;
    }
    if (v < lo || v > hi) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = v;
    return true;
}

PyObject* boundary_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::guarded([&]() -> PyObject* {
        PyObject* given[6];
        if (!binding::match_args(BOUNDARY_NEW, args, kwargs, given)) return nullptr;
        long long v[6];
        for (int i = 0; i < 6; ++i) {
            long long lo = i < 3 ? INT32_MIN : 0;
            long long hi = i < 3 ? INT32_MAX : UINT32_MAX;
            if (!boundary_value(given[i], BOUNDARY_PARAMS[i], lo, hi, v[i])) return nullptr;
        }
        auto* o = alloc<BoundaryObject>(type);
        if (!o) return nullptr;
        o->min_x = static_cast<std::int32_t>(v[0]);
        o->min_y = static_cast<std::int32_t>(v[1]);
        o->min_z = static_cast<std::int32_t>(v[2]);
        o->d_x = static_cast<std::uint32_t>(v[3]);
        o->d_y = static_cast<std::uint32_t>(v[4]);
        o->d_z = static_cast<std::uint32_t>(v[5]);
        return reinterpret_cast<PyObject*>(o);
    });
}

PyObject* boundary_min(PyObject* self, PyObject*) {
    auto* b = as_boundary(self);
    return b ? new_position(b->min_x, b->min_y, b->min_z) : nullptr;
}

// min + d - 1 in 32-bit wrapping arithmetic.
std::int32_t last(std::int32_t min, std::uint32_t d) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(min) + d - 1u);
}

PyObject* boundary_max(PyObject* self, PyObject*) {
    auto* b = as_boundary(self);
    return b ? new_position(last(b->min_x, b->d_x), last(b->min_y, b->d_y),
                            last(b->min_z, b->d_z))
             : nullptr;
}

PyObject* boundary_to_numpy(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        auto* b = as_boundary(self);
        if (!b) return nullptr;
        const double values[6] = {double(b->min_x), double(b->min_y), double(b->min_z),
                                  double(b->d_x),   double(b->d_y),   double(b->d_z)};
        return numpy_api::new_float64_array(values, 6);
    });
}

PyObject* boundary_size(PyObject* self, PyObject*) {
    auto* b = as_boundary(self);
    if (!b) return nullptr;
    return Py_BuildValue("(kkk)", static_cast<unsigned long>(b->d_x),
                         static_cast<unsigned long>(b->d_y), static_cast<unsigned long>(b->d_z));
}

template <std::int32_t BoundaryObject::*field>
PyObject* boundary_min_coord(PyObject* self, PyObject*) {
    auto* b = as_boundary(self);
    return b ? PyLong_FromLong(b->*field) : nullptr;
}

template <std::uint32_t BoundaryObject::*field>
PyObject* boundary_size_coord(PyObject* self, PyObject*) {
    auto* b = as_boundary(self);
    return b ? PyLong_FromUnsignedLong(b->*field) : nullptr;
}

PyObject* boundary_str(PyObject* self) {
    return binding::guarded([&]() -> PyObject* {
        auto* b = as_boundary(self);
        if (!b) return nullptr;
        return text("Boundary(min=" + position_text(b->min_x, b->min_y, b->min_z) + ", size=(" +
                    std::to_string(b->d_x) + ", " + std::to_string(b->d_y) + ", " +
                    std::to_string(b->d_z) + "))");
    });
}

PyMethodDef boundary_methods[] = {
    QX_METHOD("min", boundary_min),
    QX_METHOD("max", boundary_max),
    QX_METHOD("to_numpy", boundary_to_numpy),
    QX_METHOD("size", boundary_size),
    QX_METHOD("min_x", boundary_min_coord<&BoundaryObject::min_x>),
    QX_METHOD("min_y", boundary_min_coord<&BoundaryObject::min_y>),
    QX_METHOD("min_z", boundary_min_coord<&BoundaryObject::min_z>),
    QX_METHOD("d_x", boundary_size_coord<&BoundaryObject::d_x>),
    QX_METHOD("d_y", boundary_size_coord<&BoundaryObject::d_y>),
    QX_METHOD("d_z", boundary_size_coord<&BoundaryObject::d_z>),
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* make_boundary_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("PyBoundary(min_x, min_y, min_z, d_x, d_y, d_z)\n--\n\n")},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boundary)},
        {Py_tp_str, reinterpret_cast<void*>(boundary_str)},
        {Py_tp_repr, reinterpret_cast<void*>(boundary_str)},
        {0, nullptr},
    };
    return binding::make_type("PyBoundary", sizeof(BoundaryObject), slots, boundary_methods,
                              boundary_new);
}

PyTypeObject* boundary_type() { return ensure(boundary_type_, make_boundary_type); }

#undef QX_METHOD

}  // namespace

// --- constructors used by the reader ----------------------------------------

namespace {

PyObject* make_block(PyTypeObject* type, Block& block) {
    if (!type) return nullptr;
    StateEntry* e = entry_for(std::move(block.state));
    if (!e) return nullptr;
    auto* o = block_pool_.get(type);
    if (!o) {
        entry_release(e);
        return nullptr;
    }
    o->entry = e;
    o->position = block.position;
    return reinterpret_cast<PyObject*>(o);
}

// Fills `list` from `blocks` at `at` onwards; false with the error set (the
// poll keeps a pending exception).
bool fill_blocks(PyObject* list, Py_ssize_t& at, PyTypeObject* type, std::vector<Block>& blocks,
                 InterruptCheck& interrupt) {
    for (Block& block : blocks) {
        if (interrupt()) return false;
        PyObject* item = make_block(type, block);
        if (!item) return false;  // the list frees what it holds so far
        PyList_SET_ITEM(list, at++, item);
    }
    return true;
}

}  // namespace

PyObject* block_list(std::vector<Block>& blocks) {
    PyTypeObject* type = block_type();
    if (!type) return nullptr;
    binding::Ref list(PyList_New(static_cast<Py_ssize_t>(blocks.size())));
    if (!list) return nullptr;
    InterruptCheck interrupt;
    Py_ssize_t at = 0;
    if (!fill_blocks(list.get(), at, type, blocks, interrupt)) return nullptr;
    return list.release();
}

PyObject* block_list(std::vector<std::vector<Block>>& batches) {
    PyTypeObject* type = block_type();
    if (!type) return nullptr;
    // read_full hands millions at once: Ctrl-C must not wait for the list,
    // nor for one free of all the batches at its end.
    InterruptCheck interrupt;
    std::size_t total = 0;
    for (const auto& batch : batches) total += batch.size();
    binding::Ref list(PyList_New(static_cast<Py_ssize_t>(total)));
    if (!list) return nullptr;
    Py_ssize_t at = 0;
    for (auto& batch : batches)
        if (!fill_blocks(list.get(), at, type, batch, interrupt)) return nullptr;
    // Freed last to first, so that the heap shrinks a little at each free
    // rather than all at once with the first batch.
    while (!batches.empty()) {
        if (interrupt(batches.back().size())) return nullptr;
        batches.pop_back();
    }
    return list.release();
}

std::size_t held_bytes() {
#ifdef PYPY_VERSION
    return held_ > 0 ? static_cast<std::size_t>(held_) : 0;
#else
    return 0;
#endif
}

PyObject* new_boundary(const Boundary& b) {
    auto* o = alloc<BoundaryObject>(boundary_type());
    if (!o) return nullptr;
    o->min_x = b.min_x;
    o->min_y = b.min_y;
    o->min_z = b.min_z;
    o->d_x = static_cast<std::uint32_t>(b.d_x);
    o->d_y = static_cast<std::uint32_t>(b.d_y);
    o->d_z = static_cast<std::uint32_t>(b.d_z);
    return reinterpret_cast<PyObject*>(o);
}

}  // namespace quarrix::shared
