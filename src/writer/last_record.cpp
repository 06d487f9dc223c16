// actracer_last_record: what a trace ends with, for a producer that
// restarts and must learn where it stopped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "reader/reader.h"
#include "writer/writer.h"
#include "format/codec.h"

namespace zel_writer {

namespace {

// The last frame of the file open on fd, decoded into *rec: 1 record,
// 0 no frame after the header, -1 a last frame that is not whole or not a
// record, a read error, no memory.
int last_record_of(int fd, tracing_record *rec) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    const off_t size = st.st_size;
    if (size <= static_cast<off_t>(TRC_HEADER_SIZE)) return 0;
    if (size < static_cast<off_t>(TRC_HEADER_SIZE + TRC_FRAME_OVERHEAD)) return -1;
    tracing_record_bracket closer;
    if (pread(fd, &closer, sizeof closer, size - TRC_BRACKET_SIZE) != TRC_BRACKET_SIZE) return -1;
    const off_t start = size - static_cast<off_t>(TRC_FRAME_OVERHEAD) - closer.length;
    if (closer.flag != TRC_FLAG_CLOSER || closer.index <= 0 ||
        start < static_cast<off_t>(TRC_HEADER_SIZE))
        return -1;
    std::unique_ptr<char[]> body(new (std::nothrow) char[closer.length + 1u]);
    if (!body) {
        errno = ENOMEM;
        return -1;
    }
    zel_reader::Frame f{};
    if (pread(fd, &f.opener, sizeof f.opener, start) != TRC_BRACKET_SIZE ||
        pread(fd, body.get(), closer.length, start + TRC_BRACKET_SIZE) != closer.length)
        return -1;
    if (zel_format::bracket_verdict(f.opener, closer, static_cast<uint64_t>(start)) != TRC_FRAME_OK ||
        zel_format::checksum_verdict(f.opener, closer, body.get()) != TRC_FRAME_OK)
        return -1;
    f.closer = closer;
    f.body = body.get();
    f.start = static_cast<long>(start);
    f.end = static_cast<long>(size);
    return zel_reader::decode_frame(f, rec, true) == zel_reader::Decoded::Record ? 1 : -1;
}

} // namespace

} // namespace zel_writer

using namespace zel_writer;

extern "C" int actracer_last_record(actracer_t *self, tracing_record *rec) {
    if (self == nullptr || rec == nullptr) return -1;
    zel_internal::InstanceLock lock(self->mutex);
    if (self->fp == nullptr) return -1;
    // What the stream buffers is part of the file for this question.
    if (!stream_push(tracer_of(self))) return -1;
    int r = last_record_of(fileno(self->fp), rec);
    // A file that holds no frame yet (new, or left empty by an interrupted
    // rotation): the trace ends in the files before it.
    for (int seq = self->ts.seqno - 1; r == 0 && seq >= 1; --seq) {
        char path[TRC_PATH_MAX];
        zel_trace_path(path, self->tracedir, self->alias, seq);
        const int fd = trace_file_open(path, O_RDONLY);
        if (fd < 0) break;
        r = last_record_of(fd, rec);
        close(fd);
    }
    return r;
}
