// Running the zeltrace binary of this build from a benchmark: its output
// to /dev/null, its exit status and resource use (peak memory included).
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace zelbench {

// Starts the process that spawns the tool for run_tool (see tool_run.cpp):
// to be called at the start of main, before any workload and any thread.
void start_tool_launcher();

#ifdef ZEL_ZELTRACE
// The exit status (-1 when it could not run) and *use, filled by wait4.
int run_tool(const std::vector<std::string> &args, struct rusage *use);
#endif

} // namespace zelbench
