/*
 * zel/replication.hpp - a trace published to a NATS JetStream stream and
 * rebuilt from it on other hosts (libzel_tracing_nats).
 *
 * USAGE
 *
 *   // capture host: follow the trace, one message per record
 *   zel::publisher_options po;
 *   po.servers = {"nats://10.0.0.1:4222", "nats://10.0.0.2:4222"};
 *   po.replicas = 3;
 *   zel::publisher pub("/var/trace", "orders", po);
 *   pub.run([] { return stopping; });
 *
 *   // another host: the same files, byte for byte
 *   zel::subscriber_options so;
 *   so.servers = {"nats://10.0.0.1:4222"};
 *   so.stream = zel::default_stream_name("orders");
 *   zel::subscriber sub("/srv/trace", "orders", so);
 *   sub.run([] { return stopping; });
 *
 * CONTRACTS
 *
 *   Message layout.  docs/replication.md is the interface: subjects,
 *   headers, payloads, the file header messages and message ids.  The
 *   functions under "names" below produce them.
 *
 *   Errors.  Constructors and run() throw zel::error: EINVAL for a bad
 *   argument (a prefix or stream name that NATS cannot take), EEXIST when
 *   a subscriber's directory holds a trace that it did not build from this
 *   stream (or another subscriber works there), EPROTO when the stream
 *   holds something that does not continue the trace (a gap, a foreign
 *   message, damage with stop_at_damage), EIO for a file that cannot be
 *   read or written, EACCES when the server refuses (below).  An unreachable server, a stream that refuses a
 *   message and a trace that is not readable yet are not errors: run()
 *   retries with back-off and tells report.
 *
 *   Threads.  run() blocks the calling thread; the NATS client runs threads
 *   of its own.  stop is polled at least every 100 ms; report is called
 *   from the thread that runs run().  One instance, one run() at a time.
 *
 *   Access.  A cluster run with TLS and accounts is reached through
 *   nats_access (both option structs carry one): a CA to verify the
 *   server against, a client certificate, and one way of naming the user.
 *   Every secret comes from a file that the process reads when it
 *   connects; no field holds a secret, no message shows one, and a server
 *   URL carrying credentials is refused (EINVAL).  A server that refuses
 *   the connection (its certificate does not verify, the credentials are
 *   wrong) or a request (a permissions violation) ends run() with EACCES
 *   at once: retrying is for a server that cannot be reached.
 *
 *   Ordering.  Every message expects the stream's last sequence to be the
 *   one before it, so the stream holds a prefix of the trace whatever
 *   fails: a message that cannot be stored stops the ones behind it, and
 *   publishing resumes after the stream's last message of the alias.
 */
#ifndef ZEL_REPLICATION_HPP
#define ZEL_REPLICATION_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zel/tracing.hpp>

namespace zel {

// ---- names ---------------------------------------------------------------

// A name as one subject token: letters, digits, "-" and "_" stay, every
// other byte becomes "%XX" (two upper-case hex digits), the empty name is
// "%00".  Different names give different tokens.
std::string subject_token(std::string_view name);
// The inverse; *ok (when given) is false for a token that subject_token
// cannot produce, and the result is then empty.
std::string subject_name(std::string_view token, bool *ok = nullptr);

// PREFIX.ALIAS.SCHEMA.OBJECT, and PREFIX.ALIAS._header for file headers.
std::string record_subject(std::string_view prefix, std::string_view alias,
                           std::string_view schema, std::string_view object);
std::string header_subject(std::string_view prefix, std::string_view alias);
// "TRACE_" and the alias with every byte outside [A-Za-z0-9_-] as "_".
std::string default_stream_name(std::string_view alias);

// A prefix is one or more tokens of [A-Za-z0-9_-] joined by dots.
bool valid_prefix(std::string_view prefix);
// A stream name is non-empty printable ASCII without " . * > / \".
bool valid_stream_name(std::string_view name);

// ---- access: TLS and credentials -----------------------------------------

// Files only; every field may be empty.  TLS is used when a server URL is
// tls:// or tls_ca or tls_cert is given; the server's certificate is then
// verified against tls_ca (without it: the system's CAs) and must name the
// host of the URL.  At most one of creds, nkey_seed, user and token_file.
// A secret file (password, token, seed, credentials, client key) must not
// be readable or writable by others than its owner and group (EINVAL).
struct nats_access {
    std::string tls_ca;        // PEM: the CA certificate(s) the server's chains to
    std::string tls_cert;      // PEM: a client certificate, for servers that verify clients
    std::string tls_key;       // PEM: its private key (with tls_cert)
    std::string creds;         // a user credentials file: the user's JWT and NKey seed
    std::string nkey_seed;     // a file holding a user NKey seed (SU...)
    std::string user;          // a user name, with password_file
    std::string password_file; // the user's password: the file's content, one trailing newline dropped
    std::string token_file;    // an authorization token, read the same way
};

// Does the URL carry credentials (user, password or token before "@")?
bool url_carries_credentials(std::string_view url);
// The URL with any credentials replaced by "***", for messages.
std::string url_without_credentials(std::string_view url);

// ---- publisher -----------------------------------------------------------

// The shortest duplicate window JetStream accepts for a stream.
inline constexpr std::int64_t kMinDuplicateWindowMs = 100;

struct publisher_options {
    std::vector<std::string> servers; // nats://host:port or tls://host:port; at least one
    nats_access access;               // TLS and credentials
    std::string stream;               // empty: default_stream_name(alias)
    std::string prefix = "trace";
    int replicas = 1;                 // when the stream is created here
    std::int64_t duplicate_window_ms = 120000; // when created here; at least kMinDuplicateWindowMs
    int window = 512;                 // messages published, not yet acknowledged
    std::int64_t ack_wait_ms = 5000;  // a message not acknowledged by then fails
    bool stop_at_damage = false;      // run() throws EPROTO at damage
    bool once = false;                // run() returns once caught up
    // Retries, damage, waits: one line of text each.  May be empty.
    std::function<void(const std::string &)> report;
};

struct publisher_stats {
    std::uint64_t records = 0; // frames acknowledged by the stream
    std::uint64_t headers = 0; // header messages acknowledged
    std::uint64_t retries = 0; // sessions that failed and were started again
    std::uint64_t damage = 0;  // damaged spans passed over
};

class publisher {
public:
    publisher(std::string dir, std::string alias, publisher_options opts);
    ~publisher();
    publisher(const publisher &) = delete;
    publisher &operator=(const publisher &) = delete;

    // Follows the trace across rotations and publishes until stop() is
    // true (or, with once, until everything the trace holds is in the
    // stream).  Creates the stream when it does not exist.
    void run(const std::function<bool()> &stop);

    publisher_stats stats() const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// ---- subscriber ----------------------------------------------------------

struct subscriber_options {
    std::vector<std::string> servers;
    nats_access access;               // TLS and credentials
    std::string stream;               // required
    // Subject prefix; empty: the one of the stream's subjects
    // (PREFIX.ALIAS.>, one stream carries one trace).
    std::string prefix;
    bool once = false;                // run() returns once at the stream's end
    std::function<void(const std::string &)> report;
};

struct subscriber_stats {
    std::uint64_t records = 0;  // frames written
    std::uint64_t files = 0;    // files created
    std::uint64_t skipped = 0;  // messages already held by the files
};

class subscriber {
public:
    // Nothing is touched before run().
    subscriber(std::string dir, std::string alias, subscriber_options opts);
    ~subscriber();
    subscriber(const subscriber &) = delete;
    subscriber &operator=(const subscriber &) = delete;

    // Rebuilds the trace in dir from the stream, resuming after what the
    // files hold, until stop() is true (or, with once, until the files hold
    // the stream's last message of the alias).
    void run(const std::function<bool()> &stop);

    subscriber_stats stats() const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// ---- the client library ------------------------------------------------------

// Releases the NATS client's process-wide threads and memory, waiting up to
// timeout_ms.  Call it once at the end of a program, after every publisher
// and subscriber is destroyed; none may be created afterwards.
void replication_shutdown(std::int64_t timeout_ms = 2000);

} // namespace zel

#endif // ZEL_REPLICATION_HPP
