// What every subcommand shares: exit statuses, the failure it throws, the
// interrupt flag, and the shape of its registration.
//
// Adding a subcommand: write tools/zeltrace/NAME.cpp with
//     void register_NAME(CLI::App &app, Context &ctx);
// which adds the subcommand to `app` and sets ctx.status from its callback,
// add NAME.cpp to zeltrace_core in CMakeLists.txt, and add X(NAME) to
// ZELTRACE_COMMANDS below.
#pragma once

#include <fmt/format.h>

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

// "FILE: WHAT" for error messages, the file kept apart for the JSON form
// of errors.
struct About {
    std::string path, what;
    std::string text() const { return path + ": " + what; }
    operator std::string() const { return text(); } // NOLINT: used as the text
};
About about(std::string_view file, std::string_view what);

// Thrown by a subcommand to end the program: the message (which names the
// file and what is wrong) goes to stderr and the status becomes the exit
// status.
struct Failure : std::runtime_error {
    Failure(int status_, const std::string &message) : std::runtime_error(message), status(status_), what_(message) {}
    Failure(int status_, const About &a) : std::runtime_error(a.text()), status(status_), path(a.path), what_(a.what) {}
    int status;
    std::string path;  // the file it is about, or empty
    std::string what_; // the message without the file
};

// Set before the arguments are parsed when they ask for --format json or
// jsonl (or --json): messages on stderr are then JSON objects too.
extern bool json_messages;
// Whether args ask for JSON output.
bool wants_json(int argc, char **argv);

// A failure on stderr: "zeltrace: MESSAGE", or with json_messages one line
// {"error": MESSAGE, "path": FILE, "exit": STATUS}.  `exit` is the status
// the failure gives the run, null in JSON for a problem the command passes
// over and does not count (a follower going on after damage).  Line breaks
// in the message stay line breaks; other control characters are escaped.
void complain(std::string_view message, std::optional<int> exit = std::nullopt);
void complain(const About &message, std::optional<int> exit = std::nullopt);
// Something to know that is no failure (a follower waiting, a publisher's
// progress): "zeltrace: MESSAGE", or {"note": MESSAGE, "path": FILE}.
void note(std::string_view message);
void note(const About &message);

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

// An About prints as "FILE: WHAT".
template <> struct fmt::formatter<zeltrace::About> : fmt::formatter<std::string> {
    auto format(const zeltrace::About &a, format_context &ctx) const {
        return fmt::formatter<std::string>::format(a.text(), ctx);
    }
};
