// What a power loss leaves in the newest file of a trace, beyond a cut
// last frame, and what repair makes of it.
//
// A rotation rewrites the header of the file it leaves in place: the
// checksum (first 512-byte sector) and the end values (second sector)
// change, nothing else.  A power loss can keep one sector of that write and
// lose the other, so the header is the old one or the new one with the
// other's checksum.  resealed_header gives the old, current header back
// with a checksum that holds, when the header shows that signature:
//   - its end values set, and the stored checksum the one of the same
//     header with them unset (the second sector came through, the first
//     did not): certain;
//   - its end values unset (the first sector came through): the checksum
//     belongs to end values that no file holds, so the rest of the header
//     must match the header of the file before (`prev`, which a rotation
//     copies from) in every byte that a rotation carries over.  Without a
//     file before, nothing shows that the damage is a cut write: refused.
//
// A write that the device keeps only in part, or a later write kept while
// an earlier one was lost, leaves bytes at the end of the file that are no
// frame (zeros where an opener belongs, a frame with a hole).  The scanner
// takes such an end of a current file for an incomplete one when no good
// frame follows it, and repair cuts it.
#pragma once

#include <cstdint>
#include <optional>

#include "tracing.h"

namespace zeltrace {

std::optional<tracing_file_header> resealed_header(const tracing_file_header &h,
                                                   const std::optional<tracing_file_header> &prev);

} // namespace zeltrace
