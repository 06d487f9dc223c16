// TLS and credentials of a connection (zel::nats_access): the checks made
// before anything connects, and the secrets read from their files when a
// connection is made.
#pragma once

#include <nats/nats.h>

#include <cstddef>
#include <string>
#include <vector>

#include <zel/replication.hpp>

namespace zel_nats {

// Throws zel::error(EINVAL) for a server URL with credentials, options that
// do not go together, and files that are missing or (for secrets) open to
// others.  who: "publisher" or "subscriber", for the messages.
void check_access(const char *who, const std::vector<std::string> &servers, const zel::nats_access &a);

// Applies TLS and credentials to the client's options, reading the secret
// files now; throws zel::error(EINVAL) for a file that does not do.
void apply_access(natsOptions *opts, const std::vector<std::string> &servers, const zel::nats_access &a);

// The public key ("U" and 55 more) of a user NKey seed ("SU" and 56 more);
// empty when the text is not such a seed.
std::string nkey_public_of_seed(const std::string &seed);
// The seed ("S" + prefix) and public key of 32 raw key bytes, for the tests
// and the tools that make keys: prefix 'U' (user), 'A' (account) or
// 'O' (operator).
std::string nkey_encode_seed(char prefix, const unsigned char raw[32]);
std::string nkey_encode_public(char prefix, const unsigned char pub[32]);
// RFC 4648 base32 of n bytes, without padding (the NKey alphabet), for
// the NKey encodings and the tests' JWT ids.
std::string base32(const unsigned char *p, std::size_t n);

} // namespace zel_nats
