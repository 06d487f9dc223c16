// zeltrace: look inside trace files, check them, follow them, write them.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "text.h"

#ifndef ZELTRACE_VERSION
// Stands in when the build does not define a version.
#define ZELTRACE_VERSION "unknown"
#endif

namespace {

using namespace zeltrace;

constexpr std::size_t kLineWidth = 80;

// Text broken into lines of at most `width` characters at spaces; existing
// line breaks are kept.
std::string wrap(const std::string &text, std::size_t width) {
    // Words are packed greedily. At width 10, "alpha beta gamma" gives "alpha beta", exactly 10
    // characters, and then "gamma". A word longer than the width is never split and gets a line to
    // itself.
    std::string out, line;
    const auto flush_line = [&] {
        // The break goes in front of a line and not behind it, so wrapping adds no newline at the
        // end.
        if (!out.empty()) out += '\n';
        out += line;
        line.clear();
    };
    std::size_t start = 0;
    // The <= admits one last, empty paragraph when the text ends in a line break, which keeps that
    // break.
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        std::size_t i = 0;
        while (i < para.size()) {
            const std::size_t sp = para.find(' ', i);
            const std::string word = para.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
            if (!line.empty() && line.size() + 1 + word.size() > width) flush_line();
            if (!line.empty()) line += ' ';
            line += word;
            i = sp == std::string::npos ? para.size() : sp + 1;
            while (i < para.size() && para[i] == ' ') ++i; // sentence gaps collapse
        }
        flush_line();
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// CLI11's layout with every description wrapped to the line width.
class WrappingFormatter : public CLI::Formatter {
public:
    // A first column of 30 leaves 50 of the 80 characters for the descriptions.
    WrappingFormatter() { column_width(30); }
    std::string make_option_desc(const CLI::Option *opt) const override {
        return wrap(CLI::Formatter::make_option_desc(opt), kLineWidth - get_column_width());
    }
    std::string make_subcommand(const CLI::App *sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(true),
                                 wrap(sub->get_description(), kLineWidth - get_column_width()), get_column_width());
        return out.str();
    }
    std::string make_description(const CLI::App *app) const override {
        const std::string d = CLI::Formatter::make_description(app);
        return d.empty() ? d : wrap(d, kLineWidth) + "\n";
    }
};

// Counts the single-character insertions, deletions and replacements that turn a into b; "--limt"
// and "--limit" are 1 apart. Only one row of the usual table is kept: after round i, row[j] is the
// distance between the first i characters of a and the first j of b.
std::size_t distance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // row[j] still holds the previous round's value, which the next column needs as its
            // diagonal, so it is saved before being overwritten.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// "unknown subcommand" with the closest name, when the first argument is
// meant as a subcommand but names none.
std::optional<std::string> unknown_subcommand(const CLI::App &app, int argc, char **argv) {
    if (argc < 2 || argv[1][0] == '-') return std::nullopt;
    const std::string given = argv[1];
    std::string best;
    std::size_t best_d = SIZE_MAX;
    // The empty filter lists every registered subcommand, whereas get_subcommands() without an
    // argument, used in main, lists the ones that were parsed.
    for (const CLI::App *sub : app.get_subcommands({})) {
        if (sub->get_name() == given) return std::nullopt;
        const std::size_t d = distance(given, sub->get_name());
        if (d < best_d) {
            best_d = d;
            best = sub->get_name();
        }
    }
    std::string msg = fmt::format("unknown subcommand \"{}\"", given);
    // Up to two edits are allowed for short words and half the length for longer ones, so "sl" is
    // near enough to suggest "ls" and an eight-letter word may be four edits off.
    if (best_d <= std::max<std::size_t>(2, given.size() / 2)) msg += fmt::format("; did you mean \"{}\"?", best);
    return msg + " (zeltrace --help lists them)";
}

// The first argument of the chosen subcommand that looks like an option
// but names none of its options (nor one of zeltrace's own), with the
// closest name when one is near: "unknown option --limt; did you mean
// --limit?".
std::optional<std::string> unknown_option(const CLI::App &app, const CLI::App &sub, int argc, char **argv) {
    int i = 1;
    while (i < argc && argv[i] != sub.get_name()) ++i;
    // Starts behind the subcommand's name. If the name was not found, i is already past the end
    // and the loop does not run.
    for (++i; i < argc; ++i) {
        const std::string arg = argv[i];
        // Whatever follows a bare "--" is positional, even with a leading dash.
        if (arg == "--") break;
        // A lone "-" and negative numbers such as -5 are taken as values.
        if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) continue;
        const bool is_long = arg.rfind("--", 0) == 0;
        // The value is cut off before the lookup: "--limit=5" becomes "--limit" and "-n5" becomes
        // "-n".
        const std::string name = is_long ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
        if (sub.get_option_no_throw(name) != nullptr || app.get_option_no_throw(name) != nullptr) continue;
        std::string best;
        std::size_t best_d = SIZE_MAX;
        // The subcommand's options are compared first, and only a strictly smaller distance
        // replaces the best, so they win a tie with the program's own.
        for (const CLI::App *owner : {&sub, &app}) {
            for (const CLI::Option *opt : owner->get_options()) {
                for (const std::string &l : opt->get_lnames()) {
                    const std::size_t d = distance(name, "--" + l);
                    if (d < best_d) {
                        best_d = d;
                        best = "--" + l;
                    }
                }
                for (const std::string &s : opt->get_snames()) {
                    // Short names are offered only for a mistyped short option; SIZE_MAX can never
                    // beat the best so far.
                    const std::size_t d = is_long ? SIZE_MAX : distance(name, "-" + s);
                    if (d < best_d) {
                        best_d = d;
                        best = "-" + s;
                    }
                }
            }
        }
        std::string msg = fmt::format("unknown option {}", name);
        // The two dashes do not count towards the length. name has at least two characters here,
        // so the subtraction cannot wrap.
        if (!best.empty() && best_d <= std::max<std::size_t>(2, (name.size() - 2) / 2))
            msg += fmt::format("; did you mean {}?", best);
        return msg + fmt::format(" (zeltrace {} --help lists them)", sub.get_name());
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
    Context ctx;
    char self[PATH_MAX];
    // readlink does not terminate what it writes, so the string is built from the returned length.
    // If it fails, argv[0] has to do.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ctx.self = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);

    CLI::App app{"zeltrace: look inside trace files of database change records, check, follow and write them.\n"
                 "Exit status: 0 all well, 1 damaged, 2 usage error, 3 only an incomplete last frame of the "
                 "current file.",
                 "zeltrace"};
    app.formatter(std::make_shared<WrappingFormatter>());
    app.set_version_flag("--version", fmt::format("zeltrace {} (trace files written as version {})", ZELTRACE_VERSION,
                                                  TRC_WRITER_VERSION));
    // One subcommand is mandatory, and with fallthrough off, arguments it does not know are not
    // passed up to the main app.
    app.require_subcommand(1);
    app.fallthrough(false);

#define ZELTRACE_REGISTER(name) register_##name(app, ctx);
    ZELTRACE_COMMANDS(ZELTRACE_REGISTER)
#undef ZELTRACE_REGISTER

    json_messages = wants_json(argc, argv);
    // Runs before the real parse so that a mistyped subcommand gets a suggestion in place of
    // CLI11's own message.
    if (const auto bad = unknown_subcommand(app, argc, argv)) {
        complain(*bad, kUsage);
        return kUsage;
    }
    try {
        // Parsing also runs the chosen subcommand's callback, so the handlers below catch failures
        // of the command's work as well as usage errors. The help and version exceptions derive
        // from ParseError and must be caught before it.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        const CLI::App *sub = nullptr;
        for (const CLI::App *s : app.get_subcommands()) sub = s;
        // A mistyped option leaves CLI11 complaining about what follows
        // from it (extra or missing arguments): name the option instead.
        const auto bad = sub != nullptr ? unknown_option(app, *sub, argc, argv) : std::nullopt;
        complain(bad ? *bad : std::string(e.what()), kUsage);
        // The hint is left out when the message already points to --help, as the one from
        // unknown_option does, or when messages are JSON.
        if (!json_messages && !bad)
            std::fprintf(stderr, "Run with --help for more information%s.\n",
                         sub != nullptr ? fmt::format(" (zeltrace {} --help)", sub->get_name()).c_str() : "");
        return kUsage;
    } catch (const Failure &e) {
        complain(About{e.path, e.what_}, e.status);
        return e.status;
    } catch (const std::exception &e) {
        complain(e.what(), kDamaged);
        return kDamaged;
    }
    // Output is buffered, so a failed write, such as on a full disk, may show only at this flush;
    // ferror covers earlier ones. It turns a good status into kDamaged but leaves any other status
    // as it is.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return ctx.status == kOk ? kDamaged : ctx.status;
    return ctx.status;
}
