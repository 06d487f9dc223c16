// Replication through a nats-server run as production clusters are: TLS
// with client certificates, an account with JetStream, a publisher user and
// a subscriber user with exactly the permissions of docs/replication.md
// (the server runs the configuration shown there).  Certificates are made
// with openssl for each case.
#include <gtest/gtest.h>

#include <nats/nats.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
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

// An NKey user: the server knows its public key only, the commands sign
// the server's challenge with the seed from --nkey-seed.
TEST(SecureReplicationKeys, NKeySeedFromAFile) {
    zeltest::TempDir tmp;
    const std::string src = tmp.path() + "/src", dst = tmp.path() + "/dst";
    ::mkdir(src.c_str(), 0755);
    const ntest::Certs certs = ntest::make_certs(tmp.path() + "/tls");
    const auto new_seed = [] {
        unsigned char raw[32];
        std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char *>(raw), sizeof raw);
        return zel_nats::nkey_encode_seed('U', raw);
    };
    const std::string seed = new_seed(), stranger = new_seed();
    const std::string pub = zel_nats::nkey_public_of_seed(seed);
    ASSERT_EQ(pub.size(), 56u);
    ASSERT_EQ(pub[0], 'U');
    ntest::write_file(tmp.path() + "/user.nk", seed + "\n");
    ntest::write_file(tmp.path() + "/stranger.nk", stranger + "\n");
    const int port = ntest::free_port();
    ntest::write_file(tmp.path() + "/nats.conf",
                      "listen: 127.0.0.1:" + std::to_string(port) + "\ntls { cert_file: \"" + certs.server_cert +
                          "\"\n key_file: \"" + certs.server_key + "\" }\njetstream { store_dir: \"" + tmp.path() +
                          "/store\" }\naccounts { TRACE { jetstream: enabled\n users: [ { nkey: " + pub + " } ] } }\n");
    ntest::Node node(tmp.path() + "/store", "n1", port);
    node.use_config(tmp.path() + "/nats.conf");
    node.start();
    ntest::write_trace(src, "orders", 300);
    const auto args = [&](std::vector<std::string> a, const std::string &key) {
        for (const std::string &x : {std::string("--server"), "tls://localhost:" + std::to_string(port),
                                     std::string("--tls-ca"), certs.ca, std::string("--nkey-seed"), key,
                                     std::string("--once")})
            a.push_back(x);
        return a;
    };
    const std::string log = tmp.path() + "/tool.log";
    ASSERT_EQ(ntest::zeltrace(args({"publish", src, "orders"}, tmp.path() + "/user.nk"), log), 0) << ntest::slurp(log);
    ASSERT_EQ(ntest::zeltrace(args({"subscribe", "--stream", "TRACE_orders", dst, "orders"}, tmp.path() + "/user.nk"), log),
              0)
        << ntest::slurp(log);
    const std::vector<std::string> files = ntest::trace_files(src);
    ASSERT_EQ(ntest::trace_files(dst), files);
    for (const std::string &f : files) EXPECT_TRUE(ntest::slurp(src + "/" + f) == ntest::slurp(dst + "/" + f)) << f;
    // A key the server does not know is refused at once.
    std::remove(log.c_str());
    ntest::Tool t(args({"subscribe", "--stream", "TRACE_orders", dst, "orders"}, tmp.path() + "/stranger.nk"), log);
    EXPECT_EQ(t.wait_for(60s), 1);
    const std::string said = ntest::slurp(log);
    EXPECT_NE(said.find("wrong or missing credentials"), std::string::npos) << said;
    for (const std::string &s : {seed, stranger}) EXPECT_EQ(said.find(s), std::string::npos) << "a seed in the output";
}

} // namespace
