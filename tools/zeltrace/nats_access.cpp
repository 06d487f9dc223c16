/*
 * Binds the access options to the fields of a zel::nats_access and shapes the text of a
 * replication error. The options store into the caller's struct while the command line is parsed,
 * after add_nats_access has returned, so that struct must outlive the parse.
 */
#include "nats_access.h"

#include <cerrno>

#include <CLI/CLI.hpp>

namespace zeltrace {

void add_nats_access(CLI::App *sub, zel::nats_access &a) {
    const auto file = [&](const char *name, std::string &field, const char *help) {
        return sub->add_option(name, field, help)->type_name("FILE")->group("Access");
    };
    file("--tls-ca", a.tls_ca,
         "verify the server's certificate against this CA (PEM) and the URL's host name; without it, tls:// URLs "
         "are verified against the system's CAs");
    file("--tls-cert", a.tls_cert, "client certificate (PEM), for servers that verify clients; with --tls-key");
    file("--tls-key", a.tls_key, "private key of --tls-cert (PEM)");
    file("--creds", a.creds, "user credentials file (the user's JWT and NKey seed)");
    file("--nkey-seed", a.nkey_seed, "file holding the user's NKey seed");
    sub->add_option("--user", a.user, "user name; the password comes from --password-file")
        ->type_name("NAME")
        ->group("Access");
    file("--password-file", a.password_file, "file holding the user's password (one trailing newline is dropped)");
    file("--token-file", a.token_file, "file holding an authorization token");
}

std::string replication_error_text(const zel::error &e) {
    const std::string what = e.what(), tail = ": " + e.message();
    const bool refusal = e.code() == EINVAL || e.code() == EEXIST || e.code() == EPROTO;
    // The tail goes only when what() ends in exactly it and more text stands before it: with
    // EEXIST, "stream taken: File exists" becomes "stream taken". A what() that is nothing but the
    // tail is kept whole.
    if (refusal && what.size() > tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
        return what.substr(0, what.size() - tail.size());
    return what;
}

} // namespace zeltrace
