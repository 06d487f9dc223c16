// zel_tracing.Reader and its transaction iterator, zel_tracing._Transactions.
//
// A Reader owns its zel::reader until close() (or leaving a with block);
// every call after that raises Error(EINVAL).  An iterator of transactions()
// holds a reference to its Reader, so the Reader lives as long as it does.
//
// wait() is the one call that releases the interpreter lock, for as long as
// it blocks; the Reader must not be closed or used from another thread
// meanwhile.  Everything else runs with the lock held.
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>

#include "bindings.h"

namespace zel_py {

namespace {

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
    py::object on_damage = py::none(); // called with each Damage iteration passes
    bool raise_at_damage = false;      // iteration raises Error at damage instead
    // Records transactions() has read but not handed out (the start of the
    // next transaction); iteration hands them out first, a seek drops them.
    zel::transaction held;
    // A damaged span batch() met after the records it returned; reported by
    // the next call.
    std::optional<zel::damage> pending;
    // The position before each record transactions() read, the last
    // held.size() of them before the records still held: position() is the
    // one before the first record not handed out.
    std::vector<std::optional<zel::position>> held_pre;
    zel::reader &get() {
        if (!rd) raise(EINVAL, "the reader is closed");
        return *rd;
    }
};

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

// A damaged span that iteration passes: to on_damage, or as a
// RuntimeWarning; with raise_at_damage an Error (the next iteration goes on
// after the span).
void report(Reader &r, const zel::damage &d) {
    const std::string text = d.path + ": damage at offset " + std::to_string(d.offset) + " (" +
                             std::to_string(d.length) + " bytes): " + d.reason + "; passed over";
    if (r.raise_at_damage) raise(EIO, d.path + ": damage at offset " + std::to_string(d.offset) + " (" +
                                          std::to_string(d.length) + " bytes): " + d.reason);
    if (!r.on_damage.is_none()) {
        r.on_damage(py::cast(d));
        return;
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

// The next record for iteration: damaged spans are reported and passed;
// nothing where nothing new has arrived, the trace has ended or a gap
// stands in the way.
std::optional<zel::record> next_passing(Reader &r, bool take_held = true) {
    if (take_held && !r.held.empty()) {
        zel::record first = std::move(r.held.front());
        r.held.erase(r.held.begin());
        return first;
    }
    for (;;) {
        zel::read_result res = guarded([&] { return r.get().read(); });
        switch (res.what) {
        case zel::read_result::kind::record:
            if (res.rec) return std::move(*res.rec);
            continue;
        case zel::read_result::kind::damage: report(r, res.damage); continue;
        default: return std::nullopt;
        }
    }
}

// The next record for iteration as a LazyRecord (records transactions()
// read ahead as Records): as next_passing, by reader::read_frame_view, so
// that the one copy made is the body's.
py::object next_lazy(Reader &r) {
    if (!r.held.empty()) {
        zel::record first = std::move(r.held.front());
        r.held.erase(r.held.begin());
        return py::cast(std::move(first));
    }
    for (;;) {
        const zel::view_result res = guarded([&] { return r.get().read_frame_view(); });
        switch (res.what) {
        case zel::read_result::kind::record:
            return lazy_record(res.frame->body.data(), res.frame->body.size());
        case zel::read_result::kind::damage: report(r, res.damage); continue;
        default: return py::none();
        }
    }
}

// Up to n records for batch(): as many as iteration would give in a row.
// A damaged span met after the first record is reported by the next call,
// so that what was read comes out first.
py::list next_batch(Reader &r, Py_ssize_t n) {
    py::list out;
    if (r.pending) {
        const zel::damage d = std::move(*r.pending);
        r.pending.reset();
        report(r, d);
    }
    while (static_cast<Py_ssize_t>(out.size()) < n) {
        if (!r.held.empty()) {
            out.append(py::cast(std::move(r.held.front())));
            r.held.erase(r.held.begin());
            continue;
        }
        const zel::view_result res = guarded([&] { return r.get().read_frame_view(); });
        if (res.what == zel::read_result::kind::record) {
            out.append(lazy_record(res.frame->body.data(), res.frame->body.size()));
            continue;
        }
        if (res.what != zel::read_result::kind::damage) break;
        if (out.size() == 0) {
            report(r, res.damage);
            continue;
        }
        r.pending = res.damage;
        break;
    }
    return out;
}

// The iterator iter(Reader) gives: a plain CPython type whose next step
// calls next_lazy without pybind11's dispatch, the cost of which is a good
// part of a record's when iterating.  It holds its Reader.
struct RecordIter {
    PyObject_HEAD
    PyObject *owner;
    Reader *reader;
};

PyTypeObject *record_iter_type = nullptr;

PyObject *record_iter_next(PyObject *self) {
    auto *it = reinterpret_cast<RecordIter *>(self);
    try {
        Reader &r = *it->reader;
        if (r.pending) {
            const zel::damage d = std::move(*r.pending);
            r.pending.reset();
            report(r, d);
        }
        py::object rec = next_lazy(r);
        if (rec.is_none()) return nullptr; // no error set: the iteration ends
        return rec.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

void record_iter_dealloc(PyObject *self) {
    Py_XDECREF(reinterpret_cast<RecordIter *>(self)->owner);
    Py_TYPE(self)->tp_free(self);
}

PyObject *record_iter_self(PyObject *self) {
    Py_INCREF(self);
    return self;
}

void ready_record_iter(py::module_ &m) {
    static PyTypeObject type = [] {
        PyTypeObject t;
        memset(static_cast<void *>(&t), 0, sizeof t);
        Py_SET_REFCNT(reinterpret_cast<PyObject *>(&t), 1);
        t.tp_name = "zel_tracing._RecordIter";
        t.tp_basicsize = sizeof(RecordIter);
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_doc = "Iterator over a Reader's records (iter(reader)).";
        t.tp_dealloc = record_iter_dealloc;
        t.tp_iter = record_iter_self;
        t.tp_iternext = record_iter_next;
        return t;
    }();
    if (PyType_Ready(&type) < 0) throw py::error_already_set();
    record_iter_type = &type;
    Py_INCREF(&type);
    m.add_object("_RecordIter", reinterpret_cast<PyObject *>(&type));
}

py::object record_iter(py::object self) {
    auto *it = PyObject_New(RecordIter, record_iter_type);
    if (it == nullptr) throw py::error_already_set();
    it->reader = &self.cast<Reader &>();
    it->owner = self.release().ptr();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(it));
}

// Where the loader stands (the frame it last returned), cheap right after
// a read; nothing where no record ends.
std::optional<zel::position> here(Reader &r) {
    tracing_position p{};
    if (::actloader_get_position(r.get().native(), &p) != TRC_POS_OK) return std::nullopt;
    return zel::position::from_c(p);
}

// The positions before the records still held, one for each.
std::vector<std::optional<zel::position>> held_positions(const Reader &r) {
    const std::size_t n = r.held.size();
    if (r.held_pre.size() < n) return std::vector<std::optional<zel::position>>(n);
    return {r.held_pre.end() - static_cast<std::ptrdiff_t>(n), r.held_pre.end()};
}

// Iterator over Reader.transactions().
struct Transactions {
    py::object owner; // keeps the Reader alive
    Reader *reader;
    zel::tx_end end;

    std::optional<zel::transaction> next() {
        zel::transaction &held = reader->held;
        std::vector<std::optional<zel::position>> pre = held_positions(*reader);
        zel::transaction tx = std::move(held);
        held.clear();
        for (;;) {
            std::optional<zel::position> before = here(*reader);
            std::optional<zel::record> r = next_passing(*reader, false);
            if (!r) {
                if (end == zel::tx_end::caught_up && !tx.empty()) return tx;
                held = std::move(tx);
                reader->held_pre = std::move(pre);
                return std::nullopt;
            }
            if (r->tx_index == 0 && !tx.empty()) {
                held.push_back(std::move(*r));
                reader->held_pre.assign(1, std::move(before));
                return tx;
            }
            tx.push_back(std::move(*r));
            pre.push_back(std::move(before));
        }
    }
};

} // namespace

void bind_reader(py::module_ &m) {
    ready_record_iter(m);
    py::class_<Transactions>(m, "_Transactions")
        .def("__iter__", [](Transactions &t) -> Transactions & { return t; })
        .def("__next__", [](Transactions &t) {
            std::optional<zel::transaction> tx = t.next();
            if (!tx) throw py::stop_iteration();
            return *tx;
        });

    py::class_<Reader>(m, "Reader",
                       "Reader(dir, alias, thread_safe=False): opens the trace at the end of its newest file; "
                       "seek_begin(), seek_dsn() or seek_sequence() move it.  Iterating yields the records there are "
                       "and stops where nothing new has arrived or the trace has ended, passing damaged spans (each to on_damage, "
                       "or a RuntimeWarning; stop_at_damage=True raises instead); wait() blocks until more may be "
                       "there.")
        .def(py::init([](const std::string &dir, const std::string &alias, bool thread_safe, py::object on_damage,
                         bool stop_at_damage) {
                 Reader r;
                 guarded([&] { r.rd.emplace(dir, alias, thread_safe); });
                 r.on_damage = std::move(on_damage);
                 r.raise_at_damage = stop_at_damage;
                 return r;
             }),
             py::arg("dir"), py::arg("alias"), py::arg("thread_safe") = false, py::kw_only(),
             py::arg("on_damage") = py::none(), py::arg("stop_at_damage") = false)
        .def_readwrite("on_damage", &Reader::on_damage,
                       "Called with each Damage that iteration passes over; None: a RuntimeWarning instead.")
        .def_readwrite("raise_at_damage", &Reader::raise_at_damage,
                       "True (stop_at_damage=True when made): iteration raises Error at damage; iterating again "
                       "goes on after it.")
        .def("__iter__", [](py::object self) { return record_iter(std::move(self)); })
        .def("__next__", [](Reader &r) {
            if (r.pending) {
                const zel::damage d = std::move(*r.pending);
                r.pending.reset();
                report(r, d);
            }
            py::object rec = next_lazy(r);
            if (rec.is_none()) throw py::stop_iteration();
            return rec;
        })
        .def("batch", [](Reader &r, Py_ssize_t n) { return next_batch(r, n); }, py::arg("n"),
             "Up to n records in one call, as iteration gives them (LazyRecords; records read ahead by "
             "transactions() as Records): fewer where nothing new has arrived or the trace has ended, an empty "
             "list then.  Damaged spans are passed as by iteration; one met after the first record is reported "
             "by the next call.")
        .def("next",
             [](Reader &r) -> std::optional<zel::record> {
                 if (!r.held.empty()) return next_passing(r);
                 return guarded([&] { return r.get().next(); });
             },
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
                 // The error is raised only once the interpreter lock is held
                 // again: a Python exception cannot be made without it.
                 std::exception_ptr failed;
                 bool more = false;
                 {
                     py::gil_scoped_release unlocked;
                     try {
                         more = rd.wait(ms);
                     } catch (...) {
                         failed = std::current_exception();
                     }
                 }
                 if (failed) return guarded([&]() -> bool { std::rethrow_exception(failed); });
                 return more;
             },
             py::arg("timeout") = py::none(),
             "Blocks until a record may be there, the trace has rotated, or timeout seconds (None: no limit) "
             "have passed.  True: read again; False: the time ran out.")
        .def("fileno", [](Reader &r) { return guarded([&] { return r.get().wait_handle(); }); },
             "A descriptor for select/poll/selectors, readable when wait() would return True; -1 without "
             "inotify.  Call wait(0) once reading found nothing and before polling.")
        .def("seek_begin", [](Reader &r) {
                 r.held.clear();
                 r.pending.reset();
                 return guarded([&] { return r.get().seek_begin(); });
             },
             "Stands before the first record of the oldest file; returns the position or -1.")
        .def("seek_sequence",
             [](Reader &r, std::int32_t seq) {
                 r.held.clear();
                 r.pending.reset();
                 return guarded([&] { return r.get().seek_sequence(seq); });
             },
             py::arg("seq"), "Stands before the first record of file seq; False (nothing changed) when it "
                             "cannot be opened.")
        .def("seek_dsn",
             [](Reader &r, const py::object &d) {
                 const zel::dsn x = dsn_in(d);
                 r.held.clear();
                 r.pending.reset();
                 return guarded([&] { return r.get().seek_dsn(x); });
             },
             py::arg("dsn"), "Stands before the first transaction after the change number (resume after it).")
        .def("seek_record", [](Reader &r, long n) {
            r.held.clear();
            r.pending.reset();
            return guarded([&] { return r.get().seek_record(n); });
        })
        .def("seek_offset", [](Reader &r, long pos) {
            r.held.clear();
            r.pending.reset();
            return guarded([&] { return r.get().seek_offset(pos); });
        })
        .def("position",
             [](Reader &r) -> std::optional<zel::position> {
                 if (!r.held.empty()) return held_positions(r).front();
                 return guarded([&] { return r.get().position(); });
             },
             "The Position just after the last record handed out (records transactions() holds back do not "
             "count): what commit() saves and seek() returns to.  None where no record ends.")
        .def("seek",
             [](Reader &r, const py::object &where) {
                 const zel::position p = py::isinstance<py::str>(where)
                                             ? guarded([&] { return zel::position::parse(where.cast<std::string>()); })
                                             : where.cast<zel::position>();
                 const zel::position_status st = guarded([&] { return r.get().seek(p); });
                 if (st != zel::position_status::ok) raise_position(static_cast<int>(st), "seek to " + p.to_string());
                 r.held.clear();
             },
             py::arg("position"),
             "Stands just after the frame the Position (or its text form) names, once the frame there is checked "
             "to be that one.  Raises Error with a POS_ code (POS_NOFILE: its file is gone; POS_NOFRAME, "
             "POS_MISMATCH: the file was rewritten or repaired since) and stays where it was.")
        .def("commit",
             [](Reader &r, const std::string &name, bool sync) {
                 zel::reader &rd = r.get();
                 if (!zel::consumers::name_ok(name)) raise(EINVAL, "\"" + name + "\" is not a consumer name");
                 std::optional<zel::position> p;
                 if (!r.held.empty()) p = held_positions(r).front();
                 else p = guarded([&] { return rd.position(); });
                 if (!p) raise(EINVAL, "the reader stands where no record ends");
                 const actloader_t *l = rd.native();
                 guarded([&] { zel::consumers::save(l->tracedir, l->alias, name, *p, sync); });
             },
             py::arg("name"), py::arg("sync") = true,
             "Registers position() under name beside the trace (with sync: durable when it returns), so that "
             "retention keeps what the consumer still needs and resume(name) returns there.")
        .def("resume",
             [](Reader &r, const std::string &name) {
                 if (!zel::consumers::name_ok(name)) raise(EINVAL, "\"" + name + "\" is not a consumer name");
                 const zel::position_status st = guarded([&] { return r.get().resume(name); });
                 if (st == zel::position_status::no_consumer) return false;
                 if (st != zel::position_status::ok) raise_position(static_cast<int>(st), "resume " + name);
                 r.held.clear();
                 return true;
             },
             py::arg("name"),
             "Stands at the position registered under name: True; False when there is no such consumer (the "
             "reader stays where it was).  A registered position that does not hold raises Error as seek().")
        .def_property_readonly("sequence", [](Reader &r) { return guarded([&] { return r.get().sequence(); }); })
        .def_property_readonly("path", [](Reader &r) { return guarded([&] { return r.get().path(); }); })
        .def_property_readonly("is_current", [](Reader &r) { return guarded([&] { return r.get().is_current(); }); })
        .def("close", [](Reader &r) { r.rd.reset(); })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Reader &r, const py::args &) { r.rd.reset(); });
}

} // namespace zel_py
