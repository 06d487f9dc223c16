// zel_tracing: what the binding files of the Python module share.
//
// One bind_* function per type of the module, called in the order of the
// list in zel_tracing.cpp: a type is bound before the types whose methods
// take or return it, so that signatures name it as Python sees it.
//
// The helpers below run with the interpreter lock held.  raise() and
// guarded() turn zel::error into zel_tracing.Error; they need bind_errors()
// to have run.  Every binding file includes this header, so that all of them
// see the same pybind11 type casters (stl.h for std::optional, std::vector).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include <zel/tracing.hpp>

namespace zel_py {

namespace py = pybind11;

void bind_errors(py::module_ &m);
void bind_dsn(py::module_ &m);
void bind_column(py::module_ &m);
void bind_record(py::module_ &m);
void bind_lazy_record(py::module_ &m);
void bind_damage(py::module_ &m);
void bind_scanner(py::module_ &m);
void bind_consumers(py::module_ &m);
void bind_reader(py::module_ &m);
void bind_writer(py::module_ &m);

// Raises zel_tracing.Error(code, what).
[[noreturn]] void raise(int code, const std::string &what);

// Runs f, turning zel::error into zel_tracing.Error.
// zel_tracing.DirectoryGone (a zel_tracing.Error): the followed trace
// directory was deleted, renamed or replaced.
[[noreturn]] void raise_gone(int code, const std::string &what);

template <class F> auto guarded(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (const zel::directory_gone &e) {
        raise_gone(e.code(), e.what());
    } catch (const zel::error &e) {
        raise(e.code(), e.what());
    }
}

// Raises zel_tracing.Error(status, ...) for a TRC_POS_ status.
[[noreturn]] void raise_position(int status, const std::string &where);

// A change number from a Dsn, "high.wrap.base" or (high, wrap, base).
zel::dsn dsn_in(const py::handle &h);

// A record from a Record, a LazyRecord or a dict of its fields.
zel::record record_in(const py::handle &h);

// A LazyRecord holding a copy of the body (bind_lazy_record.cpp); whether h
// is one; its Record.
py::object lazy_record(const char *body, size_t length);
bool is_lazy_record(const py::handle &h);
zel::record lazy_record_value(const py::handle &h);

} // namespace zel_py
