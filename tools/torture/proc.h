// Child processes of the torture driver: spawned with posix_spawn, waited
// for, their output collected.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace torture {

// Starts argv[0] with the environment of this process.  When fd3 >= 0 it
// becomes descriptor 3 of the child.  -1 when the spawn fails.
pid_t spawn(const std::vector<std::string> &argv, int fd3 = -1);

// Exit status of a child, or 128 + signal number when a signal ended it.
int wait_child(pid_t pid);

// Runs a program to its end with stdout and stderr collected in *output.
int run(const std::vector<std::string> &argv, std::string *output);

// The path of this executable.
std::string self_path();

// Sleeps `us` microseconds.
void pause_us(long us);

} // namespace torture
