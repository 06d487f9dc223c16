// What the replication tests share: nats-server nodes started on free
// loopback ports with storage in a temporary directory, zeltrace processes
// to start and kill, a trace writer with rotation, and the two views that
// the verdicts compare: the messages a stream holds and the messages a
// trace should have given.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <zel/tracing.hpp>

namespace ntest {

int free_port();

// One nats-server with JetStream.  With peers, a node of a cluster whose
// routes go to the peers' cluster ports.
class Node {
public:
    Node(std::string store, std::string name, int port, int cluster_port = 0, std::vector<int> peer_ports = {});
    ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // Started with this configuration file instead (it names the port,
    // the store and everything else).
    void use_config(std::string path) { config_ = std::move(path); }
    void start();            // returns once the client port accepts
    void kill(int sig = SIGKILL); // waits for the end
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

private:
    std::string store_, name_;
    int port_, cluster_port_;
    std::vector<int> peers_;
    std::string config_;
    pid_t pid_ = -1;
};

// A started zeltrace (stdout and stderr into a log file).
class Tool {
public:
    Tool(const std::vector<std::string> &args, const std::string &log);
    ~Tool();
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;
    void kill(int sig);
    int wait(); // exit status, or 128 + signal
    // wait() for at most limit; -1 (and the process killed) when it goes on.
    int wait_for(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }
    // /proc/PID/cmdline and environ once the process runs zeltrace.
    std::string cmdline() const;
    std::string environ() const;

private:
    pid_t pid_ = -1;
};

// Runs a program to its end (stdout and stderr into log); the exit status.
int run_program(const std::vector<std::string> &argv, const std::string &log = "/dev/null");

// Certificates made with openssl in dir: a CA, a server certificate for
// 127.0.0.1 and localhost, a client certificate, all signed by the CA, and
// a second CA that signed none of them; and a server certificate of the
// CA for another host only (DNS:elsewhere.example).  Keys are EC P-256,
// mode 0600.
struct Certs {
    std::string ca, server_cert, server_key, client_cert, client_key, other_ca;
    std::string elsewhere_cert, elsewhere_key;
};
Certs make_certs(const std::string &dir);

// The first ```LANG block of a file under docs/ (what the docs show is
// what the tests run).
std::string docs_block(const std::string &file, const std::string &lang);
// s with every `from` replaced by `to`.
std::string replace_all(std::string s, const std::string &from, const std::string &to);
// Writes a file with the given mode.
void write_file(const std::string &path, const std::string &content, int mode = 0600);

// Runs zeltrace to its end; the exit status.
int zeltrace(const std::vector<std::string> &args, const std::string &log = "/dev/null");

// What one message of the stream (or of a trace's expectation) is.
struct Msg {
    std::string subject, kind, id;
    std::int32_t file = 0;
    std::uint64_t offset = 0;
    std::string data;
    bool operator==(const Msg &) const = default;
};

// Every message of a stream, in stream order; urls comma separated.
std::vector<Msg> stream_messages(const std::string &urls, const std::string &stream);

// The messages a finished trace gives: per file its begin header, its
// frames, and its end header when it is closed.  Header payloads are left
// out (their begin form is not in the file).
std::vector<Msg> trace_messages(const std::string &dir, const std::string &alias,
                                const std::string &prefix = "trace");

// A writer appending records in a thread (files of about 8 KiB, three
// tables), flushing each, with a pause between records; stop() closes the
// newest file.
class Appender {
public:
    Appender(std::string dir, std::string alias, int pause_us);
    ~Appender();
    void stop();
    int count() const { return n_; }

private:
    std::string dir_, alias_;
    std::atomic<bool> stop_{false};
    std::atomic<int> n_{0};
    std::thread t_;
};

// Writes n records in one go (files of about 8 KiB); closes the newest
// file unless told not to.
void write_trace(const std::string &dir, const std::string &alias, int n, bool close = true);

// The names of the .trc files of dir, sorted.
std::vector<std::string> trace_files(const std::string &dir);
std::string slurp(const std::string &path);

// A count from the environment (the long form of scripts/replication-torture),
// or the given default.
int env_count(const char *name, int fallback);

} // namespace ntest
