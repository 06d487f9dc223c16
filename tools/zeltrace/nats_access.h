// The options of publish and subscribe that reach a secured NATS cluster:
// TLS (--tls-ca, --tls-cert, --tls-key) and one way of naming the user
// (--creds, --nkey-seed, --user with --password-file, --token-file).
// Every secret is named by its file; no option takes one itself.  Also what
// both commands print of a replication error.
#pragma once

#include <string>

#include <zel/replication.hpp>

namespace CLI {
class App;
}

namespace zeltrace {

void add_nats_access(CLI::App *sub, zel::nats_access &access);

// A refusal of the replication layer is a whole sentence: no errno text
// after it ("...: File exists").  Failing system calls keep theirs, which
// is the only name of the failure.
std::string replication_error_text(const zel::error &e);

} // namespace zeltrace
