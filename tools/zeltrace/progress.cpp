/*
 * Draws a single stderr line that each redraw overwrites from its first column, until finish wipes
 * it.
 */
#include "progress.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace zeltrace {

namespace {
constexpr auto kQuietFor = std::chrono::milliseconds(300);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kWidth = 30;
} // namespace

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), enabled_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()), last_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // The redraw interval counts only once something is drawn; the first draw waits for kQuietFor
    // alone.
    if (now - start_ < kQuietFor || (drawn_ && now - last_ < kRedrawEvery)) return;
    last_ = now;
    drawn_ = true;
    // A total of 0 shows as full instead of dividing by zero. The cap at 1.0 keeps kWidth - fill
    // from going negative; half done fills 15 of 30.
    const double frac = total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
    const int fill = static_cast<int>(frac * kWidth);
    fmt::print(stderr, "\r{} [{}{}] {:3.0f}%  {} of {}\033[K", label_, std::string(fill, '#'),
               std::string(kWidth - fill, '.'), frac * 100.0, human_bytes(done), human_bytes(total_));
    std::fflush(stderr);
}

// Clearing drawn_ makes a second call do nothing, so the destructor may follow an explicit finish.
void Progress::finish() {
    if (!drawn_) return;
    fmt::print(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
}

} // namespace zeltrace
