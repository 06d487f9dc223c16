// zel_tracing.Writer: starts or resumes a trace and appends records to it.
//
// A Writer owns its zel::writer until close() (or leaving a with block),
// which flushes and releases it; every call after that raises Error(EINVAL).
// All calls run with the interpreter lock held.
#include <cerrno>
#include <cstdint>
#include <optional>

#include "bindings.h"

namespace zel_py {

namespace {

// The optional lets the Python object outlive the zel::writer in it: close() and __exit__ empty
// it, and the object then stays behind as a closed shell.
struct Writer {
    std::optional<zel::writer> w;
    zel::writer &get() {
        // raise() does not return, so the dereference below is reached only while a writer is
        // held. Methods must go through get() rather than touch w directly.
        if (!w) raise(EINVAL, "the writer is closed");
        return *w;
    }
};

} // namespace

// Each method that works on the trace reaches the writer through get(); close() and __exit__ reset
// the optional directly, so closing twice, or closing inside a with block, does no harm. __exit__
// returns None, so an exception raised in the block carries on to the caller.
void bind_writer(py::module_ &m) {
    py::class_<Writer>(m, "Writer",
                       "Writer(dir, alias, size='', size_limit=0, rotate_interval=0, flush_each=False, "
                       "thread_safe=False, checksum=True, *, sync_each=False, threadsafe=False): starts a trace or "
                       "resumes its newest file.  append() takes a Record or a dict of its fields.  flush_each "
                       "writes every frame through at once; thread_safe (or threadsafe) lets threads share the "
                       "writer; with checksum every frame carries the CRC32C of its body; sync_each returns from "
                       "append() only once the frame is on stable storage.")
        .def(py::init([](const std::string &dir, const std::string &alias, const std::string &size,
                         std::uint64_t size_limit, std::int32_t rotate_interval, bool flush_each, bool thread_safe,
                         bool checksum, bool sync_each, bool threadsafe) {
                 // The options are filled field by field, since the Python argument order differs
                 // from the order used here. Arguments up to checksum may be given by position;
                 // sync_each and threadsafe only by keyword.
                 zel::writer_options o;
                 o.size = size;
                 o.size_limit = size_limit;
                 o.rotate_interval = rotate_interval;
                 o.flush_each = flush_each;
                 o.sync_each = sync_each;
                 // Two spellings of one switch: either one turns locking on, so thread_safe=False
                 // with threadsafe=True still gives a shared writer.
                 o.thread_safe = thread_safe || threadsafe;
                 o.checksum = checksum;
                 Writer w;
                 // Constructing the writer may throw zel::error; guarded turns that into the
                 // Python Error, and no Writer object comes into being. On success pybind11 moves
                 // the local into the Python object, so zel::writer has to stay movable.
                 guarded([&] { w.w.emplace(dir, alias, o); });
                 return w;
             }),
             py::arg("dir"), py::arg("alias"), py::arg("size") = "", py::arg("size_limit") = 0,
             py::arg("rotate_interval") = 0, py::arg("flush_each") = false, py::arg("thread_safe") = false,
             py::arg("checksum") = true, py::kw_only(), py::arg("sync_each") = false,
             py::arg("threadsafe") = false)
        .def("append",
             [](Writer &w, const py::object &rec) {
                 // The record is converted before the writer is looked up, so a value of the wrong
                 // type or an unknown field is reported first, even on a closed writer, and
                 // nothing has been appended by then.
                 const zel::record r = record_in(rec);
                 // A false result is raised as an Error here, while flush and sync hand their
                 // False back to the caller. Code using append need not test a return value.
                 if (!guarded([&] { return w.get().append(r); })) raise(ETRC_OPEN, "append failed");
             },
             py::arg("record"))
        .def("flush", [](Writer &w) { return guarded([&] { return w.get().flush(); }); },
             "Pushes buffered frames to the file; False when the write fails.")
        .def("sync", [](Writer &w) { return guarded([&] { return w.get().sync(); }); },
             "Pushes buffered frames to the file and waits until they are on stable storage; False when the "
             "write or the sync fails, or no file is open.")
        .def("last_record", [](Writer &w) { return guarded([&] { return w.get().last_record(); }); },
             "The last record of the trace (what a restarted producer resumes after), or None when the trace "
             "holds none yet; raises Error(EIO) when the last frame cannot be read as one.")
        .def("set_extract",
             [](Writer &w, const py::object &d, const std::string &ts) {
                 // Converted ahead of the guarded call, so a malformed change number is reported
                 // before the writer is touched.
                 const zel::dsn x = dsn_in(d);
                 guarded([&] { w.get().set_extract(x, ts); });
             },
             py::arg("begin_dsn"), py::arg("timestamp"))
        .def("load_header", [](Writer &w) { return guarded([&] { return w.get().load_header(); }); },
             "Keeps the header of a resumed file; False for a new trace.")
        .def("close_file",
             [](Writer &w, const py::object &d, const std::string &ts) {
                 // This calls the close of zel::writer, which takes an end change number, and
                 // leaves the optional filled. The Python close() instead drops the writer without
                 // finalising the file, so the two must not be swapped.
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
}

} // namespace zel_py
