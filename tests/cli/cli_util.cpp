/*
 * Runs the built zeltrace binary as a child process and prepares the traces it is run on. A
 * one-shot run feeds stdin and collects stdout and stderr in a poll loop until both outputs close,
 * then reaps the child; json_of() takes that result. Process instead leaves the child running and
 * hands its output over line by line, holding the pipe until it is destroyed. On the data side
 * numbered() derives a record from its number alone, so a test can recompute what write_trace()
 * stored and compare it with what the tool reports.
 */
#include "cli_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

extern char **environ;

namespace clitest {

namespace {

// The pointers borrow from `args`, which must outlive the vector and stay unchanged until the
// spawn. The closing null is what ends the argument list.
std::vector<char *> argv_of(const std::vector<std::string> &args) {
    std::vector<char *> v;
    v.push_back(const_cast<char *>(ZELTRACE_PATH));
    for (const std::string &a : args) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Reads errno, so the call being tested must be the last one to have set it.
void must(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

// waitpid() is called without WUNTRACED, so a child that did not exit was killed by a signal:
// SIGKILL (9) gives 137.
int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

} // namespace

Run zeltrace(const std::vector<std::string> &args, const std::string &input) {
    int in[2], out[2], err[2];
    // dup2 clears close-on-exec on the copies, so the child keeps only descriptors 0, 1 and 2. If
    // it inherited in[1] as well, it would hold its own stdin open and never see the end of it.
    must(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The tool may exit before it has read all its input; writing the rest
    // must then fail with EPIPE, not kill the test.  The tool itself starts
    // with SIGPIPE at its default.
    static const bool pipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipe_ignored;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    // An ignored signal stays ignored across exec, so the default has to be restored explicitly
    // for the child.
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> argv = argv_of(args);
    pid_t pid;
    const int rc = posix_spawn(&pid, ZELTRACE_PATH, &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends must be closed here: while the parent still held out[1] or err[1], the
    // reads below would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start " ZELTRACE_PATH);

    Run r;
    size_t written = 0;
    int to_child = in[1];
    if (input.empty()) {
        close(to_child);
        to_child = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        // The stdin entry comes last so that a count of 2 drops it once the input is closed.
        // revents start at zero, so after an interrupted poll nothing below acts and the loop
        // simply polls again.
        pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
        if (poll(p, to_child >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) break;
        if (to_child >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(to_child, input.data() + written, std::min<size_t>(input.size() - written, 65536));
            if (n > 0) written += static_cast<size_t>(n);
            // A write error such as EPIPE ends the feeding without failing the run; the rest of
            // the input is dropped. After the last byte the close is what gives the child its end
            // of input.
            if (n < 0 || written == input.size()) {
                close(to_child);
                to_child = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP also leads to a read, because output may still sit in the pipe after the
            // child has gone; only a read of zero bytes or an error marks the stream closed.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    // The child may close both outputs with input still pending. Closing stdin before waitpid()
    // lets a child that is still reading reach the end.
    if (to_child >= 0) close(to_child);
    close(out[0]);
    close(err[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = exit_status(st);
    return r;
}

nlohmann::json json_of(const Run &r) {
    try {
        return nlohmann::json::parse(r.out);
    } catch (const std::exception &e) {
        // A non-fatal failure: the caller carries on with a null value, so both streams are
        // printed here to explain what follows.
        ADD_FAILURE() << "not JSON: " << e.what() << "\nstdout: " << r.out << "\nstderr: " << r.err;
        return nullptr;
    }
}

Process::Process(const std::vector<std::string> &args, bool merge_stderr) {
    int out[2];
    must(pipe2(out, O_CLOEXEC) == 0, "pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (merge_stderr) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char *> argv = argv_of(args);
    const int rc = posix_spawn(&pid_, ZELTRACE_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " ZELTRACE_PATH);
    fd_ = out[0];
}

Process::~Process() {
    // wait() sets pid_ to -1, and kill(-1, SIGKILL) would signal every process the user may
    // signal, hence the guard.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
    if (fd_ >= 0) close(fd_);
}

// One read may bring several lines or part of one, so whatever follows the newline stays in buf_
// for the next call. The newline is stripped. At end of file or on an error the result is false,
// `out` is untouched, and an unterminated last line is not delivered.
bool Process::line(std::string &out) {
    for (;;) {
        const size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            out = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return true;
        }
        char b[4096];
        const ssize_t n = read(fd_, b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf_.append(b, static_cast<size_t>(n));
    }
}

// Call it only before wait(), which gives up the pid.
void Process::signal(int sig) { kill(pid_, sig); }

// Does not read the pipe: a child blocked on a full one exits only after line() has made room.
// Clearing pid_ keeps the destructor from killing or reaping again.
int Process::wait() {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return exit_status(st);
}

zel::record numbered(int n) {
    zel::record r;
    r.command = static_cast<uint8_t>(1 + n % 3);
    r.type = static_cast<uint8_t>(200 + n % 7);
    // Negative below n = 70, zero there and positive above: n = 5 gives -65000.
    r.data_length = n * 1000 - 70000;
    // Minutes and seconds both stay within 10 to 59, so they have two digits for any n from 0: n =
    // 125 gives 18:12:35.125.
    r.timestamp = "2026-12-22 18:" + std::to_string(10 + n / 60 % 50) + ":" + std::to_string(10 + n % 50) + "." +
                  std::to_string(n);
    r.sequence = n;
    r.block = -n;
    r.offset = n * 3;
    r.tx_index = static_cast<int16_t>(n % 3);
    r.tx_continue = static_cast<uint8_t>(n % 3 != 2);
    r.schema = n % 2 ? "SALES" : "HR";
    r.object = "TABLE_" + std::to_string(n % 4);
    const int ncols = n % 4;
    for (int c = 0; c < ncols; ++c) {
        zel::column col;
        col.colno = static_cast<int16_t>(c + 1);
        col.flag = static_cast<uint8_t>(c * 100);
        col.type = static_cast<int16_t>(c + 2);
        // The third column is flagged null yet still carries a value text; it exists only when n %
        // 4 is 3.
        col.is_null = static_cast<uint8_t>(c == 2);
        col.value = "value " + std::to_string(n) + " of column " + std::to_string(c + 1);
        r.columns.push_back(col);
    }
    r.rowid = "AAAR" + std::to_string(100000 + n);
    // Rounded up to the end of the transaction, so its three records share one number: n = 3, 4
    // and 5 all give 60.
    r.commit_dsn = zel::dsn{0, 0, static_cast<uint32_t>((n - n % 3 + 3) * 10)};
    r.tx_id = "tx." + std::to_string(n / 3);
    return r;
}

std::vector<zel::record> numbered_range(int from, int to) {
    std::vector<zel::record> v;
    for (int n = from; n <= to; ++n) v.push_back(numbered(n));
    return v;
}

void write_trace(const std::string &dir, const std::string &alias, const std::vector<zel::record> &recs,
                 uint64_t size_limit, bool close_last, bool checksum) {
    zel::writer_options o;
    o.size_limit = size_limit;
    o.checksum = checksum;
    zel::writer w(dir, alias, o);
    // front() needs at least one record, so an empty list leaves the begin values unset.
    if (!recs.empty()) w.set_extract(recs.front().commit_dsn, recs.front().timestamp);
    for (const zel::record &r : recs)
        if (!w.append(r)) throw std::runtime_error("append failed");
    if (!w.flush()) throw std::runtime_error("flush failed");
    if (close_last && !recs.empty()) w.close(recs.back().commit_dsn, recs.back().timestamp);
}

uint64_t size_of(const std::string &path) {
    struct stat st;
    // A missing file counts as 0, the same as an empty one.
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace clitest
