// zel_tracing.Column and zel_tracing.Record: value types, copied between
// Python and C++ (a Record's columns list is a copy; assign it to change it).
//
// Texts of a record (schema, object, timestamp, rowid, tx_id) are str,
// decoded as UTF-8 with surrogateescape so that any byte survives a round
// trip; they are taken as str or bytes.  Column values are bytes.  Records
// and columns are also taken as dicts of their fields (record_in).
#include <cstdint>

#include "bindings.h"

namespace zel_py {

namespace {

// Bytes that are not valid UTF-8 become lone surrogates instead of raising: 0xFF decodes to
// U+DCFF, which text_in turns back into 0xFF. Both functions must keep the same error handler, or
// such a round trip breaks.
py::str text_out(const std::string &s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    // A null result means Python has already set its exception; error_already_set carries that one
    // out to the caller.
    if (o == nullptr) throw py::error_already_set();
    // The decoder returns a new reference, so it is stolen; borrowing it would leak the string on
    // every call.
    return py::reinterpret_steal<py::str>(o);
}

// The reverse of text_out. Bytes are copied unchanged, with no check that they are UTF-8; str is
// encoded so that U+DC80 to U+DCFF become the single bytes 0x80 to 0xFF again. Other lone
// surrogates have no encoding and raise UnicodeEncodeError. The name serves only the error
// message.
std::string text_in(const py::handle &h, const char *name) {
    if (py::isinstance<py::bytes>(h)) return h.cast<std::string>();
    if (py::isinstance<py::str>(h)) {
        PyObject *b = PyUnicode_AsEncodedString(h.ptr(), "utf-8", "surrogateescape");
        if (b == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(b).cast<std::string>();
    }
    throw py::type_error(std::string(name) + " must be str or bytes");
}

// Gives a column that is independent of the Python object: a Column is copied, a dict is read key
// by key into a fresh column. Keys that are absent leave the field as a fresh column has it, and
// an unknown key raises KeyError, so a misspelt field is not silently lost.
zel::column column_in(const py::handle &h) {
    if (py::isinstance<zel::column>(h)) return h.cast<zel::column>();
    if (!py::isinstance<py::dict>(h)) throw py::type_error("a column is a Column or a dict");
    const py::dict d = py::reinterpret_borrow<py::dict>(h);
    zel::column c;
    for (const auto &[k, v] : d) {
        const std::string key = k.cast<std::string>();
        // The casts check the range of the field's type and throw rather than truncate: 40000 does
        // not fit the int16 colno, nor 256 the uint8 flag.
        if (key == "colno") c.colno = v.cast<std::int16_t>();
        else if (key == "flag") c.flag = v.cast<std::uint8_t>();
        else if (key == "type") c.type = v.cast<std::int16_t>();
        else if (key == "is_null") c.is_null = v.cast<std::uint8_t>();
        else if (key == "value") c.value = text_in(v, "value");
        else throw py::key_error("unknown column field " + key);
    }
    return c;
}

// Record fields by name, for dicts and keyword arguments.
void set_field(zel::record &r, const std::string &key, const py::handle &v) {
    // Used by both record_in and the Record constructor, so dicts and keyword arguments take the
    // same names and conversions. A throw can leave r partly filled; both callers fill a local
    // record that is then dropped. A new field needs a branch here, an entry in record_dict and a
    // property in bind_record.
    if (key == "command") r.command = v.cast<std::uint8_t>();
    else if (key == "type") r.type = v.cast<std::uint8_t>();
    else if (key == "data_length") r.data_length = v.cast<std::int32_t>();
    else if (key == "timestamp") r.timestamp = text_in(v, "timestamp");
    else if (key == "sequence") r.sequence = v.cast<std::int32_t>();
    else if (key == "block") r.block = v.cast<std::int32_t>();
    else if (key == "offset") r.offset = v.cast<std::int32_t>();
    else if (key == "tx_index") r.tx_index = v.cast<std::int16_t>();
    else if (key == "tx_continue") r.tx_continue = v.cast<std::uint8_t>();
    else if (key == "schema") r.schema = text_in(v, "schema");
    else if (key == "object") r.object = text_in(v, "object");
    else if (key == "rowid") r.rowid = text_in(v, "rowid");
    else if (key == "commit_dsn") r.commit_dsn = dsn_in(v);
    else if (key == "tx_id") r.tx_id = text_in(v, "tx_id");
    else if (key == "columns") {
        // The given items replace the list rather than extend it. Any iterable will do, and each
        // item may be a Column or a dict.
        r.columns.clear();
        for (const py::handle &c : v) r.columns.push_back(column_in(c));
    } else
        throw py::key_error("unknown record field " + key);
}

// The keys are the ones column_in accepts, so the dict can be passed back to build an equal
// column.
py::dict column_dict(const zel::column &c) {
    py::dict d;
    d["colno"] = c.colno;
    d["flag"] = c.flag;
    d["type"] = c.type;
    d["is_null"] = c.is_null;
    // Wrapped explicitly because pybind11 would turn a plain std::string into str, decoding it as
    // strict UTF-8, which fails on arbitrary bytes.
    d["value"] = py::bytes(c.value);
    return d;
}

// Builds new Python objects throughout, so changing the dict does not touch the record. Its keys
// match set_field, which lets record_in rebuild the record from it.
py::dict record_dict(const zel::record &r) {
    py::dict d;
    d["command"] = r.command;
    d["type"] = r.type;
    d["data_length"] = r.data_length;
    d["timestamp"] = text_out(r.timestamp);
    d["sequence"] = r.sequence;
    d["block"] = r.block;
    d["offset"] = r.offset;
    d["tx_index"] = r.tx_index;
    d["tx_continue"] = r.tx_continue;
    d["schema"] = text_out(r.schema);
    d["object"] = text_out(r.object);
    py::list cols;
    // Columns go out as nested dicts, not as Column objects; column_in takes either on the way
    // back.
    for (const zel::column &c : r.columns) cols.append(column_dict(c));
    d["columns"] = cols;
    d["rowid"] = text_out(r.rowid);
    d["commit_dsn"] = r.commit_dsn;
    d["tx_id"] = text_out(r.tx_id);
    return d;
}

} // namespace

// Always returns a copy, so later changes to the Python object do not reach the result. From a
// dict, only the keys present are set: {"schema": "a", "tx_index": 1} changes two fields and
// leaves the rest as in a fresh record.
zel::record record_in(const py::handle &h) {
    if (py::isinstance<zel::record>(h)) return h.cast<zel::record>();
    if (!py::isinstance<py::dict>(h)) throw py::type_error("a record is a Record or a dict");
    zel::record r;
    for (const auto &[k, v] : py::reinterpret_borrow<py::dict>(h)) set_field(r, k.cast<std::string>(), v);
    return r;
}

// Because __eq__ is defined without __hash__, pybind11 makes Column unhashable: it cannot be a
// dict key or a set member. The same holds for Record below.
void bind_column(py::module_ &m) {
    py::class_<zel::column>(m, "Column", "One column value; value is bytes.")
        .def(py::init([](std::int16_t colno, const py::object &value, std::int16_t type, std::uint8_t flag,
                         std::uint8_t is_null) {
                 zel::column c;
                 c.colno = colno;
                 // The value arrives as a plain object so that text_in does the conversion; str
                 // and bytes are then treated as they are in column_in and in the value setter.
                 c.value = text_in(value, "value");
                 c.type = type;
                 c.flag = flag;
                 c.is_null = is_null;
                 return c;
             }),
             py::arg("colno") = 0, py::arg("value") = py::bytes(), py::arg("type") = 0, py::arg("flag") = 0,
             py::arg("is_null") = 0)
        .def_readwrite("colno", &zel::column::colno)
        .def_readwrite("flag", &zel::column::flag)
        .def_readwrite("type", &zel::column::type)
        .def_readwrite("is_null", &zel::column::is_null)
        .def_property(
            "value", [](const zel::column &c) { return py::bytes(c.value); },
            [](zel::column &c, const py::object &v) { c.value = text_in(v, "value"); })
        .def("to_dict", &column_dict)
        .def("__eq__", [](const zel::column &a, const zel::column &b) { return a == b; })
        .def("__repr__", [](const zel::column &c) {
            // The repr of a bytes object escapes whatever is not printable ASCII, so any value can
            // be shown, as in Column(colno=3, value=b'a\xff').
            return "Column(colno=" + std::to_string(c.colno) + ", value=" + py::repr(py::bytes(c.value)).cast<std::string>() + ")";
        });
}

void bind_record(py::module_ &m) {
// Expands to a property whose getter and setter go through text_out and text_in. The leading dot
// stays at the place of use, and #name supplies both the Python attribute and the name in the type
// error, so the argument must be the exact member name.
#define ZEL_TEXT(name)                                                                                   \
    def_property(                                                                                        \
        #name, [](const zel::record &r) { return text_out(r.name); },                                    \
        [](zel::record &r, const py::object &v) { r.name = text_in(v, #name); })
    py::class_<zel::record>(m, "Record",
                            "One change record.  tx_index is 0 for the first record of a transaction, which "
                            "runs up to the next record with tx_index 0; tx_continue is the producer's flag, "
                            "not interpreted.  Record(**fields) or Record.from_dict(d).")
        .def(py::init([](const py::kwargs &kw) {
            // Keyword arguments run through set_field, so Record(schema="a") equals
            // Record.from_dict({"schema": "a"}) and an unknown keyword raises KeyError. Positional
            // arguments are not accepted.
            zel::record r;
            for (const auto &[k, v] : kw) set_field(r, k.cast<std::string>(), v);
            return r;
        }))
        .def_static("from_dict", [](const py::dict &d) { return record_in(d); })
        .def_readwrite("command", &zel::record::command)
        .def_readwrite("type", &zel::record::type)
        .def_readwrite("data_length", &zel::record::data_length)
        .ZEL_TEXT(timestamp)
        .def_readwrite("sequence", &zel::record::sequence)
        .def_readwrite("block", &zel::record::block)
        .def_readwrite("offset", &zel::record::offset)
        .def_readwrite("tx_index", &zel::record::tx_index)
        .def_readwrite("tx_continue", &zel::record::tx_continue)
        .ZEL_TEXT(schema)
        .ZEL_TEXT(object)
        .def_property(
            "columns", [](const zel::record &r) { return r.columns; },
            [](zel::record &r, const py::iterable &cols) {
                // Assignment replaces the whole list, and Column objects and dicts may be mixed in
                // it.
                r.columns.clear();
                for (const py::handle &c : cols) r.columns.push_back(column_in(c));
            })
        .ZEL_TEXT(rowid)
        .def_property(
            "commit_dsn", [](const zel::record &r) { return r.commit_dsn; },
            [](zel::record &r, const py::object &v) { r.commit_dsn = dsn_in(v); })
        .ZEL_TEXT(tx_id)
        .def("to_dict", &record_dict)
        .def("__eq__", [](const zel::record &a, const zel::record &b) { return a == b; })
        .def("__repr__", [](const zel::record &r) {
            // Only the number of columns is shown, which keeps the text short for records with
            // large values.
            return "Record(" + r.schema + "." + r.object + " dsn " + r.commit_dsn.to_string() + " tx_index " +
                   std::to_string(r.tx_index) + ", " + std::to_string(r.columns.size()) + " columns)";
        });
#undef ZEL_TEXT
}

} // namespace zel_py
