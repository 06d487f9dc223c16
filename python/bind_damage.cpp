// zel_tracing.Damage: a span of bytes a reader or a scanner passed over.  A
// value type: the Python object is a copy, read-only.
#include "bindings.h"

namespace zel_py {

void bind_damage(py::module_ &m) {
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
}

} // namespace zel_py
