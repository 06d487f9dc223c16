// zel_tracing.ScanItem, zel_tracing.Scanner, scan_file() and scan_trace():
// walking trace files frame by frame, damaged spans included.
//
// A Scanner owns its zel::scanner and is its own iterator.  The views of a
// zel::scan_item are valid only until the next step, so each step is copied
// into a ScanItem that owns its data and outlives the scanner.  Steps run
// with the interpreter lock held: they build Python objects as they go.
#include <cstdint>
#include <optional>

#include "bindings.h"

namespace zel_py {

namespace {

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

} // namespace

void bind_scanner(py::module_ &m) {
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
}

} // namespace zel_py
