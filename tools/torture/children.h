// The two kinds of child process of a torture run.
//
// writer DIR ALIAS ACKFILE FIRST_ID ROTATE [COUNT]
//   Opens the trace with TRC_OPT_FLUSH and a size limit of ROTATE bytes and
//   appends records FIRST_ID, FIRST_ID + 1, ... .  After every append that
//   returned true it appends the id as one line to ACKFILE with a single
//   write(2) on an O_APPEND descriptor, so a line is either there whole or
//   not at all whenever the process dies.  Descriptor 3, when open, is the
//   status pipe: "R\n" once the writer is open, "E <trcerrno>\n" when
//   actracer refused.  Without COUNT it appends until it is killed; with
//   COUNT it appends COUNT records and a final record, then exits 0.
//   Exit 4: actracer refused; 5: an append failed.
//
// reader DIR ALIAS OUTFILE
//   Follows the trace from its first record (retrying actloader until the
//   trace can be opened) and appends one line per record to OUTFILE: the id,
//   or "BAD id why" when the record is not the one with that id, or
//   "ORDER id" when it does not come after the record before it.  Exits 0
//   after the final record, 6 when its parent has gone.
#pragma once

namespace torture {

int writer_main(int argc, char **argv);
int reader_main(int argc, char **argv);

// Exit statuses of the children.
constexpr int kExitRefused = 4;
constexpr int kExitAppendFailed = 5;
constexpr int kExitOrphaned = 6;

} // namespace torture
