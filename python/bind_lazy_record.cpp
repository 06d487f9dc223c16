// zel_tracing.LazyRecord: a record as iteration and batch() hand it out.
//
// It holds the frame's body (one bytes object, the one copy made of the
// reader's buffer) and decodes it on first access to a field, into views of
// that bytes object (tracing_decode_view); each field is made a Python
// object only when asked for.  It reads like a Record (the same fields,
// to_dict(), == against a Record or a LazyRecord) and to_record() gives the
// Record.  Column values are bytes, copied once from the body.
//
// A plain CPython type rather than a pybind11 class: one is made for every
// record read, and its creation is most of what iterating costs.
#include <Python.h>
#include <structmember.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "bindings.h"

namespace zel_py {

namespace {

// An instance starts out with only its body; the first access that needs fields runs decode(),
// which fills v once for the object's life. From then on field() turns single entries of v into
// Python objects, while to_record() copies all of them. The conversions, comparison and repr go
// through that Record, so they give what it gives. Every pointer in v leads into body, except the
// cols array, which is a separate heap block the object owns.
struct LazyRecord {
    PyObject_HEAD
    PyObject *body;          // bytes
    bool decoded;
    tracing_record_view v;   // views into body, once decoded
};

// Null until bind_lazy_record() has run; lazy_record() relies on it being set.
PyTypeObject *lazy_type = nullptr;

// The body decoded into r->v; false with a Python error set.
bool decode(LazyRecord *r) {
    // Decoding again would overwrite v.cols, and the array it points to would leak.
    if (r->decoded) return true;
    const int rc = tracing_decode_view(PyBytes_AS_STRING(r->body), static_cast<size_t>(PyBytes_GET_SIZE(r->body)),
                                       &r->v);
    // Running out of memory says nothing about the body, so it becomes MemoryError and not
    // ValueError; decoded stays false and a later access tries again.
    if (rc == TRC_DECODE_NOMEM) {
        PyErr_NoMemory();
        return false;
    }
    if (rc != TRC_FRAME_OK) {
        // The reader decoded the same bytes before handing them out.
        PyErr_SetString(PyExc_ValueError, "the record's body does not decode");
        return false;
    }
    r->decoded = true;
    return true;
}

// Bytes that are not valid UTF-8 do not fail: a stray 0xE9 becomes U+DCE9, and encoding with
// surrogateescape gives the byte back.
PyObject *text(const tracing_text_view &t) {
    return PyUnicode_DecodeUTF8(t.ptr, static_cast<Py_ssize_t>(t.size), "surrogateescape");
}

// Borrows from the body, so the result must be copied before the record can go away.
std::string_view sv(const tracing_text_view &t) { return std::string_view(t.ptr, t.size); }

// The Record, owning its fields.
zel::record to_record(const LazyRecord *r) {
    const tracing_record_view &v = r->v;
    zel::record out;
    out.command = v.command;
    out.type = v.type;
    out.data_length = v.data_length;
    out.timestamp = std::string(sv(v.timestamp));
    out.sequence = v.sequence;
    out.block = v.block;
    out.offset = v.offset;
    out.tx_index = v.tx_index;
    out.tx_continue = v.tx_continue;
    out.schema = std::string(sv(v.schema));
    out.object = std::string(sv(v.object));
    for (int i = 0; i < v.col_count; ++i) out.columns.push_back(zel::column_view::from_c(v.cols[i]).to_column());
    out.rowid = std::string(sv(v.rowid));
    out.commit_dsn = zel::dsn::from_c(v.commit_dsn);
    out.tx_id = std::string(sv(v.tx_id));
    return out;
}

// The field `name` of a decoded record, or null (no such field, no error
// set).
PyObject *field(LazyRecord *r, const char *name) {
    const tracing_record_view &v = r->v;
    // The first letter narrows the search to at most five comparisons. "to_dict" matches none of
    // the 't' names and comes back null, which sends lazy_getattro on to the type's own
    // attributes.
    switch (name[0]) {
    case 'b': if (!strcmp(name, "block")) return PyLong_FromLong(v.block); break;
    case 'c':
        if (!strcmp(name, "command")) return PyLong_FromLong(v.command);
        if (!strcmp(name, "commit_dsn")) return py::cast(zel::dsn::from_c(v.commit_dsn)).release().ptr();
        if (!strcmp(name, "columns")) {
            // Built anew on each access, with every column copied, so code that loops over columns
            // does well to keep the result.
            std::vector<zel::column> cols;
            // A negative count cast to size_t would be enormous (-1 gives the largest value) and
            // reserve() would throw; as zero it simply yields no columns, as the loop does not run
            // either.
            cols.reserve(static_cast<size_t>(v.col_count > 0 ? v.col_count : 0));
            for (int i = 0; i < v.col_count; ++i) cols.push_back(zel::column_view::from_c(v.cols[i]).to_column());
            return py::cast(std::move(cols)).release().ptr();
        }
        break;
    case 'd': if (!strcmp(name, "data_length")) return PyLong_FromLong(v.data_length); break;
    case 'o':
        if (!strcmp(name, "offset")) return PyLong_FromLong(v.offset);
        if (!strcmp(name, "object")) return text(v.object);
        break;
    case 'r': if (!strcmp(name, "rowid")) return text(v.rowid); break;
    case 's':
        if (!strcmp(name, "sequence")) return PyLong_FromLong(v.sequence);
        if (!strcmp(name, "schema")) return text(v.schema);
        break;
    case 't':
        if (!strcmp(name, "type")) return PyLong_FromLong(v.type);
        if (!strcmp(name, "timestamp")) return text(v.timestamp);
        if (!strcmp(name, "tx_index")) return PyLong_FromLong(v.tx_index);
        if (!strcmp(name, "tx_continue")) return PyLong_FromLong(v.tx_continue);
        if (!strcmp(name, "tx_id")) return text(v.tx_id);
        break;
    default: break;
    }
    return nullptr;
}

PyObject *lazy_getattro(PyObject *self, PyObject *name) {
    auto *r = reinterpret_cast<LazyRecord *>(self);
    const char *n = PyUnicode_AsUTF8(name);
    if (n == nullptr) return nullptr;
    // Names with a leading underscore, such as __class__, are never fields, so looking them up
    // does not cost a decode. Other names decode first, methods included.
    if (n[0] != '_') {
        if (!decode(r)) return nullptr;
        try {
            if (PyObject *o = field(r, n)) return o;
        } catch (py::error_already_set &e) {
            e.restore();
            return nullptr;
        } catch (const std::bad_alloc &) {
            return PyErr_NoMemory();
        }
        // A null from field() has two meanings: an unknown name, or a conversion that failed. Only
        // the first may go on to the generic lookup, which must not start with an error set.
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GenericGetAttr(self, name);
}

PyObject *lazy_to_record(PyObject *self, PyObject *) {
    auto *r = reinterpret_cast<LazyRecord *>(self);
    if (!decode(r)) return nullptr;
    try {
        return py::cast(to_record(r)).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// Calls the method of the bound Record, so the two dicts cannot drift apart.
PyObject *lazy_to_dict(PyObject *self, PyObject *) {
    PyObject *rec = lazy_to_record(self, nullptr);
    if (rec == nullptr) return nullptr;
    PyObject *d = PyObject_CallMethod(rec, "to_dict", nullptr);
    Py_DECREF(rec);
    return d;
}

PyObject *lazy_body(PyObject *self, void *) {
    PyObject *b = reinterpret_cast<LazyRecord *>(self)->body;
    Py_INCREF(b);
    return b;
}

PyObject *lazy_richcompare(PyObject *a, PyObject *b, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // Both operands end up as owned references, converted or not, so the releases below hold for
    // either case. Neither is a LazyRecord by then, so the comparison does not come back here.
    PyObject *ra = PyObject_TypeCheck(a, lazy_type) ? lazy_to_record(a, nullptr) : (Py_INCREF(a), a);
    if (ra == nullptr) return nullptr;
    PyObject *rb = PyObject_TypeCheck(b, lazy_type) ? lazy_to_record(b, nullptr) : (Py_INCREF(b), b);
    if (rb == nullptr) {
        Py_DECREF(ra);
        return nullptr;
    }
    PyObject *out = PyObject_RichCompare(ra, rb, op);
    Py_DECREF(ra);
    Py_DECREF(rb);
    return out;
}

PyObject *lazy_repr(PyObject *self) {
    PyObject *rec = lazy_to_record(self, nullptr);
    if (rec == nullptr) return nullptr;
    PyObject *s = PyObject_Repr(rec);
    Py_DECREF(rec);
    return s;
}

void lazy_dealloc(PyObject *self) {
    auto *r = reinterpret_cast<LazyRecord *>(self);
    Py_XDECREF(r->body);
    // Null when nothing was decoded, as lazy_record() zeroes v, and free() accepts that. The texts
    // need no release: they belong to the body.
    free(r->v.cols);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef lazy_methods[] = {
    {"to_record", lazy_to_record, METH_NOARGS, "The Record, owning its fields."},
    {"to_dict", lazy_to_dict, METH_NOARGS, "The fields as a dict, as Record.to_dict()."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef lazy_getset[] = {
    {"body", lazy_body, nullptr, "The frame's body (MessagePack), as read.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

py::object lazy_record(const char *body, size_t length) {
    PyObject *b = PyBytes_FromStringAndSize(body, static_cast<Py_ssize_t>(length));
    if (b == nullptr) throw py::error_already_set();
    auto *r = PyObject_New(LazyRecord, lazy_type);
    if (r == nullptr) {
        Py_DECREF(b);
        throw py::error_already_set();
    }
    // PyObject_New leaves the fields after the header uninitialised, so all of them are set before
    // the object can reach lazy_dealloc.
    r->body = b;
    r->decoded = false;
    memset(&r->v, 0, sizeof r->v);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(r));
}

// The null test makes this answer false, and not crash, before the type is bound.
bool is_lazy_record(const py::handle &h) { return lazy_type != nullptr && PyObject_TypeCheck(h.ptr(), lazy_type); }

// The cast is unchecked: h must have passed is_lazy_record().
zel::record lazy_record_value(const py::handle &h) {
    auto *r = reinterpret_cast<LazyRecord *>(h.ptr());
    if (!decode(r)) throw py::error_already_set();
    return to_record(r);
}

void bind_lazy_record(py::module_ &m) {
    // Static because instances and lazy_type point to it for the life of the process.
    static PyTypeObject type = [] {
        PyTypeObject t;
        memset(static_cast<void *>(&t), 0, sizeof t);
        Py_SET_REFCNT(reinterpret_cast<PyObject *>(&t), 1);
        t.tp_name = "zel_tracing.LazyRecord";
        t.tp_basicsize = sizeof(LazyRecord);
        // Without the GC flag, which is enough here: the only object held is a bytes, and that
        // cannot form a cycle. Without BASETYPE, Python code cannot subclass it.
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_doc = "A record as read, decoded on first access to a field: the fields of Record, to_record(), "
                   "to_dict(), body (the frame's MessagePack body); == compares with Records.";
        t.tp_dealloc = lazy_dealloc;
        t.tp_getattro = lazy_getattro;
        // Defining comparison without tp_hash makes PyType_Ready mark the type unhashable, so a
        // LazyRecord cannot be a dict key or set member.
        t.tp_richcompare = lazy_richcompare;
        t.tp_repr = lazy_repr;
        t.tp_methods = lazy_methods;
        t.tp_getset = lazy_getset;
        return t;
    }();
    if (PyType_Ready(&type) < 0) throw py::error_already_set();
    lazy_type = &type;
    Py_INCREF(&type);
    m.add_object("LazyRecord", reinterpret_cast<PyObject *>(&type));
}

} // namespace zel_py
