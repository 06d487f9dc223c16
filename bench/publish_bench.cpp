// Replication workloads (libzel_tracing_nats), against a one-node
// nats-server that the run starts on a free loopback port:
//   publish_typical/library  a finished trace of typical records published
//                            by zel::publisher, every message acknowledged
//   publish_typical/nats     the same messages (subjects, headers, bodies,
//                            expected sequences) from memory, published by
//                            the bare client with the same window: the floor
//   publish_typical_tls/library, publish_typical_tls/nats
//                            the same two over TLS, to a second server of
//                            the run that takes only TLS (certificates made
//                            with openssl at the start)
//   replicate_latency/library  append_record returning on the capture side
//                            -> the frame whole in the trace a subscriber
//                            rebuilds (publisher and subscriber running)
#include <nats/nats.h>
#include <zel/replication.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"
#include "workloads.h"

namespace zelbench {

namespace {

constexpr int kWindow = 512;

double percentile(std::vector<uint64_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, size_t(q * double(v.size())))]) / 1000.0;
}

// Runs a program to its end, its output to /dev/null; true for status 0.
bool run_quietly(const std::vector<std::string> &args) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A CA and a server certificate for 127.0.0.1 signed by it, in dir.
bool make_certs(const std::string &dir) {
    const std::string ssl = "/usr/bin/openssl";
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {ssl, "req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=bench ca"});
    std::vector<std::string> req = {ssl, "req", "-new"};
    req.insert(req.end(), ec.begin(), ec.end());
    req.insert(req.end(), {"-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=bench"});
    {
        std::FILE *f = std::fopen((dir + "/server.ext").c_str(), "w");
        if (f == nullptr) return false;
        std::fputs("subjectAltName=IP:127.0.0.1\n", f);
        std::fclose(f);
    }
    return run_quietly(ca) && run_quietly(req) &&
           run_quietly({ssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
                        dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
                        dir + "/server.ext"});
}

// The run's nats-servers, one plain and one that takes TLS only: started
// on first use, stopped at exit.
class Server {
public:
    static Server &get(bool tls = false) {
        static Server plain(false), secure(true);
        return tls ? secure : plain;
    }
    const std::string &url() const { return url_; }
    bool ok() const { return pid_ > 0; }
    bool tls() const { return !ca_.empty(); }
    const std::string &ca() const { return ca_; }
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    // A client connection with the server's CA; nullptr when it fails.
    natsConnection *connect() const {
        natsOptions *o = nullptr;
        natsConnection *nc = nullptr;
        natsOptions_Create(&o);
        natsOptions_SetURL(o, url_.c_str());
        if (tls()) {
            natsOptions_SetSecure(o, true);
            natsOptions_LoadCATrustedCertificates(o, ca_.c_str());
        }
        if (natsConnection_Connect(&nc, o) != NATS_OK) nc = nullptr;
        natsOptions_Destroy(o);
        return nc;
    }

private:
    explicit Server(bool tls) : dir_(tls ? "nats-tls" : "nats") {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
        close(s);
        const std::string port = std::to_string(ntohs(a.sin_port));
        url_ = std::string(tls ? "tls" : "nats") + "://127.0.0.1:" + port;
        const std::string store = dir_.path() + "/store";
        std::vector<std::string> args = {NATS_SERVER_PATH, "-js", "-sd", store, "-a", "127.0.0.1", "-p", port};
        if (tls) {
            if (!make_certs(dir_.path())) return;
            ca_ = dir_.path() + "/ca.pem";
            args.insert(args.end(), {"--tls", "--tlscert", dir_.path() + "/server.pem", "--tlskey",
                                     dir_.path() + "/server.key"});
        }
        pid_ = fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            std::vector<char *> argv;
            for (const std::string &x : args) argv.push_back(const_cast<char *>(x.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (natsConnection *nc = connect()) {
                natsConnection_Destroy(nc);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    ScratchDir dir_;
    std::string url_, ca_;
    pid_t pid_ = -1;
};

int64_t records_for_run() { return std::max<int64_t>(5000, int64_t(50000 * scale())); }

// A finished trace of typical records in files of 4 MiB, written once.
struct Trace {
    ScratchDir dir{"publish"};
    int64_t n = records_for_run();
    Trace() {
        std::string why;
        actracer_t *w = open_writer(dir.path(), 4 * kMiB, 0, &why);
        RecordMaker mk(kTypical);
        for (int64_t i = 0; i < n; ++i) w->append_record(w, mk.make(uint64_t(i)));
        ACDSN end{0, 0, uint32_t(n)};
        char stamp[TRC_TIMESTAMP_LEN] = "2026-12-22 18:00:01.000";
        w->force_close(w, &end, stamp);
        w->tfree(w);
    }
};

Trace &trace() {
    static Trace t;
    return t;
}

int round_no = 0;

void publish_library(benchmark::State &st, bool tls) {
    Server &srv = Server::get(tls);
    if (!srv.ok()) return st.SkipWithError("nats-server did not start");
    Trace &t = trace();
    for (auto _ : st) {
        zel::publisher_options o;
        o.servers = {srv.url()};
        o.access.tls_ca = srv.ca();
        o.prefix = "lib" + std::to_string(++round_no);
        o.stream = "BENCH_" + o.prefix;
        o.window = kWindow;
        o.once = true;
        zel::publisher pub(t.dir.path(), kAlias, o);
        pub.run(nullptr);
        if (pub.stats().records != uint64_t(t.n)) return st.SkipWithError("not every record was acknowledged");
    }
    st.SetItemsProcessed(st.iterations() * t.n);
}

// The messages of the trace as the publisher sends them, from memory.
struct Prepared {
    std::string subject, body, file, offset, index, dsn, id, crc32c, checksummed;
};

// Zel-Crc32c's text: the payload's CRC32C in 8 lower-case hex digits.
std::string crc32c_header(const std::string &payload) {
    char text[9];
    snprintf(text, sizeof text, "%08x", unsigned(tracing_crc32c(0, payload.data(), payload.size())));
    return text;
}

void publish_nats(benchmark::State &st, bool tls) {
    Server &srv = Server::get(tls);
    if (!srv.ok()) return st.SkipWithError("nats-server did not start");
    Trace &t = trace();
    std::vector<Prepared> msgs;
    {
        zel::reader rd(t.dir.path(), kAlias);
        rd.search_file(zel::dsn::unset());
        rd.seek_offset(TRC_FIRST_FRAME_OFFSET);
        while (std::optional<zel::frame> f = rd.next_frame()) {
            const uint64_t off = uint64_t(f->end) - TRC_FRAME_OVERHEAD - f->body.size();
            msgs.push_back({zel::record_subject("x", kAlias, f->rec.schema, f->rec.object), f->body,
                            std::to_string(rd.sequence()), std::to_string(off), std::to_string(f->opener.index),
                            f->rec.commit_dsn.to_string(),
                            zel::subject_token(kAlias) + "." + std::to_string(rd.sequence()) + "." +
                                std::to_string(off),
                            crc32c_header(f->body), f->opener.unused == 1 ? "1" : "0"});
        }
    }
    for (auto _ : st) {
        const std::string stream = "BENCH_raw" + std::to_string(++round_no);
        const std::string subjects = "x." + zel::subject_token(kAlias) + ".>";
        const std::string prefix = "x";
        natsConnection *nc = srv.connect();
        if (nc == nullptr) return st.SkipWithError("cannot connect");
        jsCtx *js = nullptr;
        jsOptions jo;
        jsOptions_Init(&jo);
        jo.PublishAsync.MaxPending = kWindow;
        natsConnection_JetStream(&js, nc, &jo);
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        const char *subj[] = {subjects.c_str()};
        cfg.Name = stream.c_str();
        cfg.Subjects = subj;
        cfg.SubjectsLen = 1;
        cfg.Storage = js_FileStorage;
        // Both publishers find an empty stream: the raw one deletes the
        // stream a library round made under the same subjects first.
        js_DeleteStream(js, stream.c_str(), nullptr, nullptr);
        js_AddStream(nullptr, js, &cfg, nullptr, nullptr);
        uint64_t expect = 0;
        for (const Prepared &p : msgs) {
            natsMsg *m = nullptr;
            natsMsg_Create(&m, p.subject.c_str(), nullptr, p.body.data(), int(p.body.size()));
            natsMsgHeader_Set(m, "Zel-Kind", "record");
            natsMsgHeader_Set(m, "Zel-File", p.file.c_str());
            natsMsgHeader_Set(m, "Zel-Offset", p.offset.c_str());
            natsMsgHeader_Set(m, "Zel-Index", p.index.c_str());
            natsMsgHeader_Set(m, "Zel-Dsn", p.dsn.c_str());
            natsMsgHeader_Set(m, "Zel-Tx-Index", "0");
            natsMsgHeader_Set(m, "Zel-Crc32c", p.crc32c.c_str());
            natsMsgHeader_Set(m, "Zel-Checksummed", p.checksummed.c_str());
            jsPubOptions po;
            jsPubOptions_Init(&po);
            po.MsgId = p.id.c_str();
            po.ExpectLastSeq = expect++;
            while (js_PublishMsgAsync(js, &m, &po) == NATS_TIMEOUT) {
            }
            natsMsg_Destroy(m);
        }
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = 30000;
        const natsStatus s = js_PublishAsyncComplete(js, &po);
        js_DeleteStream(js, stream.c_str(), nullptr, nullptr);
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        if (s != NATS_OK) return st.SkipWithError("acknowledgements missing");
    }
    st.SetItemsProcessed(st.iterations() * int64_t(msgs.size()));
}

void replicate_latency(benchmark::State &st) {
    Server &srv = Server::get();
    if (!srv.ok()) return st.SkipWithError("nats-server did not start");
    const int n = std::max(300, int(3000 * scale()));
    std::vector<uint64_t> lat;
    for (auto _ : st) {
        ScratchDir src("lat-src"), dst("lat-dst");
        std::string why;
        actracer_t *w = open_writer(src.path(), 1 * kMiB, TRC_OPT_FLUSH, &why);
        if (w == nullptr) return st.SkipWithError(why.c_str());
        RecordMaker mk(kTypical);
        w->append_record(w, mk.make(0)); // the trace exists before both start
        std::atomic<bool> stop{false};
        const std::string prefix = "lat" + std::to_string(++round_no);
        zel::publisher_options po;
        po.servers = {srv.url()};
        po.prefix = prefix;
        po.stream = "BENCH_" + prefix;
        zel::publisher pub(src.path(), kAlias, po);
        zel::subscriber_options so;
        so.servers = po.servers;
        so.prefix = prefix;
        so.stream = po.stream;
        zel::subscriber sub(dst.path(), kAlias, so);
        std::thread tp([&] { pub.run([&] { return stop.load(); }); });
        // The subscriber needs the stream, which the publisher creates.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::thread ts([&] { sub.run([&] { return stop.load(); }); });
        char path[TRC_PATH_MAX];
        for (int i = 1; i <= n; ++i) {
            w->append_record(w, mk.make(uint64_t(i)));
            const uint64_t t0 = mono_ns();
            std::snprintf(path, sizeof path, "%s/%s_%06d.trc", dst.c_str(), kAlias, w->ts.seqno);
            struct stat sb {};
            const uint64_t give_up = t0 + 10'000'000'000ull;
            while ((::stat(path, &sb) != 0 || uint64_t(sb.st_size) < w->ts.tba) && mono_ns() < give_up) {
            }
            const uint64_t t1 = mono_ns();
            if (t1 >= give_up) {
                stop = true;
                tp.join();
                ts.join();
                w->tfree(w);
                return st.SkipWithError("a record did not arrive in the rebuilt trace");
            }
            lat.push_back(t1 - t0);
        }
        stop = true;
        tp.join();
        ts.join();
        w->tfree(w);
    }
    st.SetItemsProcessed(int64_t(lat.size()));
    st.counters["p50_us"] = percentile(lat, 0.50);
    st.counters["p99_us"] = percentile(lat, 0.99);
    st.counters["max_us"] = percentile(lat, 1.0);
}

#ifdef ZEL_ZELTRACE
// Processor time (user and system) of a process so far, in seconds.
double proc_cpu_s(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr) return -1;
    char buf[1024] = "";
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char *p = std::strrchr(buf, ')');
    unsigned long ut = 0, stt = 0;
    // After the name: state and 11 fields, then utime and stime.
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &stt) != 2)
        return -1;
    return double(ut + stt) / double(sysconf(_SC_CLK_TCK));
}

pid_t spawn_program(const std::vector<std::string> &all) {
    const pid_t pid = fork();
    if (pid == 0) {
        // ZEL_BENCH_TOOL_LOG: a file for the tools' output instead.
        const char *log = std::getenv("ZEL_BENCH_TOOL_LOG");
        const int null = ::open(log != nullptr ? log : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char *> argv;
        for (const std::string &a : all) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

pid_t spawn_tool(const std::vector<std::string> &args) {
    std::vector<std::string> all = {ZEL_ZELTRACE};
    all.insert(all.end(), args.begin(), args.end());
    return spawn_program(all);
}

// Process m's processor time (from /proc, in clock ticks) over the next
// kCpuWindowS seconds as a share of the wall time, in percent; nullopt when
// m ended meanwhile.  A share of 5 % is 30 ticks in the window: one tick
// more or less moves it by a sixth of a point.
constexpr int kCpuWindowS = 6;

std::optional<double> cpu_share(pid_t m) {
    const double c0 = proc_cpu_s(m);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kCpuWindowS));
    const double c1 = proc_cpu_s(m);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (c0 < 0 || c1 < 0) return std::nullopt;
    return 100.0 * (c1 - c0) / wall;
}

// The row's counters: the share and the load average beside it; false (the
// row skipped) without a share.
bool note_cpu_share(benchmark::State &st, std::optional<double> pct) {
    if (!pct) {
        st.SkipWithError("the measured process ended early");
        return false;
    }
    double load[1] = {0};
    getloadavg(load, 1);
    st.counters["cpu_pct"] = *pct;
    st.counters["load"] = load[0];
    return true;
}

// follow_publish_2000 / follow_subscribe_2000: `zeltrace demo` appends 2000
// records a second for 12 s; `zeltrace publish` follows the trace into a
// new stream and `zeltrace subscribe` rebuilds it; from the fourth second
// on, 6 s of the measured process's processor time (from /proc) as a share
// of the wall time.  The load average is printed beside it: the figure is
// processor time, but context switches cost more on a loaded machine.
// follow_publish_2000/nats and follow_subscribe_2000/nats measure
// zel_bench_nats_floor the same way (for the subscriber's, in place of
// `zeltrace subscribe`): the client's own share of the work.
enum class Follower { publisher, subscriber, subscriber_floor };

#ifdef ZEL_BENCH_NATS_FLOOR
constexpr const char *kNatsFloor = ZEL_BENCH_NATS_FLOOR;
#else
constexpr const char *kNatsFloor = "zel_bench_nats_floor (not built)"; // its rows are not registered
#endif

void follow_2000(benchmark::State &st, Follower measured) {
    Server &srv = Server::get(false);
    if (!srv.ok()) {
        st.SkipWithError("nats-server did not start");
        return;
    }
    static int run = 0;
    const std::string alias = "demo";
    for (auto _ : st) {
        ScratchDir d("follow2000");
        const std::string src = d.path() + "/src", out = d.path() + "/out";
        // A stream and subject prefix of its own: one stream carries one trace.
        const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(run++);
        const std::string stream = "FOLLOW2000_" + tag, prefix = "follow" + tag;
        const pid_t w = spawn_tool({"demo", "--records", "24000", "--rate", "2000", src});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const pid_t p = spawn_tool({"publish", "--server", srv.url(), "--stream", stream, "--subject", prefix, "--quiet", src, alias});
        std::this_thread::sleep_for(std::chrono::milliseconds(2000)); // the stream made
        const pid_t s =
            measured == Follower::subscriber_floor
                ? spawn_program({kNatsFloor, "subscribe", srv.url(), stream, prefix + "." + zel::subject_token(alias) + ".>"})
                : spawn_tool({"subscribe", "--server", srv.url(), "--stream", stream, "--subject", prefix, "--quiet", out, alias});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::optional<double> pct = cpu_share(measured == Follower::publisher ? p : s);
        for (const pid_t k : {p, s, w}) {
            kill(k, SIGTERM);
            waitpid(k, nullptr, 0);
        }
        if (!note_cpu_share(st, pct)) return;
    }
}

#ifdef ZEL_BENCH_NATS_FLOOR
void follow_2000_floor(benchmark::State &st) {
    Server &srv = Server::get(false);
    if (!srv.ok()) {
        st.SkipWithError("nats-server did not start");
        return;
    }
    static int run = 0;
    for (auto _ : st) {
        const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(run++);
        const pid_t f = spawn_program({kNatsFloor, "publish", srv.url(), "FLOOR2000_" + tag, "floor" + tag});
        std::this_thread::sleep_for(std::chrono::milliseconds(3800)); // as long as the publisher runs first
        const std::optional<double> pct = cpu_share(f);
        kill(f, SIGTERM);
        waitpid(f, nullptr, 0);
        if (!note_cpu_share(st, pct)) return;
    }
}
#endif
#endif

} // namespace

void register_publish() {
#ifdef ZEL_ZELTRACE
    benchmark::RegisterBenchmark("follow_publish_2000/cpu", follow_2000, Follower::publisher)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
#ifdef ZEL_BENCH_NATS_FLOOR
    benchmark::RegisterBenchmark("follow_publish_2000/nats", follow_2000_floor)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
#endif
    benchmark::RegisterBenchmark("follow_subscribe_2000/cpu", follow_2000, Follower::subscriber)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
#ifdef ZEL_BENCH_NATS_FLOOR
    benchmark::RegisterBenchmark("follow_subscribe_2000/nats", follow_2000, Follower::subscriber_floor)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
#endif
#endif
    // Plain and TLS rows interleave in one run, so that their ratio compares
    // the same moments of the machine.
    for (const bool tls : {false, true}) {
        const std::string w = tls ? "publish_typical_tls" : "publish_typical";
        repeat(benchmark::RegisterBenchmark((w + "/library").c_str(), publish_library, tls))
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        repeat(benchmark::RegisterBenchmark((w + "/nats").c_str(), publish_nats, tls))
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("replicate_latency/library", replicate_latency)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

} // namespace zelbench
