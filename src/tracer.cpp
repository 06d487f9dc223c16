// The writer: actracer_t.
#include "tracing.h"
