// What every subcommand shares: exit statuses, the failure it throws, the
// interrupt flag, and the shape of its registration.
//
// Adding a subcommand: write tools/zeltrace/NAME.cpp with
//     void register_NAME(CLI::App &app, Context &ctx);
// which adds the subcommand to `app` and sets ctx.status from its callback,
// add NAME.cpp to zeltrace_core in CMakeLists.txt, and add X(NAME) to
// ZELTRACE_COMMANDS below.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace CLI {
class App;
class Option;
}

// One line per subcommand, in the order that --help lists them.
#define ZELTRACE_COMMANDS(X) \
    X(ls)                    \
    X(dump)                  \
    X(header)                \
    X(check)                 \
    X(stats)                 \
    X(write)                 \
    X(repair)                \
    X(consumers)             \
    X(purge)                 \
    X(seal)                  \
    ZELTRACE_NATS_COMMANDS(X) \
    X(demo)

// publish and subscribe come with libzel_tracing_nats.
#ifdef ZELTRACE_WITH_NATS
#define ZELTRACE_NATS_COMMANDS(X) X(publish) X(subscribe)
#else
#define ZELTRACE_NATS_COMMANDS(X)
#endif

namespace zeltrace {

// Exit statuses of every subcommand.
enum Exit : int {
    kOk = 0,         // all is well
    kDamaged = 1,    // the trace (or the input) is damaged, or an operation failed
    kUsage = 2,      // bad arguments; nothing to examine where they point
    kIncomplete = 3, // the only problem: an incomplete last frame of the current file
};

// The status of two findings together: usage errors, then damage, then an
// incomplete end, then all well.
int worse(int a, int b);

// Thrown by a subcommand to end the program: the message (which names the
// file and what is wrong) goes to stderr and the status becomes the exit
// status.
struct Failure : std::runtime_error {
    Failure(int status_, const std::string &message) : std::runtime_error(message), status(status_) {}
    int status;
};

// "FILE: WHAT" for error messages.
std::string about(std::string_view file, std::string_view what);

// Prints "zeltrace: MESSAGE" to stderr.
void complain(std::string_view message);

// The output flag every subcommand has: --format text|json|jsonl, with
// --json as a synonym of --format json.  jsonl prints each JSON document on
// one line (dump: one record per line).
struct Output {
    std::string format = "text";
    bool text() const { return format == "text"; }
    bool json() const { return format != "text"; }
    bool lines() const { return format == "jsonl"; }
};
void add_output(CLI::App *sub, Output &out);

// A count option that refuses negative values (CLI11 would wrap them).
CLI::Option *add_count(CLI::App *sub, const std::string &name, std::uint64_t &value, const std::string &help);
CLI::Option *add_count(CLI::App *sub, const std::string &name, std::optional<std::uint64_t> &value,
                       const std::string &help);

struct Context {
    int status = kOk;
    std::string self; // path of this executable, for the processes it starts
};

// Set by SIGINT and SIGTERM once install_interrupt_handlers() has run;
// long-running subcommands poll it and finish what they print.
extern volatile std::sig_atomic_t interrupted;
void install_interrupt_handlers();

#define ZELTRACE_DECLARE(name) void register_##name(CLI::App &app, Context &ctx);
ZELTRACE_COMMANDS(ZELTRACE_DECLARE)
#undef ZELTRACE_DECLARE

} // namespace zeltrace
