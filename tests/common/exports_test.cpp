// The shared library's interface as the dynamic linker sees it: the names
// of the version script and nothing else, the soname and the file links.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "kit.h"
#include "tracing.h"

namespace fs = std::filesystem;

namespace {

// The library file this test was loaded with (the soname link).
std::string loaded_library() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&dsncmp), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

// The names listed under global: in the version script.
std::set<std::string> version_script_names() {
    std::ifstream in(ZEL_VERSION_SCRIPT);
    std::set<std::string> names;
    std::string word;
    bool global = false;
    while (in >> word) {
        if (word == "global:") global = true;
        else if (word == "local:") global = false;
        else if (global && word.back() == ';') names.insert(word.substr(0, word.size() - 1));
    }
    return names;
}

// name -> nm type letter of every defined dynamic symbol.
std::map<std::string, char> dynamic_symbols(const std::string &lib) {
    std::map<std::string, char> syms;
    std::istringstream lines(zeltest::command_output("nm -D --defined-only '" + lib + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string addr, type, name;
        if (fields >> addr >> type >> name) syms[name] = type[0];
    }
    return syms;
}

TEST(Exports, ExactlyTheVersionScriptNames) {
    const std::string lib = loaded_library();
    ASSERT_FALSE(lib.empty());
    const auto expected = version_script_names();
    ASSERT_GT(expected.size(), 10u);
    const auto syms = dynamic_symbols(lib);
    std::set<std::string> exported;
    for (const auto &[name, type] : syms) {
        exported.insert(name);
        EXPECT_NE(name.rfind("_Z", 0), 0u) << "C++ name exported: " << name;
    }
    EXPECT_EQ(exported, expected);
    for (const char *data : {"trcerrno", "trc_errlist", "trc_nerr", "test_tr"}) {
        ASSERT_TRUE(syms.count(data)) << data;
        EXPECT_NE(syms.at(data), 'T') << data << " is data";
    }
    // The additions after the specified interface are functions too.
    for (const char *fn : {"actloader_seek_begin", "actloader_wait", "actloader_wait_fd",
                           "tracing_next_seq"}) {
        ASSERT_TRUE(syms.count(fn)) << fn;
        EXPECT_EQ(syms.at(fn), 'T') << fn;
    }
}

TEST(Exports, SonameAndFileLinks) {
    const fs::path lib = loaded_library();
    ASSERT_FALSE(lib.empty());
    EXPECT_NE(zeltest::command_output("readelf -d '" + lib.string() + "'").find("Library soname: [libzel_tracing.so.1]"),
              std::string::npos);
    const fs::path dir = lib.parent_path();
    const fs::path real = fs::canonical(dir / "libzel_tracing.so.1");
    EXPECT_TRUE(fs::is_symlink(dir / "libzel_tracing.so.1"));
    EXPECT_TRUE(fs::is_symlink(dir / "libzel_tracing.so"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
    EXPECT_EQ(real.filename().string().rfind("libzel_tracing.so.1.", 0), 0u) << real;
    EXPECT_EQ(fs::canonical(dir / "libzel_tracing.so"), real);
}

} // namespace
