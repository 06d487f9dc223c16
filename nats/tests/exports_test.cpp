// libzel_tracing_nats as the dynamic linker sees it: what
// zel/replication.hpp declares (and zel::error, the exception it throws),
// none of its helpers and none of the instances of templates it uses.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <sstream>
#include <string>

#include <zel/replication.hpp>

#include "kit.h"

namespace {

// Lists the library's defined dynamic symbols with nm, demangled, and checks the set both ways:
// apart from three zel::error symbols, each name must start with zel:: and lie outside an impl
// namespace, and four listed names must be present.
TEST(ReplicationLibrary, ExportsOnlyItsInterface) {
    Dl_info info{};
    // dladdr maps a function's address back to the file it was loaded from, so nm examines the
    // very copy this test runs with.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&zel::valid_prefix), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const std::string lib = info.dli_fname;
    ASSERT_NE(lib.find("libzel_tracing_nats"), std::string::npos) << lib;
    std::istringstream lines(zeltest::command_output("nm -DC --defined-only '" + lib + "'"));
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // "ADDRESS TYPE NAME"
        const std::size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
        ASSERT_NE(b, std::string::npos) << line;
        // Only the first two spaces split the line, since a demangled name can hold spaces itself,
        // as "typeinfo for zel::error" does.
        names.insert(line.substr(b + 1));
    }
    ASSERT_FALSE(names.empty()) << "nm printed nothing for " << lib;
    // These don't begin with zel::, so the prefix check below would refuse them.
    const std::set<std::string> of_error = {"typeinfo for zel::error", "typeinfo name for zel::error",
                                            "vtable for zel::error"};
    for (const std::string &n : names) {
        if (of_error.count(n) != 0) continue;
        EXPECT_EQ(n.rfind("zel::", 0), 0u) << "exported: " << n;
        EXPECT_EQ(n.find("::impl"), std::string::npos) << "exported: " << n;
    }
    for (const char *want : {"zel::publisher::run(std::function<bool ()> const&)",
                             "zel::subscriber::run(std::function<bool ()> const&)", "zel::replication_shutdown(long)",
                             "typeinfo for zel::error"})
        EXPECT_EQ(names.count(want), 1u) << "not exported: " << want;
}

} // namespace
