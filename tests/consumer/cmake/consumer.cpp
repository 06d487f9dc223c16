// Writes three records through the C++ API and reads them back.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zel/tracing.hpp>

// Returns 0 when exactly three records come back with the expected contents and the directory
// could be removed.
int main() {
    // mkdtemp fills in the X's in place, so this must be a writable array, and dir points into it.
    char tmpl[] = "/tmp/zel_consumer_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) return 1;
    int got = 0;
    bool same = true;
    try {
        {
            // The inner block destroys the writer before the reader opens the trace.
            zel::writer w(dir, "consumer");
            w.set_extract(zel::dsn{0, 0, 1}, "2026-01-01 00:00:00");
            for (std::uint32_t i = 1; i <= 3; ++i) {
                zel::record r;
                r.schema = "S";
                r.object = "T" + std::to_string(i);
                r.columns.push_back({.colno = 1, .value = "v"});
                r.commit_dsn = zel::dsn{0, 0, i + 1};
                w.append(r);
            }
            w.flush();
        }
        zel::reader rd(dir, "consumer");
        rd.seek_record(1);
        for (const zel::record &r : rd.records()) {
            ++got;
            // got is raised first, so it matches the names T1 to T3 and checks their order too.
            same = same && r.object == "T" + std::to_string(got) &&
                   r.columns.size() == 1 && r.columns[0].value == "v";
        }
    } catch (const zel::error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        // Overwrites a partial count, so an exception cannot end in success, and cleanup below
        // still runs.
        got = -1;
    }
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
    std::printf("cmake consumer: %d records\n", got);
    return got == 3 && same ? 0 : 1;
}
