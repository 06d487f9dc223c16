// The options of publish and subscribe that reach a secured NATS cluster:
// TLS (--tls-ca, --tls-cert, --tls-key) and one way of naming the user
// (--creds, --nkey-seed, --user with --password-file, --token-file).
// Every secret is named by its file; no option takes one itself.
#pragma once

#include <zel/replication.hpp>

namespace CLI {
class App;
}

namespace zeltrace {

void add_nats_access(CLI::App *sub, zel::nats_access &access);

} // namespace zeltrace
