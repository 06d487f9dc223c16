// zeltrace publish DIR ALIAS --server URL[,URL...]: follows the trace and
// publishes every file header and record to a NATS JetStream stream
// (libzel_tracing_nats; the message layout is in docs/replication.md).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <zel/replication.hpp>

#include <cerrno>

#include "command.h"
#include "nats_access.h"

namespace zeltrace {
namespace {

// Most settings are parsed straight into po; the servers are collected apart and copied into it
// when run starts.
struct Options {
    std::string dir, alias;
    std::vector<std::string> servers;
    zel::publisher_options po;
    bool quiet = false;
};

// Returns kOk when the publisher stops without an error, an interrupt included; a zel::error
// leaves as a Failure, without the summary line.
int run(Options &o) {
    install_interrupt_handlers();
    o.po.servers = o.servers;
    if (!o.quiet) o.po.report = [](const std::string &line) { note(line); };
    // The client's threads end with the command, also when it fails.
    struct Shutdown {
        // The guard is declared before the try block and pub inside it, so pub is destroyed first
        // and the shutdown comes after it, also when the handler below throws.
        ~Shutdown() { zel::replication_shutdown(); }
    } shutdown;
    try {
        zel::publisher pub(o.dir, o.alias, o.po);
        // The publisher gets the stop condition as a function, so a signal only has to set
        // interrupted; the statistics are still read and reported afterwards.
        pub.run([] { return interrupted != 0; });
        const zel::publisher_stats s = pub.stats();
        if (!o.quiet)
            note(fmt::format("published {} records and {} file headers ({} retries, {} damaged spans passed over)",
                                 s.records, s.headers, s.retries, s.damage));
    } catch (const zel::error &e) {
        // EINVAL is reported as a usage error, every other code as kDamaged.
        throw Failure(e.code() == EINVAL ? kUsage : kDamaged, replication_error_text(e));
    }
    return kOk;
}

} // namespace

void register_publish(CLI::App &app, Context &ctx) {
    // The options store into *o and the callback reads it after this function has returned; the
    // callback's copy of the pointer keeps it alive. ctx is held by reference and must outlive the
    // parse.
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand(
        "publish", "Follow a trace and publish every record (and every file header) to a NATS JetStream stream, "
                   "resuming after the stream's last message of the alias.");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    sub->add_option("--server", o->servers,
                    "NATS server URL(s), nats:// or tls://, comma separated; never with credentials in them")
        ->required()
        ->delimiter(',');
    sub->add_option("--stream", o->po.stream, "stream name (default TRACE_ALIAS); created when missing");
    sub->add_option("--subject", o->po.prefix, "subject prefix")->capture_default_str();
    sub->add_option("--replicas", o->po.replicas, "replicas of a stream created here")->capture_default_str();
    // The upper bound, 2^40 ms, is about 34 years and only gives the range an end; the emptied
    // description keeps it out of the help.
    sub->add_option("--duplicate-window", o->po.duplicate_window_ms,
                    "duplicate window of a stream created here, in milliseconds (at least 100)")
        ->check(CLI::Range(zel::kMinDuplicateWindowMs, std::int64_t{1} << 40)
                    .description("")
                    .name("at least 100 ms"))
        ->capture_default_str();
    sub->add_option("--window", o->po.window, "messages published and not yet acknowledged, at most")->capture_default_str();
    sub->add_option("--ack-wait", o->po.ack_wait_ms, "milliseconds to wait for an acknowledgement")
        ->capture_default_str();
    sub->add_flag("--stop-at-damage", o->po.stop_at_damage, "stop (status 1) at damage instead of passing over it");
    sub->add_flag("--once", o->po.once, "stop once everything the trace holds is in the stream");
    sub->add_flag("--quiet", o->quiet, "report nothing but failures");
    add_nats_access(sub, o->po.access);
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
