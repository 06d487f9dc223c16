// Replication through a nats-server run as production clusters are: TLS
// with client certificates, an account with JetStream, a publisher user and
// a subscriber user with exactly the permissions of docs/replication.md
// (the server runs the configuration shown there).  Certificates are made
// with openssl for each case.
#include <gtest/gtest.h>

#include <nats/nats.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zel/replication.hpp>

#include "access.h"
#include "harness.h"
#include "kit.h"

namespace {

using namespace std::chrono_literals;

class SecureReplication : public ::testing::Test {
protected:
    zeltest::TempDir tmp;
    std::string src = tmp.path() + "/src", dst = tmp.path() + "/dst", secrets = tmp.path() + "/secrets";
    const std::string alias = "orders", stream = "TRACE_orders";
    const std::string pub_password = "pub-Pa55-7d1f3c", sub_password = "sub-Pa55-91be20";
    ntest::Certs certs;
    int port = ntest::free_port();
    std::unique_ptr<ntest::Node> node;

    void SetUp() override {
        ::mkdir(src.c_str(), 0755);
        ::mkdir(secrets.c_str(), 0700);
        certs = ntest::make_certs(tmp.path() + "/tls");
        ntest::write_file(secret("publisher"), pub_password + "\n");
        ntest::write_file(secret("subscriber"), sub_password + "\n");
        std::string conf = ntest::docs_block("replication.md", "conf");
        conf = ntest::replace_all(conf, "0.0.0.0:4222", "127.0.0.1:" + std::to_string(port));
        conf = ntest::replace_all(conf, "/etc/nats/tls/server.pem", certs.server_cert);
        conf = ntest::replace_all(conf, "/etc/nats/tls/server.key", certs.server_key);
        conf = ntest::replace_all(conf, "/etc/nats/tls/ca.pem", certs.ca);
        conf = ntest::replace_all(conf, "/var/lib/nats/jetstream", tmp.path() + "/store");
        conf = ntest::replace_all(conf, "PUBLISHER-PASSWORD", pub_password);
        conf = ntest::replace_all(conf, "SUBSCRIBER-PASSWORD", sub_password);
        ntest::write_file(tmp.path() + "/nats.conf", conf);
        node = std::make_unique<ntest::Node>(tmp.path() + "/store", "n1", port);
        node->use_config(tmp.path() + "/nats.conf");
        node->start();
    }
    void TearDown() override {
        if (!HasFailure()) return;
        for (const char *name : {"publish", "subscribe", "refused"})
            std::fprintf(stderr, "---- %s.log\n%s", name, ntest::slurp(log(name)).substr(0, 4000).c_str());
        std::fprintf(stderr, "---- server\n%s", ntest::slurp(tmp.path() + "/store.log").substr(0, 4000).c_str());
    }

    std::string secret(const std::string &who) const { return secrets + "/" + who + ".password"; }
    std::string log(const char *name) const { return tmp.path() + "/" + name + ".log"; }
    std::string url() const { return "tls://127.0.0.1:" + std::to_string(port); }

    // TLS with a client certificate, the user and its password file.
    std::vector<std::string> access(const std::string &who) const {
        return {"--tls-ca", certs.ca, "--tls-cert", certs.client_cert, "--tls-key", certs.client_key,
                "--user", "zel-" + who, "--password-file", secret(who)};
    }
    std::vector<std::string> publish_args(const std::string &who, std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"publish", src, alias, "--server", url(), "--ack-wait", "2000"};
        for (const std::string &x : access(who)) a.push_back(x);
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::vector<std::string> subscribe_args(const std::string &who, std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"subscribe", "--server", url(), "--stream", stream, dst, alias};
        for (const std::string &x : access(who)) a.push_back(x);
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    bool same_files() const {
        const std::vector<std::string> files = ntest::trace_files(src);
        if (ntest::trace_files(dst) != files) return false;
        for (const std::string &f : files)
            if (ntest::slurp(src + "/" + f) != ntest::slurp(dst + "/" + f)) return false;
        return true;
    }

    void expect_no_secret(const std::string &text, const std::string &where) const {
        EXPECT_EQ(text.find(pub_password), std::string::npos) << "a password in " << where;
        EXPECT_EQ(text.find(sub_password), std::string::npos) << "a password in " << where;
    }

    // A client of its own, as user `who` (the NATS C client directly).
    struct Client {
        natsOptions *opts = nullptr;
        natsConnection *nc = nullptr;
        jsCtx *js = nullptr;
        std::string violation;
        static void on_error(natsConnection *c, natsSubscription *, natsStatus, void *self) {
            const char *text = nullptr;
            natsConnection_GetLastError(c, &text);
            if (text != nullptr) static_cast<Client *>(self)->violation = text;
        }
        Client(const SecureReplication &t, const std::string &who, const std::string &password) {
            natsOptions_Create(&opts);
            natsOptions_SetURL(opts, t.url().c_str());
            natsOptions_SetSecure(opts, true);
            natsOptions_LoadCATrustedCertificates(opts, t.certs.ca.c_str());
            natsOptions_LoadCertificatesChain(opts, t.certs.client_cert.c_str(), t.certs.client_key.c_str());
            natsOptions_SetUserInfo(opts, ("zel-" + who).c_str(), password.c_str());
            natsOptions_SetErrorHandler(opts, &Client::on_error, this);
            EXPECT_EQ(natsConnection_Connect(&nc, opts), NATS_OK) << nats_GetLastError(nullptr);
            jsOptions jo;
            jsOptions_Init(&jo);
            jo.Wait = 1500;
            if (nc != nullptr) natsConnection_JetStream(&js, nc, &jo);
        }
        ~Client() {
            jsCtx_Destroy(js);
            natsConnection_Destroy(nc);
            natsOptions_Destroy(opts);
        }
        uint64_t messages(const std::string &stream) {
            jsStreamInfo *si = nullptr;
            if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) != NATS_OK) return UINT64_MAX;
            const uint64_t n = si->State.Msgs;
            jsStreamInfo_Destroy(si);
            return n;
        }
    };
};

// ---- the two users with their permissions --------------------------------------

TEST_F(SecureReplication, RoundTripOverTlsWithPasswordsFromFiles) {
    ntest::write_trace(src, alias, 600);
    // A umask that would take the trace from its readers: the rebuilt files
    // get the writer's mode all the same.
    const mode_t was = ::umask(077);
    ntest::Tool pub(publish_args("publisher"), log("publish"));
    ntest::Tool sub(subscribe_args("subscriber"), log("subscribe"));
    ::umask(was);
    for (ntest::Tool *t : {&pub, &sub}) {
        expect_no_secret(t->cmdline(), "/proc/PID/cmdline");
        expect_no_secret(t->environ(), "/proc/PID/environ");
        EXPECT_NE(t->cmdline().find("--password-file"), std::string::npos);
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!same_files() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    pub.kill(SIGTERM);
    sub.kill(SIGTERM);
    ASSERT_TRUE(same_files()) << "the rebuilt trace is not the source";
    ASSERT_GE(ntest::trace_files(dst).size(), 3u);
    EXPECT_EQ(ntest::trace_messages(dst, alias), ntest::trace_messages(src, alias));
    for (const std::string &f : ntest::trace_files(dst)) {
        struct stat sb {};
        ASSERT_EQ(::stat((dst + "/" + f).c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0644u) << f;
    }
    const std::string origin = ntest::slurp(dst + "/." + alias + ".origin");
    EXPECT_NE(origin.find("stream " + stream), std::string::npos);
    expect_no_secret(origin, "the origin file");
    expect_no_secret(ntest::slurp(log("publish")), "the publisher's output");
    expect_no_secret(ntest::slurp(log("subscribe")), "the subscriber's output");
    for (const char *cmd : {"publish", "subscribe"}) {
        ASSERT_EQ(ntest::zeltrace({cmd, "--help"}, log("help")), 0);
        EXPECT_NE(ntest::slurp(log("help")).find("--password-file"), std::string::npos);
    }
    expect_no_secret(ntest::slurp(log("help")), "--help");
}

TEST_F(SecureReplication, EachUserIsHeldToItsPart) {
    ntest::write_trace(src, alias, 200);
    ASSERT_EQ(ntest::zeltrace(publish_args("publisher", {"--once"}), log("publish")), 0);
    Client subscriber(*this, "subscriber", sub_password), publisher(*this, "publisher", pub_password);
    const uint64_t held = subscriber.messages(stream);
    ASSERT_GT(held, 200u);
    // The subscriber's user cannot publish into the stream ...
    jsPubAck *pa = nullptr;
    jsErrCode e = static_cast<jsErrCode>(0);
    EXPECT_NE(js_Publish(&pa, subscriber.js, "trace.orders.SALES.ORDERS", "forged", 6, nullptr, &e), NATS_OK);
    jsPubAck_Destroy(pa);
    // ... and the publisher's user cannot delete it.
    EXPECT_NE(js_DeleteStream(publisher.js, stream.c_str(), nullptr, &e), NATS_OK);
    for (Client *c : {&subscriber, &publisher})
        EXPECT_NE(c->violation.find("Permissions Violation for Publish"), std::string::npos) << c->violation;
    EXPECT_EQ(subscriber.messages(stream), held);
}

// A server that refuses ends the command at once (status 1); a refused
// option before anything connects is a usage error (status 2).  No message
// shows a secret.
TEST_F(SecureReplication, RefusalsEndAtOnceWithAClearMessage) {
    ntest::write_trace(src, alias, 50, false);
    ASSERT_EQ(ntest::zeltrace(publish_args("publisher", {"--once"}), log("publish")), 0);
    ntest::write_trace(src, alias, 50); // more for a publisher to publish
    ntest::write_file(secrets + "/wrong.password", "not-" + pub_password + "\n");
    ntest::write_file(secrets + "/open.password", pub_password + "\n", 0644);
    const auto with = [](std::vector<std::string> a, const std::string &opt, const std::string &value) {
        for (size_t i = 0; i + 1 < a.size(); ++i)
            if (a[i] == opt) a[i + 1] = value;
        return a;
    };
    const std::string hostport = "127.0.0.1:" + std::to_string(port);
    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {"untrusted server certificate", with(subscribe_args("subscriber"), "--tls-ca", certs.other_ca), 1,
         "certificate does not verify"},
        {"wrong password", with(publish_args("publisher"), "--password-file", secrets + "/wrong.password"), 1,
         "wrong or missing credentials"},
        {"the subscriber's user publishing", publish_args("subscriber"), 1,
         "Permissions Violation for Publish to \"trace.orders."},
        {"the publisher's user subscribing", subscribe_args("publisher"), 1,
         "Permissions Violation for Publish to \"$JS.API.CONSUMER.CREATE.TRACE_orders"},
        {"a password in the URL", with(publish_args("publisher"), "--server", "tls://zel-publisher:" + pub_password + "@" + hostport), 2,
         "--password-file"},
        {"a token in the URL", with(subscribe_args("subscriber"), "--server", "nats://" + sub_password + "@" + hostport), 2,
         "--token-file"},
        {"a password file others can read", with(publish_args("publisher"), "--password-file", secrets + "/open.password"), 2,
         "open to other users"},
    };
    // All at once: each ends by itself.
    std::vector<std::unique_ptr<ntest::Tool>> tools;
    for (size_t i = 0; i < std::size(cases); ++i)
        tools.push_back(std::make_unique<ntest::Tool>(cases[i].args, log("refused") + std::to_string(i)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        EXPECT_EQ(tools[i]->wait_for(60s), c.status) << c.what << " (-1: it went on instead of stopping)";
        const std::string said = ntest::slurp(log("refused") + std::to_string(i));
        EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
        EXPECT_EQ(said.find("trying again"), std::string::npos) << c.what << ": " << said;
        expect_no_secret(said, c.what);
    }
}

} // namespace

namespace {

// ---- servers of a case's own: TLS (no client certificates), JetStream and ----
// ---- one way of authentication ----------------------------------------------

class SecureReplicationKeys : public ::testing::Test {
protected:
    zeltest::TempDir tmp;
    const std::string src = tmp.path() + "/src", dst = tmp.path() + "/dst";
    const ntest::Certs certs = ntest::make_certs(tmp.path() + "/tls");
    const int port = ntest::free_port();
    std::unique_ptr<ntest::Node> node;

    void SetUp() override { ::mkdir(src.c_str(), 0755); }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "---- server\n%s", ntest::slurp(tmp.path() + "/store.log").substr(0, 4000).c_str());
    }

    // Starts the server with its certificate, JetStream and `rest`.
    void start(const std::string &rest, const std::string &cert = "", const std::string &key = "") {
        ntest::write_file(tmp.path() + "/nats.conf",
                          "listen: 127.0.0.1:" + std::to_string(port) + "\ntls { cert_file: \"" +
                              (cert.empty() ? certs.server_cert : cert) + "\"\n key_file: \"" +
                              (key.empty() ? certs.server_key : key) + "\" }\njetstream { store_dir: \"" + tmp.path() +
                              "/store\" }\n" + rest);
        node = std::make_unique<ntest::Node>(tmp.path() + "/store", "n1", port);
        node->use_config(tmp.path() + "/nats.conf");
        node->start();
    }
    std::string url(const std::string &host = "localhost") const { return "tls://" + host + ":" + std::to_string(port); }
    std::string log(const std::string &name) const { return tmp.path() + "/" + name + ".log"; }

    // The command's arguments, then the server, the CA and the given access options.
    std::vector<std::string> publish_args(std::vector<std::string> access) const {
        std::vector<std::string> a = {"publish", src, "orders", "--server", url(), "--tls-ca", certs.ca};
        a.insert(a.end(), access.begin(), access.end());
        return a;
    }
    std::vector<std::string> subscribe_args(std::vector<std::string> access) const {
        std::vector<std::string> a = {"subscribe", "--server", url(), "--tls-ca", certs.ca, "--stream", "TRACE_orders", dst,
                                      "orders"};
        a.insert(a.end(), access.begin(), access.end());
        return a;
    }

    bool same_files() const {
        const std::vector<std::string> files = ntest::trace_files(src);
        if (files.empty() || ntest::trace_files(dst) != files) return false;
        for (const std::string &f : files)
            if (ntest::slurp(src + "/" + f) != ntest::slurp(dst + "/" + f)) return false;
        return true;
    }

    // Publishes and rebuilds the whole trace (--once each); both must succeed.
    // With `close`, the trace's newest file is closed.
    void round_trip(const std::vector<std::string> &pub_access, const std::vector<std::string> &sub_access,
                    bool close = true) {
        ntest::write_trace(src, "orders", 300, close);
        std::vector<std::string> a = publish_args(pub_access);
        a.push_back("--once");
        ASSERT_EQ(ntest::zeltrace(a, log("publish")), 0) << ntest::slurp(log("publish"));
        a = subscribe_args(sub_access);
        a.push_back("--once");
        ASSERT_EQ(ntest::zeltrace(a, log("subscribe")), 0) << ntest::slurp(log("subscribe"));
        ASSERT_GE(ntest::trace_files(src).size(), 3u);
        EXPECT_TRUE(same_files()) << "the rebuilt trace is not the source";
    }

    // A command the server refuses: status 1 at once, its message.
    std::string refused(const std::vector<std::string> &args, const std::string &name) const {
        ntest::Tool t(args, log(name));
        EXPECT_EQ(t.wait_for(60s), 1) << name << " (-1: it went on instead of stopping)";
        const std::string said = ntest::slurp(log(name));
        EXPECT_NE(said.find("the server refused the connection"), std::string::npos) << said;
        EXPECT_EQ(said.find("trying again"), std::string::npos) << said;
        return said;
    }
};

std::string new_seed(char prefix, unsigned char raw[32]) {
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char *>(raw), 32);
    return zel_nats::nkey_encode_seed(prefix, raw);
}

// An NKey user: the server knows its public key only, the commands sign
// the server's challenge with the seed from --nkey-seed.
//
// Known fault of the NATS C client 3.4.1 (Debian), here and in the
// operator-mode case: when the ed25519 signature of the server's nonce
// begins with a zero byte (one connection in 256, the nonce being random),
// the client leaves "sig" out of its CONNECT and the server answers
// "Authorization Violation".  The connection is therefore tried again with
// a fresh nonce when a signed nonce is refused (nats/src/connection.cpp);
// a real refusal, as of the stranger's seed below, comes back every time.
TEST_F(SecureReplicationKeys, NKeySeedFromAFile) {
    unsigned char raw[32];
    const std::string seed = new_seed('U', raw), stranger = new_seed('U', raw);
    const std::string pub = zel_nats::nkey_public_of_seed(seed);
    ASSERT_EQ(pub.size(), 56u);
    ASSERT_EQ(pub[0], 'U');
    ntest::write_file(tmp.path() + "/user.nk", seed + "\n");
    ntest::write_file(tmp.path() + "/stranger.nk", stranger + "\n");
    start("accounts { TRACE { jetstream: enabled\n users: [ { nkey: " + pub + " } ] } }\n");
    round_trip({"--nkey-seed", tmp.path() + "/user.nk"}, {"--nkey-seed", tmp.path() + "/user.nk"});
    // A key the server does not know is refused at once.
    const std::string said = refused(subscribe_args({"--nkey-seed", tmp.path() + "/stranger.nk"}), "stranger");
    EXPECT_NE(said.find("wrong or missing credentials"), std::string::npos) << said;
    for (const std::string &s : {seed, stranger}) EXPECT_EQ(said.find(s), std::string::npos) << "a seed in the output";
}

// ---- operator mode: JWTs and credentials files --------------------------------

std::string base64url(const std::string &in) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (unsigned char c : in) {
        buf = (buf << 8) | c;
        bits += 8;
        while (bits >= 6) {
            out += abc[(buf >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    if (bits > 0) out += abc[(buf << (6 - bits)) & 63];
    return out;
}

// An ed25519 key pair as NKeys: an operator ('O'), account ('A') or user ('U').
struct NKey {
    unsigned char raw[32];
    std::string seed, pub;

    explicit NKey(char prefix) : seed(new_seed(prefix, raw)) {
        EVP_PKEY *k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, 32);
        unsigned char p[32];
        std::size_t n = sizeof p;
        if (k != nullptr && EVP_PKEY_get_raw_public_key(k, p, &n) == 1 && n == 32)
            pub = zel_nats::nkey_encode_public(prefix, p);
        EVP_PKEY_free(k);
    }
    std::string sign(const std::string &text) const {
        EVP_PKEY *k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, 32);
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        const bool ok = k != nullptr && c != nullptr && EVP_DigestSignInit(c, nullptr, nullptr, nullptr, k) == 1 &&
                        EVP_DigestSign(c, sig, &n, reinterpret_cast<const unsigned char *>(text.data()), text.size()) == 1;
        EVP_MD_CTX_free(c);
        EVP_PKEY_free(k);
        return ok ? std::string(reinterpret_cast<const char *>(sig), n) : std::string();
    }
};

// A JWT of the server's kind: claims about `subject` (a public key) signed
// by `issuer`; `nats` is the claims' "nats" object without its last
// member, the version.  The jti is the base32 of the SHA-256 of the claims
// without it.
std::string jwt(const NKey &issuer, const std::string &subject, const std::string &name, const std::string &nats) {
    const std::string iat = std::to_string(std::time(nullptr));
    const auto claims = [&](const std::string &jti) {
        return "{" + (jti.empty() ? std::string() : "\"jti\":\"" + jti + "\",") + "\"iat\":" + iat + ",\"iss\":\"" +
               issuer.pub + "\",\"name\":\"" + name + "\",\"sub\":\"" + subject + "\",\"nats\":{" + nats +
               ",\"version\":2}}";
    };
    const std::string unnamed = claims("");
    unsigned char h[32];
    unsigned n = 0;
    EVP_Digest(unnamed.data(), unnamed.size(), h, &n, EVP_sha256(), nullptr);
    const std::string signed_part =
        base64url(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." + base64url(claims(zel_nats::base32(h, n)));
    return signed_part + "." + base64url(issuer.sign(signed_part));
}

std::string json_list(const std::vector<std::string> &subjects) {
    std::string s;
    for (const std::string &x : subjects) s += (s.empty() ? "\"" : ",\"") + x + "\"";
    return "[" + s + "]";
}

// A user of `account` with its publish and subscribe permissions.
std::string user_jwt(const NKey &account, const NKey &user, const std::string &name, const std::vector<std::string> &pub,
                     const std::vector<std::string> &sub) {
    return jwt(account, user.pub, name,
               "\"pub\":{\"allow\":" + json_list(pub) + "},\"sub\":{\"allow\":" + json_list(sub) +
                   "},\"subs\":-1,\"data\":-1,\"payload\":-1,\"type\":\"user\"");
}

std::string creds(const std::string &user_jwt, const NKey &user) {
    return "-----BEGIN NATS USER JWT-----\n" + user_jwt +
           "\n------END NATS USER JWT------\n\n"
           "************************* IMPORTANT *************************\n"
           "NKEY Seed printed below can be used to sign and prove identity.\n"
           "NKEYs are sensitive and should be treated as secrets.\n\n"
           "-----BEGIN USER NKEY SEED-----\n" +
           user.seed + "\n------END USER NKEY SEED------\n\n*************************************************************\n";
}

// The server trusts an operator and knows its account from the preloaded
// account JWT; each command comes with a credentials file: its user's JWT,
// signed by the account, with the permissions of docs/replication.md, and
// the user's seed.
TEST_F(SecureReplicationKeys, CredentialsFilesInOperatorMode) {
    const NKey op('O'), system('A'), account('A'), publisher('U'), subscriber('U'), other_account('A'), stranger('U');
    for (const NKey *k : {&op, &system, &account, &publisher, &subscriber, &other_account, &stranger})
        ASSERT_EQ(k->pub.size(), 56u);
    // JetStream needs the system account (its JWT preloaded like the other's).
    ntest::write_file(tmp.path() + "/operator.jwt",
                      jwt(op, op.pub, "zel-test", "\"system_account\":\"" + system.pub + "\",\"type\":\"operator\"") +
                          "\n",
                      0644);
    const std::string no_limits = "\"subs\":-1,\"data\":-1,\"payload\":-1,\"imports\":-1,\"exports\":-1,"
                                  "\"wildcards\":true,\"conn\":-1,\"leaf\":-1";
    const std::string system_jwt = jwt(op, system.pub, "SYS", "\"limits\":{" + no_limits + "},\"type\":\"account\"");
    const std::string account_jwt =
        jwt(op, account.pub, "TRACE",
            "\"limits\":{" + no_limits +
                ",\"mem_storage\":-1,\"disk_storage\":-1,\"streams\":-1,\"consumer\":-1},\"type\":\"account\"");
    ntest::write_file(tmp.path() + "/publisher.creds",
                      creds(user_jwt(account, publisher, "zel-publisher",
                                     {"trace.orders.>", "$JS.API.STREAM.INFO.TRACE_orders",
                                      "$JS.API.STREAM.CREATE.TRACE_orders", "$JS.API.STREAM.MSG.GET.TRACE_orders"},
                                     {"_INBOX.>"}),
                            publisher));
    ntest::write_file(tmp.path() + "/subscriber.creds",
                      creds(user_jwt(account, subscriber, "zel-subscriber",
                                     {"$JS.API.STREAM.INFO.TRACE_orders", "$JS.API.STREAM.MSG.GET.TRACE_orders",
                                      "$JS.API.CONSUMER.CREATE.TRACE_orders", "$JS.FC.TRACE_orders.>"},
                                     {"_INBOX.>"}),
                            subscriber));
    // A user of an account the server does not know, its JWT well formed.
    ntest::write_file(tmp.path() + "/stranger.creds",
                      creds(user_jwt(other_account, stranger, "zel-stranger", {">"}, {">"}), stranger));
    start("operator: \"" + tmp.path() + "/operator.jwt\"\nresolver: MEMORY\nresolver_preload: {\n  " + system.pub +
          ": \"" + system_jwt + "\"\n  " + account.pub + ": \"" + account_jwt + "\"\n}\n");
    round_trip({"--creds", tmp.path() + "/publisher.creds"}, {"--creds", tmp.path() + "/subscriber.creds"}, false);
    // The permissions are those of the user's JWT: the subscriber's user
    // cannot publish into the stream.
    ntest::write_trace(src, "orders", 20); // more to publish
    ntest::Tool denied(publish_args({"--creds", tmp.path() + "/subscriber.creds", "--ack-wait", "1000"}), log("denied"));
    const std::string said = refused(subscribe_args({"--creds", tmp.path() + "/stranger.creds"}), "stranger");
    EXPECT_NE(said.find("wrong or missing credentials"), std::string::npos) << said;
    EXPECT_EQ(denied.wait_for(60s), 1) << "(-1: it went on instead of stopping)";
    const std::string why = ntest::slurp(log("denied"));
    EXPECT_NE(why.find("Permissions Violation for Publish to \"trace.orders."), std::string::npos) << why;
    for (const char *name : {"publish", "subscribe", "stranger", "denied"}) {
        const std::string text = ntest::slurp(log(name));
        for (const NKey *k : {&publisher, &subscriber, &stranger})
            EXPECT_EQ(text.find(k->seed), std::string::npos) << "a seed in the output of " << name;
    }
}

// ---- a token ---------------------------------------------------------------------

TEST_F(SecureReplicationKeys, TokenFromAFile) {
    const std::string token = "tok-5e1f-a9c27d0b44", wrong = "tok-5e1f-a9c27d0b45";
    ntest::write_file(tmp.path() + "/token", token + "\n");
    ntest::write_file(tmp.path() + "/wrong.token", wrong + "\n");
    struct stat sb {};
    ASSERT_EQ(::stat((tmp.path() + "/token").c_str(), &sb), 0);
    ASSERT_EQ(sb.st_mode & 0777, 0600u);
    start("authorization { token: \"" + token + "\" }\n");
    const auto no_token = [&](const std::string &text, const std::string &where) {
        EXPECT_EQ(text.find(token), std::string::npos) << "the token in " << where;
        EXPECT_EQ(text.find(wrong), std::string::npos) << "the token in " << where;
    };
    ntest::write_trace(src, "orders", 300);
    // Both running, so that their command lines can be read.
    ntest::Tool pub(publish_args({"--token-file", tmp.path() + "/token"}), log("publish"));
    ntest::Tool sub(subscribe_args({"--token-file", tmp.path() + "/token"}), log("subscribe"));
    for (ntest::Tool *t : {&pub, &sub}) {
        const std::string cmdline = t->cmdline();
        EXPECT_NE(cmdline.find("--token-file"), std::string::npos);
        no_token(cmdline, "/proc/PID/cmdline");
        no_token(t->environ(), "/proc/PID/environ");
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!same_files() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    pub.kill(SIGTERM);
    sub.kill(SIGTERM);
    ASSERT_GE(ntest::trace_files(src).size(), 3u);
    EXPECT_TRUE(same_files()) << "the rebuilt trace is not the source";
    no_token(ntest::slurp(log("publish")), "the publisher's output");
    no_token(ntest::slurp(log("subscribe")), "the subscriber's output");
    no_token(ntest::slurp(dst + "/.orders.origin"), "the origin file");
    for (const char *cmd : {"publish", "subscribe"}) {
        ASSERT_EQ(ntest::zeltrace({cmd, "--help"}, log("help")), 0);
        const std::string help = ntest::slurp(log("help"));
        EXPECT_NE(help.find("--token-file"), std::string::npos);
        no_token(help, "--help");
    }
    // A wrong token is refused at once, and not shown either.
    const std::string said = refused(publish_args({"--token-file", tmp.path() + "/wrong.token"}), "wrong");
    EXPECT_NE(said.find("wrong or missing credentials"), std::string::npos) << said;
    no_token(said, "the refusal");
}

// ---- the server's host name --------------------------------------------------------

// A certificate of the trusted CA, but for another host: the name in the
// URL (an address or a name) is checked against it and the connection
// refused at once.
TEST_F(SecureReplicationKeys, ServerCertificateForAnotherHostIsRefused) {
    start("", certs.elsewhere_cert, certs.elsewhere_key);
    ntest::write_trace(src, "orders", 20);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        std::vector<std::string> pub = publish_args({}), sub = subscribe_args({});
        pub[4] = url(host);
        sub[2] = url(host);
        for (const auto &[name, args] : {std::pair{"publish-" + host, pub}, std::pair{"subscribe-" + host, sub}}) {
            const std::string said = refused(args, name);
            EXPECT_NE(said.find("certificate does not verify"), std::string::npos) << name << ": " << said;
            EXPECT_NE(said.find("mismatch"), std::string::npos) << name << ": " << said;
        }
    }
}

} // namespace
