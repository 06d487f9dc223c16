/*
 * Runs nats-server, zeltrace and openssl as child processes and builds the data the replication
 * tests compare. Children start through spawn() and are collected through reap() or a polling
 * waitpid; a stored pid goes back to -1 once its child is collected, so a later kill or wait does
 * nothing. Traces come from one sample record generator, written either in one go or by a
 * background thread. stream_messages() and trace_messages() then turn a stream and a trace
 * directory into the same Msg form, so that they can be compared with ==.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <nats/nats.h>
#include <zel/replication.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ntest {

namespace {

// Forks and runs args[0], which must be a path because execv doesn't search PATH. The child
// appends stdout and stderr to log, so several runs can share one file. The caller owns the
// returned pid and has to reap it.
pid_t spawn(const std::vector<std::string> &args, const std::string &log) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit leaves without running the parent's exit handlers
        // or flushing its copied stdio buffers, and the parent sees status 127.
        _exit(127);
    }
    return pid;
}

// Blocks until the child ends, going on when a signal interrupts the wait. Death by a signal
// becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
int reap(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A missing header reads as an empty string, which the numeric conversions in stream_messages()
// turn into 0.
std::string header(natsMsg *m, const char *key) {
    const char *v = nullptr;
    return natsMsgHeader_Get(m, key, &v) == NATS_OK && v != nullptr ? v : "";
}

} // namespace

// The zeroed address asks for port 0, so the kernel picks an unused port at bind, and getsockname
// reads back which one it was.
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

Node::Node(std::string store, std::string name, int port, int cluster_port, std::vector<int> peer_ports)
    : store_(std::move(store)), name_(std::move(name)), port_(port), cluster_port_(cluster_port),
      peers_(std::move(peer_ports)) {}

Node::~Node() { kill(SIGKILL); }

// Can be called again after kill(): the store path and ports stay the same, so the node comes back
// with its earlier storage. Throws when the server exits early or doesn't accept within 20
// seconds.
void Node::start() {
    std::vector<std::string> args = {NATS_SERVER_PATH, "-js", "-sd", store_, "-a", "127.0.0.1",
                                     "-p", std::to_string(port_), "-n", name_};
    // The file replaces the whole argument list, cluster options included. It must name the same
    // port as port_, because the loop below and url() still use that.
    if (!config_.empty()) args = {NATS_SERVER_PATH, "-c", config_};
    if (cluster_port_ != 0 && config_.empty()) {
        std::string routes;
        for (int p : peers_) routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(p);
        args.insert(args.end(), {"--cluster_name", "zel", "--cluster", "nats://127.0.0.1:" + std::to_string(cluster_port_),
                                 "--routes", routes});
    }
    pid_ = spawn(args, store_ + ".log");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts(port_)) {
        int st = 0;
        // Without this check a server that fails at once would cost the full 20 seconds. This
        // waitpid has already collected the child, so pid_ is cleared to keep the destructor from
        // signalling a number that may belong to another process by then.
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("nats-server ended at its start (see " + store_ + ".log)");
        }
        // pid_ stays set here, so the destructor still ends the slow server.
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("nats-server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Node::kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    // Waiting for the end means that the process is gone before a test restarts the node on the
    // same port and store.
    reap(pid_);
    pid_ = -1;
}

Tool::Tool(const std::vector<std::string> &args, const std::string &log) {
    std::vector<std::string> all = {ZELTRACE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = spawn(all, log);
}

// A process that was never waited for is killed and reaped here, so a failed assertion leaves no
// zeltrace behind.
Tool::~Tool() {
    if (pid_ > 0) kill(SIGKILL);
}

void Tool::kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    wait();
}

// Gives the status once; after that, or after kill(), the pid is forgotten and the result is -1.
int Tool::wait() {
    if (pid_ <= 0) return -1;
    const int st = reap(pid_);
    pid_ = -1;
    return st;
}

int Tool::wait_for(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        // The status is polled before the clock is read, so a process that has ended reports its
        // own status even when the limit has just passed.
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (std::chrono::steady_clock::now() > until) {
            kill(SIGKILL);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

// Polls for up to about 5 seconds (500 times 10 ms) until the process's exe link names zeltrace
// and the file has content, then reads it a last time whatever the state. Entries in cmdline and
// environ are separated by NUL bytes, which stay in the result.
std::string proc_file(pid_t pid, const char *name) {
    const std::string base = "/proc/" + std::to_string(pid) + "/";
    // After fork and before exec the child still shows this program.
    for (int i = 0; i < 500; ++i) {
        char exe[4096];
        // readlink adds no terminating NUL, so the string below is built from the returned length.
        const ssize_t n = readlink((base + "exe").c_str(), exe, sizeof exe - 1);
        // Right after exec the new program's arguments may not be in place.
        if (n > 0 && std::string(exe, static_cast<size_t>(n)).find("zeltrace") != std::string::npos) {
            std::string text = slurp(base + name);
            if (!text.empty()) return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return slurp(base + name);
}

} // namespace

std::string Tool::cmdline() const { return proc_file(pid_, "cmdline"); }
std::string Tool::environ() const { return proc_file(pid_, "environ"); }

int run_program(const std::vector<std::string> &argv, const std::string &log) { return reap(spawn(argv, log)); }

// The order matters: the CA must exist before sign() uses its key, and each request must be made
// before it is signed. A failing openssl call throws with the log's text.
Certs make_certs(const std::string &dir) {
    ::mkdir(dir.c_str(), 0700);
    const std::string log = dir + "/openssl.log";
    const auto ssl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        if (run_program(args, log) != 0) throw std::runtime_error("openssl failed: " + slurp(log));
    };
    const auto key_and_request = [&](const std::string &name, const std::string &cn) {
        ssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + cn});
        ::chmod((dir + "/" + name + ".key").c_str(), 0600);
    };
    const auto ca = [&](const std::string &name) {
        ssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj", "/CN=zel test " + name,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    };
    // Extensions go through a file of their own, which lets each certificate get its own
    // alternative names and its own use, server or client.
    const auto sign = [&](const std::string &name, const std::string &ext) {
        write_file(dir + "/" + name + ".ext", ext, 0644);
        ssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
             "-CAcreateserial", "-out", dir + "/" + name + ".pem", "-days", "2", "-extfile", dir + "/" + name + ".ext"});
    };
    ca("ca");
    ca("other-ca");
    key_and_request("server", "zel test server");
    sign("server", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    key_and_request("client", "zel test client");
    sign("client", "extendedKeyUsage=clientAuth\n");
    key_and_request("elsewhere", "elsewhere.example");
    sign("elsewhere", "subjectAltName=DNS:elsewhere.example\nextendedKeyUsage=serverAuth\n");
    return Certs{dir + "/ca.pem",     dir + "/server.pem", dir + "/server.key",    dir + "/client.pem",
                 dir + "/client.key", dir + "/other-ca.pem", dir + "/elsewhere.pem", dir + "/elsewhere.key"};
}

// Returns the text between the opening fence's line and the next fence, without either; the last
// line keeps its newline.
std::string docs_block(const std::string &file, const std::string &lang) {
    const std::string text = slurp(std::string(ZEL_DOCS_DIR) + "/" + file);
    const std::string open = "```" + lang + "\n";
    const size_t from = text.find(open);
    if (from == std::string::npos) throw std::runtime_error(file + ": no " + lang + " block");
    const size_t to = text.find("```", from + open.size());
    return text.substr(from + open.size(), to - from - open.size());
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    // The search goes on after the inserted text, so a replacement that contains `from` isn't
    // replaced again: "a" to "aa" turns "ba" into "baa" and ends.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// The mode given to open is cut by the umask and ignored for an existing file, so fchmod sets it
// exactly afterwards.
void write_file(const std::string &path, const std::string &content, int mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error("cannot write " + path);
    ::fchmod(fd, static_cast<mode_t>(mode));
    ::close(fd);
}

int zeltrace(const std::vector<std::string> &args, const std::string &log) {
    Tool t(args, log);
    return t.wait();
}

std::vector<Msg> stream_messages(const std::string &urls, const std::string &stream) {
    std::vector<Msg> out;
    natsConnection *nc = nullptr;
    jsCtx *js = nullptr;
    jsStreamInfo *si = nullptr;
    // A node that has just come back may not serve the stream yet.
    for (int tries = 0;; ++tries) {
        if (nc == nullptr && natsConnection_ConnectTo(&nc, urls.c_str()) != NATS_OK) nc = nullptr;
        if (nc != nullptr && js == nullptr && natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) js = nullptr;
        if (js != nullptr && js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK) break;
        if (tries == 100) throw std::runtime_error("cannot read stream " + stream);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The Msgs test skips an empty stream, whose sequence bounds name no message to fetch.
    for (uint64_t seq = si->State.FirstSeq; si->State.Msgs > 0 && seq <= si->State.LastSeq; ++seq) {
        natsMsg *m = nullptr;
        if (js_GetMsg(&m, js, stream.c_str(), seq, nullptr, nullptr) != NATS_OK) {
            // A sequence that can't be read becomes a placeholder with its number in offset, so a
            // comparison with the expected messages fails visibly instead of the list just being
            // shorter.
            out.push_back(Msg{"(missing)", "", "", 0, seq, ""});
            continue;
        }
        Msg x;
        x.subject = natsMsg_GetSubject(m);
        x.kind = header(m, "Zel-Kind");
        x.id = header(m, "Nats-Msg-Id");
        x.file = std::atoi(header(m, "Zel-File").c_str());
        x.offset = std::strtoull(header(m, "Zel-Offset").c_str(), nullptr, 10);
        // Header payloads are left empty, as trace_messages() leaves them, so both lists compare
        // equal.
        if (x.kind == "record") x.data.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
        out.push_back(std::move(x));
        natsMsg_Destroy(m);
    }
    jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return out;
}

// Walks the trace from its first frame and notices a rotation by the reader's sequence changing.
// `end` holds where the last frame of the current file stopped, and that offset identifies the
// file's end message.
std::vector<Msg> trace_messages(const std::string &dir, const std::string &alias, const std::string &prefix) {
    std::vector<Msg> out;
    zel::reader rd(dir, alias);
    rd.search_file(zel::dsn::unset());
    rd.seek_offset(TRC_FIRST_FRAME_OFFSET);
    // Ids have the form token.file.offset; a begin header uses offset 0, which no frame can have,
    // as frames start at TRC_FIRST_FRAME_OFFSET.
    const auto id = [&](int file, uint64_t off) {
        return zel::subject_token(alias) + "." + std::to_string(file) + "." + std::to_string(off);
    };
    const std::string hs = zel::header_subject(prefix, alias);
    int file = rd.sequence();
    uint64_t end = TRC_FIRST_FRAME_OFFSET;
    out.push_back(Msg{hs, "begin", id(file, 0), file, 0, ""});
    for (;;) {
        std::optional<zel::frame> f = rd.next_frame();
        // next_frame() may already have returned a frame of the new file, so the old file's end
        // and the new one's begin must go out before that frame.
        if (rd.sequence() != file) {
            out.push_back(Msg{hs, "end", id(file, end), file, end, ""});
            file = rd.sequence();
            end = TRC_FIRST_FRAME_OFFSET;
            out.push_back(Msg{hs, "begin", id(file, 0), file, 0, ""});
            // The reader moved on without giving a frame, so it is asked again rather than taken
            // to be at the end of the trace.
            if (!f) continue;
        }
        if (!f) {
            // The end of the trace: the newest file, closed or still current.
            if (!rd.is_current()) out.push_back(Msg{hs, "end", id(file, end), file, end, ""});
            break;
        }
        // The frame reports only where it ends; taking off the overhead and the body's length
        // gives its start.
        const uint64_t off = static_cast<uint64_t>(f->end) - TRC_FRAME_OVERHEAD - f->body.size();
        out.push_back(Msg{zel::record_subject(prefix, alias, f->rec.schema, f->rec.object), "record", id(file, off), file,
                          off, f->body});
        end = static_cast<uint64_t>(f->end);
    }
    return out;
}

namespace {

// The record depends on i alone, so runs can be repeated. For i = 95 the table is "odd name.*>"
// (95 % 3 = 2), the second value has 25 characters (20 + 95 % 90) and the commit is 1095. That
// table name holds a space, a dot and both NATS wildcards, which can't stand unchanged in a
// subject token.
zel::record sample(int i) {
    static const char *const tables[] = {"ORDERS", "ITEMS", "odd name.*>"};
    zel::record r;
    r.schema = "SALES";
    r.object = tables[i % 3];
    r.timestamp = "2026-12-24 12:00:00";
    r.command = 2;
    r.columns.push_back({.colno = 1, .value = std::to_string(i)});
    r.columns.push_back({.colno = 2, .value = std::string(static_cast<size_t>(20 + i % 90), 'x')});
    r.commit_dsn = zel::dsn{0, 1, static_cast<uint32_t>(1000 + i)};
    r.tx_id = "tx" + std::to_string(i);
    return r;
}

zel::writer open_writer(const std::string &dir, const std::string &alias) {
    zel::writer w(dir, alias, {.size = "8K", .flush_each = true});
    // The extract position is set only while the writer stands at offset 0 of file 1; one that
    // continues further on skips it.
    if (w.end_offset() == 0 && w.sequence() == 1) w.set_extract(zel::dsn{0, 1, 1000}, "2026-12-24 12:00:00");
    return w;
}

} // namespace

// The thread starts inside the initializer list. That works because t_ is the last member
// declared, so the names, the stop flag and the counter are ready before it runs.
Appender::Appender(std::string dir, std::string alias, int pause_us)
    : dir_(std::move(dir)), alias_(std::move(alias)), t_([this, pause_us] {
          zel::writer w = open_writer(dir_, alias_);
          int i = 0;
          while (!stop_) {
              w.append(sample(i++));
              // Published after the append, so count() covers only records already handed to the
              // writer.
              n_ = i;
              if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
          }
          // Closing happens in the thread, so the newest file is closed by the time stop() has
          // joined. After 5 records (1000 to 1004) the closing position is 1005.
          w.close(zel::dsn{0, 1, static_cast<uint32_t>(1000 + i)}, "2026-12-24 13:00:00");
      }) {}

Appender::~Appender() { stop(); }

void Appender::stop() {
    stop_ = true;
    // joinable() is false after the first join, so the destructor can follow an explicit stop().
    if (t_.joinable()) t_.join();
}

void write_trace(const std::string &dir, const std::string &alias, int n, bool close) {
    zel::writer w = open_writer(dir, alias);
    for (int i = 0; i < n; ++i) w.append(sample(i));
    if (close) w.close(zel::dsn{0, 1, static_cast<uint32_t>(1000 + n)}, "2026-12-24 13:00:00");
}

// readdir gives no fixed order, hence the sort; a directory that can't be opened gives an empty
// list.
std::vector<std::string> trace_files(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".trc") == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file that can't be opened reads as an empty string, with no exception; proc_file() relies on
// that to retry.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// The client's threads end with the test program.
struct ClientShutdown : ::testing::Environment {
    void TearDown() override { zel::replication_shutdown(); }
};
// Registered during static initialization, before the tests run. GoogleTest owns the object and
// calls TearDown after the last test.
[[maybe_unused]] ::testing::Environment *const client_shutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

} // namespace

// Unset, non-numeric, zero and negative values all give the fallback.
int env_count(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

} // namespace ntest
