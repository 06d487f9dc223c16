/*
 * Writes and reads trace frames with plain stdio, as the baseline for the library. On the writing
 * side a frame first passes room_for, which may start a new file, and then advances the position.
 * The reader checks bracket flags and leaves sequence numbers and offsets unchecked. Neither class
 * locks, so threads sharing an object must serialise their calls.
 */
#include "floor.h"

#include <unistd.h>

#include <cstring>

namespace zelbench {

FloorFile::FloorFile(const std::string &dir, const std::string &alias, uint64_t rotate, bool flush, int sync_every)
    : dir_(dir), alias_(alias), rotate_(rotate), flush_(flush), sync_every_(sync_every) {
    // A failed fopen cannot be returned from here; it shows as a null stream().
    open_next();
}

FloorFile::~FloorFile() {
    if (fp_) fclose(fp_);
}

bool FloorFile::open_next() {
    if (fp_) fclose(fp_);
    seq_++;
    fp_ = fopen(trace_path(dir_, alias_, seq_).c_str(), "w+b");
    if (fp_ == nullptr) return false;
    static const tracing_file_header zero{};
    if (fwrite(&zero, sizeof zero, 1, fp_) != 1) return false;
    // Position and frame index start over with each file, while seq_ goes on counting.
    pos_ = sizeof zero;
    index_ = 1;
    return true;
}

bool FloorFile::room_for(size_t frame) {
    // A frame that ends exactly at rotate_ still fits.
    if (rotate_ != 0 && pos_ + frame > rotate_) return open_next();
    return fp_ != nullptr;
}

bool FloorFile::write_packed(const BodyBuffer &body) {
    size_t len = body.sb.size;
    if (!room_for(len + TRC_FRAME_OVERHEAD)) return false;
    // The length is stored in 16 bits, so a body must not exceed 65535 bytes.
    tracing_record_bracket opener{int32_t(index_), TRC_FLAG_OPENER, 0, uint16_t(len), uint32_t(pos_)};
    tracing_record_bracket closer{int32_t(index_), TRC_FLAG_CLOSER, 0, uint16_t(len), 0};
    if (fwrite(&opener, sizeof opener, 1, fp_) != 1 || fwrite(body.sb.data, len, 1, fp_) != 1 ||
        fwrite(&closer, sizeof closer, 1, fp_) != 1)
        return false;
    if (flush_ && fflush(fp_) != 0) return false;
    // fflush comes first because fdatasync covers only data that has left the stdio buffer.
    // written_ runs on across files.
    if (sync_every_ > 0 && ++written_ % static_cast<uint64_t>(sync_every_) == 0 &&
        (fflush(fp_) != 0 || fdatasync(fileno(fp_)) != 0))
        return false;
    pos_ += len + TRC_FRAME_OVERHEAD;
    index_++;
    return true;
}

bool FloorFile::append(BodyBuffer &body, const tracing_record &rec) {
    body.pack(rec);
    return write_packed(body);
}

// Neither sync_every_ nor index_ plays a part here; the frame's own bracket fields go out as
// given.
bool FloorFile::write_raw(const std::string &frame) {
    if (!room_for(frame.size())) return false;
    if (fwrite(frame.data(), frame.size(), 1, fp_) != 1) return false;
    if (flush_ && fflush(fp_) != 0) return false;
    pos_ += frame.size();
    return true;
}

FloorReader::FloorReader() : body_(TRC_BODY_MAX) { msgpack_unpacked_init(&unpacked_); }

FloorReader::~FloorReader() {
    if (fp_) fclose(fp_);
    msgpack_unpacked_destroy(&unpacked_);
}

bool FloorReader::open(const std::string &path) {
    if (fp_) fclose(fp_);
    fp_ = fopen(path.c_str(), "rb");
    return fp_ != nullptr && fseek(fp_, TRC_FIRST_FRAME_OFFSET, SEEK_SET) == 0;
}

bool FloorReader::next_frame() {
    tracing_record_bracket opener, closer;
    if (fp_ == nullptr || fread(&opener, sizeof opener, 1, fp_) != 1) return false;
    len_ = opener.length;
    if (len_ == 0 || fread(body_.data(), len_, 1, fp_) != 1) return false;
    if (fread(&closer, sizeof closer, 1, fp_) != 1) return false;
    return opener.flag == TRC_FLAG_OPENER && closer.flag == TRC_FLAG_CLOSER;
}

bool FloorReader::next_record() {
    if (!next_frame()) return false;
    size_t off = 0;
    // Unpacking releases the previous result, so object() is valid only until the next call.
    return msgpack_unpack_next(&unpacked_, body_.data(), len_, &off) == MSGPACK_UNPACK_SUCCESS;
}

} // namespace zelbench
