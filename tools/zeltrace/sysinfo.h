// The os block of a header, filled from this host.
#pragma once

#include "tracing.h"

namespace zeltrace {

tracing_os host_os_block();

} // namespace zeltrace
