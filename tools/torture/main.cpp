// zel_torture: crash survival of the trace writer.  See driver.h for the
// driver and children.h for the processes it starts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "children.h"
#include "driver.h"

#ifndef ZELTRACE_PATH
// Taken only when the build defines no path of its own; --zeltrace replaces either one at run
// time.
#define ZELTRACE_PATH "zeltrace"
#endif

namespace {

void usage() {
    fprintf(stderr,
            "usage: zel_torture [--kills N] [--seed S] [--dir DIR] [--keep] [--zeltrace PATH]\n"
            "                   [--max-wait-us US] [--verbose]\n"
            "Kills a writer process with SIGKILL N times while a reader process follows the\n"
            "trace, and checks after every kill that every acknowledged record is in the trace\n"
            "exactly once and in order, that zeltrace check tells a torn last frame from damage,\n"
            "and that zeltrace repair makes the trace resumable where the writer refuses it.\n");
}

} // namespace

int main(int argc, char **argv) {
    // One executable plays three roles. The role word has to be tested before option parsing,
    // because the writer and reader take positional arguments that the loop below would reject
    // with the usage text.
    if (argc > 1 && strcmp(argv[1], "writer") == 0) return torture::writer_main(argc, argv);
    if (argc > 1 && strcmp(argv[1], "reader") == 0) return torture::reader_main(argc, argv);

    torture::Options o;
    o.zeltrace = ZELTRACE_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last matches none of the value branches and ends
        // in the final else, so a lone "--kills" prints the usage and returns 2.
        const bool has_value = i + 1 < argc;
        if (a == "--kills" && has_value) {
            o.kills = strtol(argv[++i], nullptr, 10);
        } else if (a == "--seed" && has_value) {
            o.seed = strtoull(argv[++i], nullptr, 10);
        } else if (a == "--dir" && has_value) {
            o.dir = argv[++i];
        } else if (a == "--zeltrace" && has_value) {
            o.zeltrace = argv[++i];
        } else if (a == "--max-wait-us" && has_value) {
            o.max_wait_us = strtol(argv[++i], nullptr, 10);
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--verbose" || a == "-v") {
            o.verbose = true;
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    // strtol yields 0 for text without digits, so "--kills abc" is refused here along with zero
    // and negative numbers. The seed is not checked, as 0 is a valid choice there.
    if (o.kills < 1 || o.max_wait_us < 1) {
        usage();
        return 2;
    }
    return torture::drive(o);
}
