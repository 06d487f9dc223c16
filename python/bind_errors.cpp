// zel_tracing.Error(code, message): .code is the library's number (trcerrno,
// or an errno value for what the C++ layer refuses).
//
// The class is defined in Python, in the module's namespace; raise() keeps a
// reference to it from bind_errors() on, so it must be bound first.
#include <pybind11/eval.h>

#include "bindings.h"

namespace zel_py {

namespace {

py::object error_type;
py::object gone_type;

} // namespace

[[noreturn]] void raise(int code, const std::string &what) {
    py::object e = error_type(code, what);
    PyErr_SetObject(error_type.ptr(), e.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_gone(int code, const std::string &what) {
    py::object e = gone_type(code, what);
    PyErr_SetObject(gone_type.ptr(), e.ptr());
    throw py::error_already_set();
}

void bind_errors(py::module_ &m) {
    py::exec(R"(
class Error(Exception):
    """A failure of libzel_tracing; .code is the library's error number
    (trcerrno, e.g. 1005 for no trace file) or an errno value."""
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code

class DirectoryGone(Error):
    """Reader.wait(): the trace directory was deleted, renamed or replaced;
    nothing more arrives for the reader.  .code is ENOENT."""
)", m.attr("__dict__"), m.attr("__dict__"));
    error_type = m.attr("Error");
    gone_type = m.attr("DirectoryGone");
    m.attr("Error").attr("__module__") = "zel_tracing";
    m.attr("DirectoryGone").attr("__module__") = "zel_tracing";
}

} // namespace zel_py
