// Fixtures for the reader's tests: trace files built byte by byte in a
// temporary directory by the oracle's packer (oracle.h: header with its
// checksum, frames around bodies packed with msgpack-c as the record layout
// prescribes), records to write and a field-by-field comparison of what
// comes back.  Built apart from the writer, so that a reader test fails only
// for the reader.
#pragma once

#include <fcntl.h>
#include <msgpack.h>
#include <murmurhash.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit.h"
#include "oracle.h"
#include "reader_records.h"
#include "tracing.h"

namespace loadertest {

using Bytes = zeltest::Packed;
using zeltest::bracket;
using zeltest::Packer;
using zeltest::bytes_of;
using zeltest::encode;
using zeltest::fix_checksum;
using zeltest::frame;
using zeltest::header;

inline Bytes encode(Record rec) { return zeltest::encode(*rec.get()); }

inline Bytes read_all(const std::string &path) { return zeltest::read_file(path); }

inline long size_of(const std::string &path) { return static_cast<long>(zeltest::file_size(path)); }

// A trace directory whose files are written by the test, verb by verb.
class Trace {
public:
    explicit Trace(std::string alias = "a") : alias_(std::move(alias)) {}

    const std::string &dir() const { return tmp_.path(); }
    const std::string &alias() const { return alias_; }
    std::string path(int seq) const { return zeltest::trace_path(tmp_.path(), alias_, seq); }

    // A file holding a current header (begin change number `begin`).
    void start(int seq, ACDSN begin) { put(seq, bytes_of(header(begin))); }
    // Appends a record's frame; the frame's index counts from 1 per file.
    long append(int seq, Record rec) { return append_body(seq, encode(rec)); }
    long append_body(int seq, const Bytes &body) {
        const long at = size_of(path(seq));
        add(seq, frame(body, ++index_[seq], static_cast<uint32_t>(at)));
        return at;
    }
    // Closes a file as a rotation does: the header's end set, checksum fixed.
    void close(int seq, ACDSN end) {
        tracing_file_header h;
        Bytes all = read_all(path(seq));
        memcpy(&h, all.data(), sizeof h);
        h.extract.end_commit_dsn = end;
        memset(h.extract.end_timestamp, 'e', sizeof h.extract.end_timestamp);
        fix_checksum(&h);
        overwrite(seq, 0, bytes_of(h));
    }

    void put(int seq, const Bytes &bytes) { write(seq, bytes, O_TRUNC); }
    void add(int seq, const Bytes &bytes) { write(seq, bytes, O_APPEND); }
    void overwrite(int seq, long at, const Bytes &bytes) {
        int fd = ::open(path(seq).c_str(), O_WRONLY);
        if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("overwrite " + path(seq));
        ::close(fd);
    }
    void corrupt_byte(int seq, long at) {
        Bytes b = read_all(path(seq)).substr(static_cast<size_t>(at), 1);
        b[0] = static_cast<char>(b[0] ^ 0x5A);
        overwrite(seq, at, b);
    }
    void cut(int seq, long size) {
        if (truncate(path(seq).c_str(), size) != 0) throw std::runtime_error("truncate");
    }

private:
    void write(int seq, const Bytes &bytes, int mode) {
        int fd = ::open(path(seq).c_str(), O_WRONLY | O_CREAT | mode, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write " + path(seq));
        ::close(fd);
    }

    zeltest::TempDir tmp_;
    std::string alias_;
    std::map<int, int32_t> index_;
};

// ---- reading back -----------------------------------------------------------

// A loader and the records it hands out; every column array is released.
class Reader {
public:
    explicit Reader(actloader_t *tl) : tl_(tl) {}
    ~Reader() {
        if (tl_ != nullptr) tl_->tfree(tl_);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    actloader_t *operator->() const { return tl_; }
    actloader_t *get() const { return tl_; }

    // One get_next_record; on a record, a copy of it with its columns.
    long next(Record *out = nullptr) {
        tracing_record tr{};
        const long pos = tl_->get_next_record(tl_, &tr);
        if (pos > 0) {
            if (out != nullptr) {
                out->r = tr;
                out->cols.assign(tr.data, tr.data + std::max<int16_t>(tr.header.col_count, 0));
            }
            free(tr.data);
        }
        return pos;
    }
    // Reads until a call hands out nothing; the records read.
    std::vector<Record> drain() {
        std::vector<Record> got;
        Record r;
        while (next(&r) > 0) got.push_back(r);
        return got;
    }

private:
    actloader_t *tl_;
};

inline void expect_same(const Record &want, const Record &got) {
    const tracing_record_header &w = want.r.header, &g = got.r.header;
    EXPECT_EQ(w.command, g.command);
    EXPECT_EQ(w.type, g.type);
    EXPECT_EQ(w.data_length, g.data_length);
    EXPECT_STREQ(w.timestamp, g.timestamp);
    EXPECT_EQ(w.sequence, g.sequence);
    EXPECT_EQ(w.block, g.block);
    EXPECT_EQ(w.offset, g.offset);
    EXPECT_EQ(w.tx_index, g.tx_index);
    EXPECT_EQ(w.tx_continue, g.tx_continue);
    EXPECT_EQ(static_cast<int>(want.cols.size()), g.col_count);
    EXPECT_STREQ(w.schema, g.schema);
    EXPECT_STREQ(w.object, g.object);
    ASSERT_EQ(want.cols.size(), got.cols.size());
    for (size_t i = 0; i < want.cols.size(); ++i) {
        const tracing_record_data &a = want.cols[i], &b = got.cols[i];
        EXPECT_EQ(a.colno, b.colno);
        EXPECT_EQ(a.flag, b.flag);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.is_null, b.is_null);
        EXPECT_EQ(a.length, b.length);
        EXPECT_EQ(std::string(a.str, a.length), std::string(b.str, b.length));
        EXPECT_EQ(b.str[b.length], '\0');
    }
    EXPECT_STREQ(want.r.transaction.rowid, got.r.transaction.rowid);
    EXPECT_EQ(dsncmp(&want.r.transaction.commit_dsn, &got.r.transaction.commit_dsn), 0);
    EXPECT_STREQ(want.r.transaction.tx_id, got.r.transaction.tx_id);
}

} // namespace loadertest
