#include "command.h"

#include <fmt/format.h>

#include <cstdio>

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
    fmt::print(stderr, "zeltrace: {}\n", message);
}

} // namespace zeltrace
