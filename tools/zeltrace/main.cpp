// zeltrace: look inside trace files, check them, follow them, write them.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <exception>

#include "command.h"

int main(int argc, char **argv) {
    using namespace zeltrace;
    Context ctx;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ctx.self = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);

    CLI::App app{"zeltrace: look inside trace files of database change records, check, follow and write them.\n"
                 "Exit status: 0 all well, 1 damaged, 2 usage error, 3 only an incomplete last frame of the "
                 "current file.",
                 "zeltrace"};
    app.require_subcommand(1);
    app.fallthrough(false);

#define ZELTRACE_REGISTER(name) register_##name(app, ctx);
    ZELTRACE_COMMANDS(ZELTRACE_REGISTER)
#undef ZELTRACE_REGISTER

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kUsage;
    } catch (const Failure &e) {
        complain(e.what());
        return e.status;
    } catch (const std::exception &e) {
        complain(e.what());
        return kDamaged;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return ctx.status == kOk ? kDamaged : ctx.status;
    return ctx.status;
}
