// zeltrace subscribe --server URL --stream NAME DIR ALIAS: rebuilds a trace
// from its NATS JetStream stream, file by file, byte for byte.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <zel/replication.hpp>

#include <cerrno>

#include "command.h"
#include "nats_access.h"

namespace zeltrace {
namespace {

// Runs the library's subscriber on the given directory and alias until it finishes or an interrupt
// is seen, then turns its outcome into a summary note or a Failure. The option parser writes
// straight into the library's own option struct, except for the server list, which run copies over
// before the subscriber is built.
struct Options {
    std::string dir, alias;
    std::vector<std::string> servers;
    zel::subscriber_options so;
    bool quiet = false;
};

int run(Options &o) {
    install_interrupt_handlers();
    o.so.servers = o.servers;
    if (!o.quiet) o.so.report = [](const std::string &line) { note(line); };
    // The client's threads end with the command, also when it fails.
    struct Shutdown {
        ~Shutdown() { zel::replication_shutdown(); }
    } shutdown;
    // The subscriber lives inside this block, so it is destroyed before the shutdown object
    // declared above, on success and on failure alike.
    try {
        zel::subscriber sub(o.dir, o.alias, o.so);
        // The callback lets the library ask whether to stop; once run returns, after an interrupt
        // too, the summary below covers what was written.
        sub.run([] { return interrupted != 0; });
        const zel::subscriber_stats s = sub.stats();
        if (!o.quiet)
            note(fmt::format("wrote {} records into {} new files ({} messages already held)", s.records, s.files,
                                 s.skipped));
    } catch (const zel::error &e) {
        // EINVAL and EEXIST are reported as usage errors, any other code as kDamaged. Exceptions
        // of other types pass through untouched.
        throw Failure(e.code() == EINVAL || e.code() == EEXIST ? kUsage : kDamaged, replication_error_text(e));
    }
    return kOk;
}

} // namespace

void register_subscribe(CLI::App &app, Context &ctx) {
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand(
        "subscribe", "Rebuild a trace from its NATS JetStream stream: the same files, byte for byte, resuming after "
                     "what the files already hold.");
    // The delimiter splits one argument into several servers: "a,b" gives two entries.
    sub->add_option("--server", o->servers,
                    "NATS server URL(s), nats:// or tls://, comma separated; never with credentials in them")
        ->required()
        ->delimiter(',');
    sub->add_option("--stream", o->so.stream, "stream name")->required();
    sub->add_option("--subject", o->so.prefix,
                    "subject prefix (default: the one of the stream's subjects PREFIX.ALIAS.>)");
    sub->add_option("DIR", o->dir, "directory of the rebuilt trace")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    sub->add_flag("--once", o->so.once, "stop once the files hold the stream's last message of the alias");
    sub->add_flag("--quiet", o->quiet, "report nothing but failures");
    add_nats_access(sub, o->so.access);
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
