#include "command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "text.h"

namespace zeltrace {

volatile std::sig_atomic_t interrupted = 0;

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
    const auto rank = [](int s) { return s == kUsage ? 3 : s == kDamaged ? 2 : s == kIncomplete ? 1 : 0; };
    return rank(a) >= rank(b) ? a : b;
}

std::string about(std::string_view file, std::string_view what) { return fmt::format("{}: {}", file, what); }

void complain(std::string_view message) {
    std::fflush(stdout);
    // Messages quote arguments and file names: no control character of
    // theirs reaches the terminal.
    fmt::print(stderr, "zeltrace: {}\n", printable(message));
}

void add_output(CLI::App *sub, Output &out) {
    sub->add_option("--format", out.format, "output: text, json or jsonl")
        ->check(CLI::IsMember({"text", "json", "jsonl"}))
        ->capture_default_str();
    sub->add_flag_callback("--json", [&out] { out.format = "json"; }, "the same as --format json");
}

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
