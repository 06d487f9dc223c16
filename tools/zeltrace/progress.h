// A progress bar on stderr for long scans, drawn only when stderr is a
// terminal and the scan has run for a moment; it erases itself when done.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zeltrace {

class Progress {
public:
    Progress(std::string label, uint64_t total);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void update(uint64_t done);
    // Erases the bar (also done by the destructor).
    void finish();

private:
    std::string label_;
    uint64_t total_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

} // namespace zeltrace
