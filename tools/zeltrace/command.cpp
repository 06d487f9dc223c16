/*
 * Supplies the plumbing the subcommands share: an interrupt flag set by signal handlers, the
 * merging of exit statuses, messages on stderr as text or JSON, and common options. complain() and
 * note() both end in print_message, whose form depends on json_messages. That flag has to be set
 * before the first message, which is why wants_json reads the raw arguments without the option
 * parser.
 */
#include "command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "json_out.h"
#include "text.h"

namespace zeltrace {

volatile std::sig_atomic_t interrupted = 0;

// Does no more than store the flag, since little else is allowed inside a signal handler.
static void on_interrupt(int) { interrupted = 1; }

void install_interrupt_handlers() {
    // No SA_RESTART: a blocking wait returns with EINTR and sees the flag.
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int worse(int a, int b) {
    // Ranks are needed because the numeric order differs: kIncomplete is 3 but weighs less than
    // kDamaged, which is 1. So worse(3, 1) is 1 and worse(1, 2) is 2.
    const auto rank = [](int s) { return s == kUsage ? 3 : s == kDamaged ? 2 : s == kIncomplete ? 1 : 0; };
    return rank(a) >= rank(b) ? a : b;
}

About about(std::string_view file, std::string_view what) { return About{std::string(file), std::string(what)}; }

bool json_messages = false;

// A later option overrides an earlier one, so "--json --format text" gives false. Scanning stops
// at "--", after which arguments are positional.
bool wants_json(int argc, char **argv) {
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") break;
        if (a == "--json") json = true;
        if (a == "--format" && i + 1 < argc) {
            const std::string_view v = argv[++i];
            json = v == "json" || v == "jsonl";
        }
        if (a.rfind("--format=", 0) == 0) {
            const std::string_view v = a.substr(9);
            json = v == "json" || v == "jsonl";
        }
    }
    return json;
}

namespace {

// Each line made printable on its own: the message's line breaks stay.
std::string printable_lines(std::string_view message) {
    std::string out;
    // The text after the last line break is added too, even when empty, so a trailing break
    // survives.
    for (std::size_t start = 0;;) {
        const std::size_t nl = message.find('\n', start);
        out += printable(message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

void print_message(const char *key, std::string_view path, std::string_view what, bool with_exit,
                   std::optional<int> exit) {
    // Flushes buffered normal output first, so that the message appears after it when both streams
    // go to one place.
    std::fflush(stdout);
    if (!json_messages) {
        const std::string text = path.empty() ? std::string(what) : fmt::format("{}: {}", path, what);
        fmt::print(stderr, "zeltrace: {}\n", printable_lines(text));
        return;
    }
    Json j = {{key, std::string(what)}};
    if (!path.empty()) j["path"] = bytes_json(path);
    if (with_exit) j["exit"] = exit ? Json(*exit) : Json(nullptr);
    // dump() would throw on invalid UTF-8 by default; the replace handler substitutes such bytes,
    // so an odd message can still be printed.
    fmt::print(stderr, "{}\n", j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace

void complain(std::string_view message, std::optional<int> exit) { print_message("error", {}, message, true, exit); }
void complain(const About &m, std::optional<int> exit) { print_message("error", m.path, m.what, true, exit); }
void note(std::string_view message) { print_message("note", {}, message, false, std::nullopt); }
void note(const About &m) { print_message("note", m.path, m.what, false, std::nullopt); }

void add_output(CLI::App *sub, Output &out) {
    sub->add_option("--format", out.format, "output: text, json or jsonl")
        ->check(CLI::IsMember({"text", "json", "jsonl"}))
        ->capture_default_str();
    sub->add_flag_callback("--json", [&out] { out.format = "json"; }, "the same as --format json");
}

// Looks at the text before it is converted: digits alone pass, so "-1", "+5" and an empty string
// are refused. An empty return value means valid to CLI11.
static const CLI::Validator &non_negative() {
    static const CLI::Validator v(
        [](std::string &s) -> std::string {
            if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
                return "a count of 0 or more is needed, not " + s;
            return {};
        },
        "COUNT");
    return v;
}

CLI::Option *add_count(CLI::App *sub, const std::string &name, std::uint64_t &value, const std::string &help) {
    return sub->add_option(name, value, help)->check(non_negative());
}

CLI::Option *add_count(CLI::App *sub, const std::string &name, std::optional<std::uint64_t> &value,
                       const std::string &help) {
    return sub->add_option(name, value, help)->check(non_negative());
}

} // namespace zeltrace
