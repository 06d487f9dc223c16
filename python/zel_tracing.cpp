// zel_tracing: the Python module, a thin layer over zel/tracing.hpp.
//
// Each type is bound in its own file (bind_*.cpp, declared in bindings.h);
// the list below calls them in an order where a type comes before the types
// whose methods take or return it.  Every zel::error becomes a
// zel_tracing.Error whose .code is the library's number (trcerrno, or an
// errno value for what the C++ layer refuses), so Error comes first.
// Blocking waits release the interpreter lock.
#include "bindings.h"

PYBIND11_MODULE(zel_tracing, m) {
    m.doc() = "Trace files of database change records: read, follow and write them (libzel_tracing).";

    zel_py::bind_errors(m);
    zel_py::bind_dsn(m);
    zel_py::bind_column(m);
    zel_py::bind_record(m);
    zel_py::bind_lazy_record(m);
    zel_py::bind_damage(m);
    zel_py::bind_scanner(m);
    zel_py::bind_consumers(m);
    zel_py::bind_reader(m);
    zel_py::bind_writer(m);

    m.attr("FIRST_FRAME_OFFSET") = TRC_FIRST_FRAME_OFFSET;
}
