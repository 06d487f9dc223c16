#include "sysinfo.h"

#include <sys/utsname.h>

#include <cstring>

namespace zeltrace {

namespace {
// Bounded copy that leaves a NUL: fields are cut, never overrun.
template <size_t N> void put(char (&field)[N], const char *s) {
    const size_t n = strnlen(s, N - 1);
    std::memcpy(field, s, n);
    field[n] = '\0';
}
} // namespace

tracing_os host_os_block() {
    tracing_os os{};
    utsname u{};
    if (uname(&u) != 0) return os;
    put(os.osname, u.sysname);
    put(os.hostname, u.nodename);
    put(os.kernel_release, u.release);
    put(os.kernel_version, u.version);
    put(os.architecture, u.machine);
    return os;
}

} // namespace zeltrace
