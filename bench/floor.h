// The floors: the least work that writing and reading this format takes,
// done without the library with plain stdio and msgpack-c.
#pragma once

#include <msgpack.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kit.h"
#include "records.h"

namespace zelbench {

// Writes frames into "<dir>/<alias>_NNNNNN.trc" files, each begun with a
// 2048-byte header block, moving to the next file when a frame would carry
// the file past `rotate` bytes (0: never).  The header blocks are zero: a
// floor writes no header content, so its files are for the floor reader.
class FloorFile {
public:
    // sync_every > 0: every sync_every-th frame is followed by fflush and
    // fdatasync (1: each frame is durable before the next one is written).
    FloorFile(const std::string &dir, const std::string &alias, uint64_t rotate, bool flush, int sync_every = 0);
    ~FloorFile();
    FloorFile(const FloorFile &) = delete;
    FloorFile &operator=(const FloorFile &) = delete;

    // (a) pack into the reused buffer, fwrite opener, body and closer.
    bool append(BodyBuffer &body, const tracing_record &rec);
    // (a) without the packing, for callers that packed already.
    bool write_packed(const BodyBuffer &body);
    // (b) one fwrite of ready framed bytes.
    bool write_raw(const std::string &frame);

    FILE *stream() { return fp_; }

private:
    bool open_next();
    bool room_for(size_t frame);

    std::string dir_, alias_;
    uint64_t rotate_;
    bool flush_;
    int sync_every_;
    uint64_t written_ = 0;
    FILE *fp_ = nullptr;
    int seq_ = 0;
    uint64_t pos_ = 0;
    uint32_t index_ = 1;
};

// (c) Reads frames in file order with fread and unpacks each body once
// with msgpack-c into a reused zone.
class FloorReader {
public:
    FloorReader();
    ~FloorReader();
    FloorReader(const FloorReader &) = delete;
    FloorReader &operator=(const FloorReader &) = delete;

    // Opens a file and stands at its first frame.
    bool open(const std::string &path);
    // Next frame: true with body() filled, false at the end or on damage.
    bool next_frame();
    // next_frame, then one unpack of the body; object() holds it.
    bool next_record();

    const std::vector<char> &body() const { return body_; }
    size_t body_length() const { return len_; }
    const msgpack_object &object() const { return unpacked_.data; }
    long position() const { return fp_ ? ftell(fp_) : -1; }

private:
    FILE *fp_ = nullptr;
    std::vector<char> body_;
    size_t len_ = 0;
    msgpack_unpacked unpacked_;
};

// Trace file path by the naming rule (the test kit's).
using zeltest::trace_path;

} // namespace zelbench
