// Follows a trace from a change number on, printing each record; stops
// after IDLE polls in a row find nothing new (0: follow for ever).
//   zel_cpp_follower DIR ALIAS [HIGH.WRAP.BASE [IDLE]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <zel/tracing.hpp>

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR ALIAS [HIGH.WRAP.BASE [IDLE]]\n", argv[0]);
        return 2;
    }
    try {
        zel::reader rd(argv[1], argv[2]);
        // Without a change number the reader stands at the end of the
        // newest file and sees only what is appended from now on.
        if (argc > 3) rd.seek_dsn(zel::dsn::parse(argv[3]));
        const int idle_limit = argc > 4 ? std::atoi(argv[4]) : 0;

        for (int idle = 0; idle_limit == 0 || idle < idle_limit; ++idle) {
            for (const zel::record &r : rd.records()) {
                idle = 0;
                std::printf("%s %s.%s rowid=%s cols=%zu\n",
                            r.commit_dsn.to_string().c_str(), r.schema.c_str(),
                            r.object.c_str(), r.rowid.c_str(), r.columns.size());
            }
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    } catch (const zel::error &e) {
        std::fprintf(stderr, "%s (code %d)\n", e.what(), e.code());
        return 1;
    }
    return 0;
}
