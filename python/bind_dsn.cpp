// zel_tracing.Dsn: a commit change number, a value type copied between
// Python and C++.  Wherever the module takes a change number it also takes
// "high.wrap.base" or (high, wrap, base) (dsn_in).
#include <cstdint>
#include <vector>

#include "bindings.h"

namespace zel_py {

// Tries a Dsn, then a text, then a tuple or list; what fits none of them ends in the TypeError at
// the bottom.
zel::dsn dsn_in(const py::handle &h) {
    if (py::isinstance<zel::dsn>(h)) return h.cast<zel::dsn>();
    if (py::isinstance<py::str>(h)) {
        try {
            return zel::dsn::parse(h.cast<std::string>());
        } catch (const zel::error &e) {
            // Translated here because callers such as the Position constructor and the comparisons
            // below do not run inside guarded.
            raise(e.code(), e.what());
        }
    }
    if (py::isinstance<py::tuple>(h) || py::isinstance<py::list>(h)) {
        const auto v = h.cast<std::vector<std::uint32_t>>();
        // (0, 5, 120) gives the same number as "0.5.120". A sequence of another length, such as
        // (0, 5), falls through to the TypeError.
        if (v.size() == 3) return zel::dsn{v[0], v[1], v[2]};
    }
    throw py::type_error("a change number is a Dsn, \"high.wrap.base\" or (high, wrap, base)");
}

void bind_dsn(py::module_ &m) {
    // Comparisons accept whatever dsn_in takes, so Dsn(0, 5, 120) == "0.5.120" holds. The hash is
    // that of the tuple (high, wrap, base), so a dict keyed by Dsn also finds its entry by the
    // plain tuple. The words are writable; leave them alone while the Dsn is a key.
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
            // A value that is no kind of change number is simply unequal. The ordering operators
            // below let the TypeError through, since there is no order to report.
            try { return a == dsn_in(b); } catch (const py::type_error &) { return false; } })
        .def("__lt__", [](const zel::dsn &a, const py::object &b) { return a < dsn_in(b); })
        .def("__le__", [](const zel::dsn &a, const py::object &b) { return a <= dsn_in(b); })
        .def("__gt__", [](const zel::dsn &a, const py::object &b) { return a > dsn_in(b); })
        .def("__ge__", [](const zel::dsn &a, const py::object &b) { return a >= dsn_in(b); });
}

} // namespace zel_py
