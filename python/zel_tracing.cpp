// zel_tracing: the Python module, a thin layer over zel/tracing.hpp.
//
// Texts of a record (schema, object, timestamp, rowid, tx_id) are str,
// decoded as UTF-8 with surrogateescape so that any byte survives a round
// trip; column values are bytes.  Every zel::error becomes a
// zel_tracing.Error whose .code is the library's number (trcerrno, or an
// errno value for what the C++ layer refuses).  Blocking waits release the
// interpreter lock.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <zel/tracing.hpp>

namespace py = pybind11;

namespace {

py::object error_type;

[[noreturn]] void raise(int code, const std::string &what) {
    py::object e = error_type(code, what);
    PyErr_SetObject(error_type.ptr(), e.ptr());
    throw py::error_already_set();
}

py::str text_out(const std::string &s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

std::string text_in(const py::handle &h, const char *name) {
    if (py::isinstance<py::bytes>(h)) return h.cast<std::string>();
    if (py::isinstance<py::str>(h)) {
        PyObject *b = PyUnicode_AsEncodedString(h.ptr(), "utf-8", "surrogateescape");
        if (b == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(b).cast<std::string>();
    }
    throw py::type_error(std::string(name) + " must be str or bytes");
}

zel::dsn dsn_in(const py::handle &h) {
    if (py::isinstance<zel::dsn>(h)) return h.cast<zel::dsn>();
    if (py::isinstance<py::str>(h)) {
        try {
            return zel::dsn::parse(h.cast<std::string>());
        } catch (const zel::error &e) {
            raise(e.code(), e.what());
        }
    }
    if (py::isinstance<py::tuple>(h) || py::isinstance<py::list>(h)) {
        const auto v = h.cast<std::vector<std::uint32_t>>();
        if (v.size() == 3) return zel::dsn{v[0], v[1], v[2]};
    }
    throw py::type_error("a change number is a Dsn, \"high.wrap.base\" or (high, wrap, base)");
}

zel::column column_in(const py::handle &h) {
    if (py::isinstance<zel::column>(h)) return h.cast<zel::column>();
    if (!py::isinstance<py::dict>(h)) throw py::type_error("a column is a Column or a dict");
    const py::dict d = py::reinterpret_borrow<py::dict>(h);
    zel::column c;
    for (const auto &[k, v] : d) {
        const std::string key = k.cast<std::string>();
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
        r.columns.clear();
        for (const py::handle &c : v) r.columns.push_back(column_in(c));
    } else
        throw py::key_error("unknown record field " + key);
}

zel::record record_in(const py::handle &h) {
    if (py::isinstance<zel::record>(h)) return h.cast<zel::record>();
    if (!py::isinstance<py::dict>(h)) throw py::type_error("a record is a Record or a dict");
    zel::record r;
    for (const auto &[k, v] : py::reinterpret_borrow<py::dict>(h)) set_field(r, k.cast<std::string>(), v);
    return r;
}

py::dict column_dict(const zel::column &c) {
    py::dict d;
    d["colno"] = c.colno;
    d["flag"] = c.flag;
    d["type"] = c.type;
    d["is_null"] = c.is_null;
    d["value"] = py::bytes(c.value);
    return d;
}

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
    for (const zel::column &c : r.columns) cols.append(column_dict(c));
    d["columns"] = cols;
    d["rowid"] = text_out(r.rowid);
    d["commit_dsn"] = r.commit_dsn;
    d["tx_id"] = text_out(r.tx_id);
    return d;
}

// Runs f, turning zel::error into zel_tracing.Error.
template <class F> auto guarded(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (const zel::error &e) {
        raise(e.code(), e.what());
    }
}

// Seconds (float, None for no limit) as the milliseconds of reader::wait.
std::chrono::milliseconds timeout_of(const std::optional<double> &seconds) {
    if (!seconds) return std::chrono::milliseconds(-1);
    if (!(*seconds >= 0)) throw py::value_error("timeout must be >= 0 seconds or None");
    const double ms = std::ceil(*seconds * 1000.0);
    return std::chrono::milliseconds(ms > 2e9 ? 2000000000LL : static_cast<long long>(ms));
}

// The reader as Python holds it: the C++ owner, released by close().
struct Reader {
    std::optional<zel::reader> rd;
    zel::reader &get() {
        if (!rd) raise(EINVAL, "the reader is closed");
        return *rd;
    }
};

struct Writer {
    std::optional<zel::writer> w;
    zel::writer &get() {
        if (!w) raise(EINVAL, "the writer is closed");
        return *w;
    }
};

// One step of a scan, owning its data (a zel::scan_item's views are valid
// only until the next step).
struct ScanItem {
    std::string kind;
    std::int32_t seq = 0;
    std::string path;
    long offset = 0, length = 0;
    std::int32_t index = 0;
    py::bytes body;
    py::object record = py::none();
    py::object damage = py::none();
    int header_verdict = 0;
    bool header_whole = false;
};

struct Scanner {
    std::optional<zel::scanner> s;
};

int scan_options(bool decode, bool whole_values, bool strict) {
    return (decode ? zel::scanner::decode : 0) | (whole_values ? zel::scanner::whole_values : 0) |
           (strict ? zel::scanner::strict : 0);
}

const char *kind_name(zel::read_result::kind k) {
    switch (k) {
    case zel::read_result::kind::record: return "record";
    case zel::read_result::kind::nothing_new: return "nothing_new";
    case zel::read_result::kind::damage: return "damage";
    case zel::read_result::kind::end_of_trace: return "end_of_trace";
    case zel::read_result::kind::gap: return "gap";
    }
    return "nothing_new";
}

// Iterator over Reader.transactions().
struct Transactions {
    py::object owner; // keeps the Reader alive
    Reader *reader;
    zel::tx_end end;
};

} // namespace

PYBIND11_MODULE(zel_tracing, m) {
    m.doc() = "Trace files of database change records: read, follow and write them (libzel_tracing).";

    // zel_tracing.Error(code, message): .code is the library's number.
    py::exec(R"(
class Error(Exception):
    """A failure of libzel_tracing; .code is the library's error number
    (trcerrno, e.g. 1005 for no trace file) or an errno value."""
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
)", m.attr("__dict__"), m.attr("__dict__"));
    error_type = m.attr("Error");
    m.attr("Error").attr("__module__") = "zel_tracing";

    py::class_<zel::dsn>(m, "Dsn", "A commit change number (high, wrap, base), ordered word by word.")
        .def(py::init([](std::uint32_t h, std::uint32_t w, std::uint32_t b) { return zel::dsn{h, w, b}; }),
             py::arg("high") = 0, py::arg("wrap") = 0, py::arg("base") = 0)
        .def_static("parse", [](const std::string &s) { return guarded([&] { return zel::dsn::parse(s); }); })
        .def_readwrite("high", &zel::dsn::high)
        .def_readwrite("wrap", &zel::dsn::wrap)
        .def_readwrite("base", &zel::dsn::base)
        .def("is_unset", &zel::dsn::is_unset)
        .def("__str__", &zel::dsn::to_string)
        .def("__repr__", [](const zel::dsn &d) { return "Dsn(" + std::to_string(d.high) + ", " +
                                                        std::to_string(d.wrap) + ", " + std::to_string(d.base) + ")"; })
        .def("__iter__", [](const zel::dsn &d) { return py::iter(py::make_tuple(d.high, d.wrap, d.base)); })
        .def("__hash__", [](const zel::dsn &d) { return py::hash(py::make_tuple(d.high, d.wrap, d.base)); })
        .def("__eq__", [](const zel::dsn &a, const py::object &b) {
            try { return a == dsn_in(b); } catch (const py::type_error &) { return false; } })
        .def("__lt__", [](const zel::dsn &a, const py::object &b) { return a < dsn_in(b); })
        .def("__le__", [](const zel::dsn &a, const py::object &b) { return a <= dsn_in(b); })
        .def("__gt__", [](const zel::dsn &a, const py::object &b) { return a > dsn_in(b); })
        .def("__ge__", [](const zel::dsn &a, const py::object &b) { return a >= dsn_in(b); });

    py::class_<zel::column>(m, "Column", "One column value; value is bytes.")
        .def(py::init([](std::int16_t colno, const py::object &value, std::int16_t type, std::uint8_t flag,
                         std::uint8_t is_null) {
                 zel::column c;
                 c.colno = colno;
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
            return "Column(colno=" + std::to_string(c.colno) + ", value=" + py::repr(py::bytes(c.value)).cast<std::string>() + ")";
        });

#define ZEL_TEXT(name)                                                                                   \
    def_property(                                                                                        \
        #name, [](const zel::record &r) { return text_out(r.name); },                                    \
        [](zel::record &r, const py::object &v) { r.name = text_in(v, #name); })
    py::class_<zel::record>(m, "Record",
                            "One change record.  tx_index is 0 for the first record of a transaction, which "
                            "runs up to the next record with tx_index 0; tx_continue is the producer's flag, "
                            "not interpreted.  Record(**fields) or Record.from_dict(d).")
        .def(py::init([](const py::kwargs &kw) {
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
            return "Record(" + r.schema + "." + r.object + " dsn " + r.commit_dsn.to_string() + " tx_index " +
                   std::to_string(r.tx_index) + ", " + std::to_string(r.columns.size()) + " columns)";
        });
#undef ZEL_TEXT

    py::class_<zel::damage>(m, "Damage", "A span of bytes passed over: it held no good frame.")
        .def_readonly("path", &zel::damage::path)
        .def_readonly("seq", &zel::damage::seq)
        .def_readonly("offset", &zel::damage::offset)
        .def_readonly("length", &zel::damage::length)
        .def_readonly("verdict", &zel::damage::verdict)
        .def_readonly("reason", &zel::damage::reason)
        .def("__repr__", [](const zel::damage &d) {
            return "Damage(" + d.path + " at " + std::to_string(d.offset) + ", " + std::to_string(d.length) +
                   " bytes: " + d.reason + ")";
        });

    py::class_<ScanItem>(m, "ScanItem",
                         "One step of a scan.  kind: 'file' (seq, path, header_whole, header_verdict), 'frame' "
                         "(offset, length, index, body, record), or 'damage', 'incomplete', 'error' (damage).")
        .def_readonly("kind", &ScanItem::kind)
        .def_readonly("seq", &ScanItem::seq)
        .def_readonly("path", &ScanItem::path)
        .def_readonly("offset", &ScanItem::offset)
        .def_readonly("length", &ScanItem::length)
        .def_readonly("index", &ScanItem::index)
        .def_readonly("body", &ScanItem::body)
        .def_readonly("record", &ScanItem::record)
        .def_readonly("damage", &ScanItem::damage)
        .def_readonly("header_verdict", &ScanItem::header_verdict)
        .def_readonly("header_whole", &ScanItem::header_whole)
        .def("__repr__", [](const ScanItem &i) {
            return "ScanItem(" + i.kind + " " + i.path + " at " + std::to_string(i.offset) + ")";
        });

    py::class_<Scanner>(m, "Scanner")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](Scanner &sc) {
            if (!sc.s) throw py::stop_iteration();
            const zel::scan_item *it = guarded([&] { return sc.s->next(); });
            if (it == nullptr) throw py::stop_iteration();
            ScanItem out;
            out.seq = it->seq;
            out.path = std::string(it->path);
            out.offset = it->offset;
            out.length = it->length;
            switch (it->what) {
            case zel::scan_item::kind::file:
                out.kind = "file";
                out.header_whole = it->header != nullptr;
                out.header_verdict = it->header_verdict;
                break;
            case zel::scan_item::kind::frame:
                out.kind = "frame";
                out.index = it->opener.index;
                out.body = py::bytes(it->body.data(), it->body.size());
                if (it->rec) out.record = py::cast(*it->rec);
                break;
            default:
                out.kind = it->what == zel::scan_item::kind::damage       ? "damage"
                           : it->what == zel::scan_item::kind::incomplete ? "incomplete"
                                                                          : "error";
                out.damage = py::cast(it->damage);
                break;
            }
            return out;
        });

    m.def("scan_file",
          [](const std::string &path, bool decode, bool whole_values, bool strict) {
              Scanner sc;
              guarded([&] { sc.s.emplace(zel::scanner::file(path, scan_options(decode, whole_values, strict))); });
              return sc;
          },
          py::arg("path"), py::arg("decode") = true, py::arg("whole_values") = false, py::arg("strict") = false,
          "Walks one trace file frame by frame, damaged spans included: an iterator of ScanItem.");
    m.def("scan_trace",
          [](const std::string &dir, const std::string &alias, bool decode, bool whole_values, bool strict) {
              Scanner sc;
              guarded([&] {
                  sc.s.emplace(zel::scanner::trace(dir, alias, scan_options(decode, whole_values, strict)));
              });
              return sc;
          },
          py::arg("dir"), py::arg("alias"), py::arg("decode") = true, py::arg("whole_values") = false,
          py::arg("strict") = false, "Walks every file of a trace: an iterator of ScanItem.");

    py::class_<Transactions>(m, "_Transactions")
        .def("__iter__", [](Transactions &t) -> Transactions & { return t; })
        .def("__next__", [](Transactions &t) {
            auto tx = guarded([&] { return t.reader->get().next_transaction(t.end); });
            if (!tx) throw py::stop_iteration();
            return *tx;
        });

    py::class_<Reader>(m, "Reader",
                       "Reader(dir, alias, thread_safe=False): opens the trace at the end of its newest file; "
                       "seek_begin(), seek_dsn() or seek_sequence() move it.  Iterating yields the records there are "
                       "and stops where nothing new has arrived; wait() blocks until more may be there.")
        .def(py::init([](const std::string &dir, const std::string &alias, bool thread_safe) {
                 Reader r;
                 guarded([&] { r.rd.emplace(dir, alias, thread_safe); });
                 return r;
             }),
             py::arg("dir"), py::arg("alias"), py::arg("thread_safe") = false)
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](Reader &r) {
            auto rec = guarded([&] { return r.get().next(); });
            if (!rec) throw py::stop_iteration();
            return *rec;
        })
        .def("next", [](Reader &r) { return guarded([&] { return r.get().next(); }); },
             "The next record, or None when nothing new is there.")
        .def("read",
             [](Reader &r) {
                 const zel::read_result res = guarded([&] { return r.get().read(); });
                 py::dict d;
                 d["kind"] = kind_name(res.what);
                 d["record"] = res.rec ? py::cast(*res.rec) : py::none();
                 d["damage"] = res.what == zel::read_result::kind::damage ? py::cast(res.damage) : py::none();
                 d["gap"] = res.what == zel::read_result::kind::gap ? py::object(py::make_tuple(res.gap.after, res.gap.next))
                                                                     : py::none();
                 return d;
             },
             "The next record or what stands in its way: a dict with kind ('record', 'nothing_new', 'damage', "
             "'end_of_trace', 'gap'), record, damage (a Damage) and gap ((after, next) file numbers).")
        .def("stop_at_damage", [](Reader &r, bool stop) { guarded([&] { r.get().stop_at_damage(stop); }); },
             py::arg("stop"), "True: read() stops before a damaged span instead of passing it.")
        .def("pass_gap", [](Reader &r) { return guarded([&] { return r.get().pass_gap(); }); },
             "Goes on after missing files to the next file present; its number, or 0.")
        .def("transactions",
             [](py::object self, bool caught_up) {
                 return Transactions{self, &self.cast<Reader &>(),
                                     caught_up ? zel::tx_end::caught_up : zel::tx_end::next_first};
             },
             py::arg("until_caught_up") = false,
             "Iterates over whole transactions (lists of records).  A transaction ends at the next record with "
             "tx_index 0; with until_caught_up=True also where nothing new has arrived.")
        .def("wait",
             [](Reader &r, std::optional<double> timeout) {
                 zel::reader &rd = r.get();
                 const auto ms = timeout_of(timeout);
                 py::gil_scoped_release unlocked;
                 return guarded([&] { return rd.wait(ms); });
             },
             py::arg("timeout") = py::none(),
             "Blocks until a record may be there, the trace has rotated, or timeout seconds (None: no limit) "
             "have passed.  True: read again; False: the time ran out.")
        .def("fileno", [](Reader &r) { return guarded([&] { return r.get().wait_handle(); }); },
             "A descriptor for select/poll/selectors, readable when wait() would return True; -1 without "
             "inotify.  Call wait(0) once reading found nothing and before polling.")
        .def("seek_begin", [](Reader &r) { return guarded([&] { return r.get().seek_begin(); }); },
             "Stands before the first record of the oldest file; returns the position or -1.")
        .def("seek_sequence",
             [](Reader &r, std::int32_t seq) { return guarded([&] { return r.get().seek_sequence(seq); }); },
             py::arg("seq"), "Stands before the first record of file seq; False (nothing changed) when it "
                             "cannot be opened.")
        .def("seek_dsn",
             [](Reader &r, const py::object &d) {
                 const zel::dsn x = dsn_in(d);
                 return guarded([&] { return r.get().seek_dsn(x); });
             },
             py::arg("dsn"), "Stands before the first transaction after the change number (resume after it).")
        .def("seek_record", [](Reader &r, long n) { return guarded([&] { return r.get().seek_record(n); }); })
        .def("seek_offset", [](Reader &r, long pos) { return guarded([&] { return r.get().seek_offset(pos); }); })
        .def_property_readonly("sequence", [](Reader &r) { return guarded([&] { return r.get().sequence(); }); })
        .def_property_readonly("path", [](Reader &r) { return guarded([&] { return r.get().path(); }); })
        .def_property_readonly("is_current", [](Reader &r) { return guarded([&] { return r.get().is_current(); }); })
        .def("close", [](Reader &r) { r.rd.reset(); })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Reader &r, const py::args &) { r.rd.reset(); });

    py::class_<Writer>(m, "Writer",
                       "Writer(dir, alias, size='', size_limit=0, rotate_interval=0, flush_each=False, "
                       "thread_safe=False, checksum=True): starts a trace or resumes its newest file; with "
                       "checksum every frame carries the CRC32C of its body.  append() takes a Record "
                       "or a dict of its fields.")
        .def(py::init([](const std::string &dir, const std::string &alias, const std::string &size,
                         std::uint64_t size_limit, std::int32_t rotate_interval, bool flush_each, bool thread_safe,
                         bool checksum) {
                 zel::writer_options o;
                 o.checksum = checksum;
                 o.size = size;
                 o.size_limit = size_limit;
                 o.rotate_interval = rotate_interval;
                 o.flush_each = flush_each;
                 o.thread_safe = thread_safe;
                 Writer w;
                 guarded([&] { w.w.emplace(dir, alias, o); });
                 return w;
             }),
             py::arg("dir"), py::arg("alias"), py::arg("size") = "", py::arg("size_limit") = 0,
             py::arg("rotate_interval") = 0, py::arg("flush_each") = false, py::arg("thread_safe") = false,
             py::arg("checksum") = true)
        .def("append",
             [](Writer &w, const py::object &rec) {
                 const zel::record r = record_in(rec);
                 if (!guarded([&] { return w.get().append(r); })) raise(ETRC_OPEN, "append failed");
             },
             py::arg("record"))
        .def("flush", [](Writer &w) { return guarded([&] { return w.get().flush(); }); })
        .def("set_extract",
             [](Writer &w, const py::object &d, const std::string &ts) {
                 const zel::dsn x = dsn_in(d);
                 guarded([&] { w.get().set_extract(x, ts); });
             },
             py::arg("begin_dsn"), py::arg("timestamp"))
        .def("load_header", [](Writer &w) { return guarded([&] { return w.get().load_header(); }); },
             "Keeps the header of a resumed file; False for a new trace.")
        .def("close_file",
             [](Writer &w, const py::object &d, const std::string &ts) {
                 const zel::dsn x = dsn_in(d);
                 return guarded([&] { return w.get().close(x, ts); });
             },
             py::arg("end_dsn"), py::arg("timestamp"),
             "Finalises the current file for good with its end change number and time stamp.")
        .def_property_readonly("sequence", [](Writer &w) { return guarded([&] { return w.get().sequence(); }); })
        .def_property_readonly("path", [](Writer &w) { return guarded([&] { return w.get().path(); }); })
        .def("close", [](Writer &w) { w.w.reset(); }, "Flushes and releases the writer; the trace stays current.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Writer &w, const py::args &) { w.w.reset(); });

    m.attr("FIRST_FRAME_OFFSET") = TRC_FIRST_FRAME_OFFSET;
}
