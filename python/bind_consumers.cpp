// zel_tracing.Position, Consumer and PurgeResult, and the module functions
// consumers(), drop_consumer() and purge() over the registry of named
// consumers beside a trace (DIR/ALIAS.consumers/) and its retention.
//
// A Position is a value type copied between Python and C++; Reader.position(),
// seek(), commit() and resume() (bind_reader.cpp) take and give it.  A
// position that does not hold where it points (its file gone, rewritten or
// repaired) raises Error with the TRC_POS_ code, one of the module's POS_*
// constants; file system errors raise Error with the errno value.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings.h"

namespace zel_py {

namespace {

// The fraction of a second is kept, so in Python the value can be set against time.time().
double seconds_of(const std::chrono::system_clock::time_point &t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Whole seconds from an int or a float (rounded up: a rule never reaches
// further than asked); None or 0 leaves the rule off.
std::chrono::seconds rule_seconds(const py::object &v, const char *what) {
    if (v.is_none()) return std::chrono::seconds(0);
    // An int and a float both arrive here as a double, so one range check serves both.
    const double s = v.cast<double>();
    // Written as !(s >= 0) rather than s < 0 so that NaN, which fails every comparison, is refused
    // too. The upper bound also stops infinity and keeps the value well inside std::int64_t;
    // converting a double outside that range is undefined.
    if (!(s >= 0) || s > 1e15) throw py::value_error(std::string(what) + " must be >= 0 seconds");
    // Rounding up turns 90.5 into 91 and 0.2 into 1. Rounding down would make 0 of 0.2, and 0
    // means that the rule is off.
    return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(s)));
}

// A byte count from an int or a text with a unit letter ("64M").
std::uint64_t rule_bytes(const py::object &v) {
    // None gives the same 0 as the integer 0 does below.
    if (v.is_none()) return 0;
    if (py::isinstance<py::str>(v)) {
        const std::string t = v.cast<std::string>();
        const unsigned long n = ::getHumanToBytes(t.c_str());
        // A result of 0 counts as a failed reading, so a text cannot give the 0 that None and the
        // integer 0 give.
        if (t.empty() || n == 0) throw py::value_error("keep_bytes \"" + t + "\" is not a size");
        return n;
    }
    // Read as a signed number so that -1 reaches the check below and gets its ValueError; a cast
    // straight to an unsigned type would fail with a less helpful error. A float does not pass
    // this cast, unlike in rule_seconds.
    const long long n = v.cast<long long>();
    if (n < 0) throw py::value_error("keep_bytes must be >= 0");
    return static_cast<std::uint64_t>(n);
}

} // namespace

// The status goes out twice: as the code of the Error, for Python to compare with the POS_
// constants, and as words after the place it concerns. It stands outside the unnamed namespace so
// that other binding files can call it.
[[noreturn]] void raise_position(int status, const std::string &where) {
    raise(status, where + ": " + zel::to_string(static_cast<zel::position_status>(status)));
}

// Registers the three classes first, then the functions that return them, then the status
// constants. pybind11 looks up the Python type when a value is converted, so Dsn (bind_dsn) must
// be registered too before Python reads a position's commit_dsn.
void bind_consumers(py::module_ &m) {
    // Built without arguments, a Position is the start of file 1. The fields are writable and the
    // hash is taken from the text form, so a position must not be changed while it is a dict key
    // or in a set.
    py::class_<zel::position>(m, "Position",
                              "One frame of a trace: file seqno, the frame's offset and index, and the commit "
                              "change number and tx_index of its record.  A reader at it stands just after that "
                              "frame; index 0 (offset 2048) is the start of file seqno.  str() is the text form "
                              "SEQ:OFFSET:INDEX:HIGH.WRAP.BASE:TX, Position.parse(text) reads it back.")
        .def(py::init([](std::int32_t seqno, std::int64_t offset, std::int32_t index, const py::object &dsn,
                         std::int16_t tx_index) {
                 // The fields are taken as given; whether a frame stands there is not looked at
                 // here. Position(3, 4096, 7, "0.5.120", 2) is accepted without any trace being
                 // opened.
                 zel::position p;
                 p.seq = seqno;
                 p.offset = offset;
                 p.index = index;
                 // With None the change number keeps the value a new zel::position starts with.
                 // Anything else may take any form dsn_in knows, and its errors pass on to the
                 // caller.
                 if (!dsn.is_none()) p.commit_dsn = dsn_in(dsn);
                 p.tx_index = tx_index;
                 return p;
             }),
             py::arg("seqno") = 1, py::arg("offset") = TRC_FIRST_FRAME_OFFSET, py::arg("index") = 0,
             py::arg("commit_dsn") = py::none(), py::arg("tx_index") = 0)
        .def_static("parse", [](const std::string &s) { return guarded([&] { return zel::position::parse(s); }); },
                    py::arg("text"), "The position of a text form; Error(EINVAL) for anything else.")
        .def_static("file_start", &zel::position::file_start, py::arg("seqno"),
                    "The start of file seqno, before its first frame.")
        .def_readwrite("seqno", &zel::position::seq)
        .def_readwrite("offset", &zel::position::offset)
        .def_readwrite("index", &zel::position::index)
        .def_readwrite("commit_dsn", &zel::position::commit_dsn)
        .def_readwrite("tx_index", &zel::position::tx_index)
        .def("__str__", &zel::position::to_string)
        .def("__repr__", [](const zel::position &p) { return "Position.parse('" + p.to_string() + "')"; })
        .def("__hash__", [](const zel::position &p) { return py::hash(py::str(p.to_string())); })
        .def("__eq__", [](const zel::position &a, const py::object &b) {
            // Another type compares unequal instead of raising, so a test against None works. A
            // text is not parsed: a Position is not equal to its own text form, while a Dsn is.
            if (!py::isinstance<zel::position>(b)) return false;
            return a == b.cast<zel::position>();
        });

    // There is no constructor for Python: consumers and load_consumer hand these out. The position
    // property returns a copy, so changing its fields does not alter the Consumer, let alone its
    // registration.
    py::class_<zel::consumer>(m, "Consumer",
                              "A registered consumer: name, position (None when its file is not a consumer "
                              "file, valid False), saved (seconds since the epoch of its last save).")
        .def_readonly("name", &zel::consumer::name)
        .def_readonly("valid", &zel::consumer::valid)
        .def_property_readonly("position",
                               [](const zel::consumer &c) { return c.valid ? py::cast(c.pos) : py::none(); })
        .def_property_readonly("saved", [](const zel::consumer &c) { return seconds_of(c.saved); })
        .def("__repr__", [](const zel::consumer &c) {
            // The position is put into words only when valid is set; otherwise "invalid" stands in
            // its place.
            return "Consumer(" + c.name + ", " + (c.valid ? c.pos.to_string() : std::string("invalid")) + ")";
        });

    // The list properties build new lists and dicts at every access. Changing one leaves the
    // result as it was, and a loop over a long result does better to fetch the list once.
    py::class_<zel::purge_result>(m, "PurgeResult",
                                  "What a purge did or would do: count (files removed, or that would go in a dry "
                                  "run), files (dicts: seqno, path, size, goes, removed, reason; oldest first) and "
                                  "consumers (dicts: name, position, counted, dropped, reason).")
        .def_readonly("count", &zel::purge_result::count)
        .def_property_readonly("files",
                               [](const zel::purge_result &r) {
                                   py::list out;
                                   for (const auto &f : r.files) {
                                       py::dict d;
                                       d["seqno"] = f.seq;
                                       d["path"] = f.path;
                                       d["size"] = f.size;
                                       d["goes"] = f.goes;
                                       d["removed"] = f.removed;
                                       d["reason"] = f.reason;
                                       out.append(d);
                                   }
                                   return out;
                               })
        .def_property_readonly("consumers",
                               [](const zel::purge_result &r) {
                                   py::list out;
                                   for (const auto &h : r.consumers) {
                                       py::dict d;
                                       d["name"] = h.consumer.name;
                                       // The same rule as Consumer.position: None when the
                                       // consumer's file could not be taken as one.
                                       d["position"] = h.consumer.valid ? py::cast(h.consumer.pos) : py::none();
                                       d["counted"] = h.counted;
                                       d["dropped"] = h.dropped;
                                       d["reason"] = h.reason;
                                       out.append(d);
                                   }
                                   return out;
                               })
        .def_property_readonly("removed",
                               [](const zel::purge_result &r) {
                                   py::list out;
                                   for (const auto &f : r.files)
                                       if (f.goes) out.append(f.seq);
                                   return out;
                               },
                               "The numbers of the files that went (or would go).");

    m.def("consumers",
          [](const std::string &dir, const std::string &alias) {
              return guarded([&] { return zel::consumers::list(dir, alias); });
          },
          py::arg("dir"), py::arg("alias"), "The registered consumers of the trace, by name.");
    m.def("load_consumer",
          [](const std::string &dir, const std::string &alias, const std::string &name) {
              // Checked before the registry is asked, so a malformed name raises EINVAL and None
              // is left to mean that no consumer of a well-formed name is registered.
              if (!zel::consumers::name_ok(name)) raise(EINVAL, "\"" + name + "\" is not a consumer name");
              return guarded([&] { return zel::consumers::load(dir, alias, name); });
          },
          py::arg("dir"), py::arg("alias"), py::arg("name"), "The consumer of that name, or None.");
    m.def("drop_consumer",
          [](const std::string &dir, const std::string &alias, const std::string &name) {
              // As in load_consumer: without this check a malformed name could pass for a consumer
              // that was not there.
              if (!zel::consumers::name_ok(name)) raise(EINVAL, "\"" + name + "\" is not a consumer name");
              return guarded([&] { return zel::consumers::drop(dir, alias, name); });
          },
          py::arg("dir"), py::arg("alias"), py::arg("name"),
          "Removes the consumer's registration; True when it was there.");
    // The test load_consumer and drop_consumer apply, for callers that want an answer instead of
    // an exception.
    m.def("consumer_name_ok", [](const std::string &name) { return zel::consumers::name_ok(name); },
          py::arg("name"));
    // Turns the keyword arguments into one policy. purge(d, a, keep_files=5, older_than=90.5) asks
    // for keep_files 5, older_than 91 seconds, keep_bytes 0 and apply false. All arguments are
    // converted before zel::purge is called, so a bad one raises while no file has been touched.
    m.def("purge",
          [](const std::string &dir, const std::string &alias, std::int32_t keep_files, const py::object &keep_bytes,
             const py::object &older_than, std::int32_t before_seq, const std::vector<std::string> &ignore,
             const py::object &drop_stale, bool apply) {
              zel::purge_policy p;
              if (keep_files < 0 || before_seq < 0) throw py::value_error("keep_files and before_seq must be >= 0");
              p.keep_files = keep_files;
              p.keep_bytes = rule_bytes(keep_bytes);
              p.older_than = rule_seconds(older_than, "older_than");
              p.before_seq = before_seq;
              p.ignore = ignore;
              // Rounded up like older_than: a consumer is never dropped for being stale sooner
              // than the caller asked.
              p.drop_stale = rule_seconds(drop_stale, "drop_stale");
              p.apply = apply;
              return guarded([&] { return zel::purge(dir, alias, p); });
          },
          py::arg("dir"), py::arg("alias"), py::kw_only(), py::arg("keep_files") = 0,
          py::arg("keep_bytes") = py::none(), py::arg("older_than") = py::none(), py::arg("before_seq") = 0,
          py::arg("ignore") = std::vector<std::string>{}, py::arg("drop_stale") = py::none(),
          py::arg("apply") = false,
          "Removes the oldest closed files that a rule names and no registered consumer needs (apply=True; "
          "otherwise a dry run): keep_files (keep the newest N), keep_bytes (int or \"64M\"), older_than "
          "(seconds), before_seq; ignore names consumers that hold nothing, drop_stale (seconds) drops "
          "consumers that last saved longer ago.  Returns a PurgeResult.");

    // The values are the library's own codes, the same numbers raise_position puts into an Error.
    m.attr("POS_INVALID") = TRC_POS_INVALID;
    m.attr("POS_NOFILE") = TRC_POS_NOFILE;
    m.attr("POS_NOFRAME") = TRC_POS_NOFRAME;
    m.attr("POS_MISMATCH") = TRC_POS_MISMATCH;
    m.attr("POS_NOCONSUMER") = TRC_POS_NOCONSUMER;
    m.attr("POS_IO") = TRC_POS_IO;
}

} // namespace zel_py
