// zel::publisher: follows a trace with the library's reader and publishes
// every file header and frame as one JetStream message.
//
// Order and exactly-once.  A session (connection, stream check, resume,
// publishing) keeps `expect_`, the stream sequence that the next message
// expects as the stream's last (Nats-Expected-Last-Sequence), and gives
// every message its id (Nats-Msg-Id).  The stream stores a message only
// directly after its predecessor, so whatever fails, the stream holds a
// prefix of the trace; the first refusal ends the session, and the next
// one resumes after the stream's last message of the alias.  A message
// that reached the stream although its acknowledgement was lost comes
// again with the same id and is dropped as a duplicate.
//
// Acknowledgements.  Every message goes out with a reply subject of its own
// under the session's inbox (INBOX.TOKEN), and the publishing thread itself
// reads the stream's answers from a synchronous subscription to that inbox
// (pump_acks()): at most `window` messages are unanswered at a time, and
// no thread of the client is woken to deliver an answer.  A session's
// inbox ends with the session, so an answer to an earlier session's
// message is never read; the stream's last message settles those
// (settle()).
#include <zel/replication.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "access.h"
#include "connection.h"
#include "fileheader.h"
#include "layout.h"

namespace zel {

using namespace zel_nats;

namespace {

// Where publishing goes on: after the stream's last message of the alias.
struct Resume {
    bool fresh = true; // the stream holds nothing of the alias
    Meta last{};
    std::string payload; // the last message's
};

// The bytes of a published frame as the file holds them: opener, body,
// closer.  A frame that the file no longer holds there means the trace
// changed under the stream.
struct Published {
    std::int32_t file = 0;
    std::uint64_t offset = 0;
    std::string frame; // empty: nothing to compare
};

// Into f, reusing its storage.
void set_frame_bytes(std::string &f, const tracing_record_bracket &opener, const char *body,
                     const tracing_record_bracket &closer) {
    f.assign(reinterpret_cast<const char *>(&opener), sizeof opener);
    f.append(body, opener.length);
    f.append(reinterpret_cast<const char *>(&closer), sizeof closer);
}

std::string frame_bytes(const tracing_record_bracket &opener, const char *body, const tracing_record_bracket &closer) {
    std::string f;
    set_frame_bytes(f, opener, body, closer);
    return f;
}

std::string dsn_text(const ACDSN &d) { return dsn::from_c(d).to_string(); }

// The publisher's place among the trace's named consumers: the position of
// the last record the stream acknowledged, registered as "publish.STREAM"
// (a stream name holds no '.', so that is a consumer name unless the stream's
// has other characters), so that retention never removes a file the stream
// may still lack.  Acknowledgements note positions under impl::mu; the
// publishing thread registers the newest at most once a second (each save
// is a durable rename: two syncs) and once more when a session ends, never
// per message.  A registration that lags only keeps more files.  Under
// ExpectLastSeq the stream stores a message only after its predecessor, so
// an acknowledged record means everything before it is stored too.
struct AckedPlace {
    std::string name;       // empty: no registration
    std::uint64_t seq = 0;  // stream sequence of the noted record
    bool have = false;
    tracing_position noted{};
    tracing_position saved{};
    bool saved_any = false;
    bool told = false;      // a failed save was reported
    std::chrono::steady_clock::time_point last{};

    // The acknowledged record's position, as the publisher read it (under
    // the lock).
    void note(const tracing_position &p, std::uint64_t stream_seq) {
        if (name.empty() || stream_seq <= seq) return;
        noted = p;
        seq = stream_seq;
        have = true;
    }
};

// The pause after a round of publishing in which more records may come
// (see session()).  Every round costs the same few wakes (this thread's,
// the client's flusher's twice, its reader's for the answers) whatever it
// carries: at 2000 records/s a round of 20 ms takes about 40 records.
constexpr int kGatherMs = 20;

// The least time between two registrations of the publisher's place while
// it goes on (see AckedPlace).
constexpr int kRegisterMs = 1000;

// At most this many acknowledged messages and answers are kept before they
// are destroyed (see impl::spent_).
constexpr std::size_t kSpentMax = 4096;

// At most this many messages wait to be handed to the client together
// (see impl::staged_).
constexpr std::size_t kStagedMax = 64;
// or this many bytes of theirs (one larger message still waits alone).
constexpr std::size_t kStagedBytesMax = 256 * 1024;

// At most this many tables' subjects are kept (see impl::subjects_).
constexpr std::size_t kSubjectsMax = 1024;

} // namespace

struct publisher::impl {
    std::string dir, alias;
    publisher_options o;
    std::string stream, filter, hsubject;
    std::string alias_token_; // subject_token(alias)

    // mu guards what stats() reads from other threads (st) and the state
    // below that acknowledgements change; everything else belongs to the
    // thread in run().
    std::mutex mu;
    std::string failure; // first failed acknowledgement of the session
    publisher_stats st;
    // Messages sent and not acknowledged yet, in the order sent: the
    // stream stores them in that order (each expects the one before), so
    // once a session ends the stream's last message tells how many of them
    // it holds although their acknowledgements never came (settle()).
    struct Placed {
        std::string id;
        Kind kind;
        // Where the message stands in the trace: the stream holds its
        // messages in this order (file, then offset: a begin header at 0,
        // the records, the end header at the file's end).
        std::int32_t file;
        std::uint64_t offset;
        bool at_or_before(std::int32_t f, std::uint64_t off) const {
            return file < f || (file == f && offset <= off);
        }
    };
    struct Sent : Placed {
        std::uint64_t token = 0; // the last part of its reply subject
        tracing_position pos{};  // a record's
        std::chrono::steady_clock::time_point at{};
        bool answered = false;   // refused: kept for settle(), no longer in flight
    };
    std::deque<Sent> unacked_;
    std::size_t in_flight_ = 0; // entries of unacked_ not answered
    // Messages of an ended session that the stream did not hold when the
    // session was settled: sent again, or stored after all by a late
    // acknowledgement of the old session.  Whichever acknowledgement comes
    // first counts the message, once (count_ack()).
    std::unordered_map<std::string, Placed> uncertain_;
    // Messages handed to the client (it copies them into its buffer) and
    // the answers read, destroyed together when the publishing thread is
    // about to wait (a full window, the pause after a round) or kSpentMax
    // are kept (release_spent()).  The client hands every destroyed message
    // to its collector thread and wakes it when its list was empty, which
    // one destroy per acknowledgement does every time; and the collector's
    // frees take the allocator's locks that this thread's allocations for
    // the next messages need, so they are best done while this thread
    // waits: a round's messages go before the pause that follows it (kept
    // until their answers, they went a round later, while the next round's
    // messages were being made: 6.6 % of a core against 4.9 % at 2000
    // records/s).
    std::vector<MsgPtr> spent_;
    // Messages entered in unacked_ (the last entries there) and not yet
    // handed to the client, as their parts: a round's messages go to the
    // client together (publish_staged()), so that its flusher wakes once
    // and writes them in one piece, and the answers come back in a few
    // reads, instead of one hand-over per record read.  Only the
    // publishing thread touches staged_, stage_hdrs_ and stage_buf_; they
    // are empty whenever that thread waits for answers or sleeps.
    struct Staged {
        std::uint64_t token;  // of its reply subject; 0: none (a request of its own)
        std::size_t subject;  // its NUL-terminated subject in stage_buf_
        std::size_t data, data_len; // its payload in stage_buf_
        std::size_t headers;  // its first entry in stage_hdrs_
        std::size_t count = 0; // and how many
    };
    // A staged message's header: the key (one of the layout's constants)
    // and where its NUL-terminated value starts in stage_buf_.
    struct StagedHeader {
        const char *key;
        std::size_t value;
    };
    std::vector<Staged> staged_;
    std::vector<StagedHeader> stage_hdrs_;
    std::string stage_buf_; // offsets into it stay valid as it grows

    // The session's acknowledgement inbox: subscribed by open_acks(), ended
    // by close_acks() (at the end of every session and before conn goes).
    natsSubscription *acks_ = nullptr;
    std::string inbox_;
    std::uint64_t next_token_ = 0;
    std::string reply_; // storage for the reply subject of the message being sent
    // The subjects of the tables met so far, by schema and object (the
    // two texts joined by a NUL, which neither holds): a capture's records
    // come from a few tables, mostly interleaved.  Emptied when it grows
    // past kSubjectsMax.
    std::unordered_map<std::string, std::string> subjects_;
    std::string subject_key_; // storage for the key being looked up
    const std::string &subject_of(std::string_view schema, std::string_view object) {
        subject_key_.assign(schema);
        subject_key_ += '\0';
        subject_key_.append(object);
        if (auto it = subjects_.find(subject_key_); it != subjects_.end()) return it->second;
        if (subjects_.size() >= kSubjectsMax) subjects_.clear();
        return subjects_.emplace(subject_key_, record_subject(o.prefix, alias, schema, object)).first->second;
    }

    std::unique_ptr<Connection> conn;
    std::uint64_t expect_ = 0; // stream's last sequence before the next message

    // Reading state of the session.
    std::int32_t cur_ = 0;         // file whose begin header is in the stream
    bool end_sent_ = false;        // its end header too
    std::uint64_t last_end_ = 0;   // end of its last frame published
    std::uint64_t skipped_ = 0;    // damaged bytes of the file passed over
    // From the reader's damage reporter, read after each reader call.
    std::string damage_seen_;
    bool damage_stop_ = false;
    Published published_; // the last frame published in this session
    AckedPlace place_;    // under mu

    impl(std::string d, std::string a, publisher_options opts)
        : dir(std::move(d)), alias(std::move(a)), o(std::move(opts)) {
        if (o.servers.empty()) throw error(EINVAL, "publisher: no server given");
        check_access("publisher", o.servers, o.access);
        if (!valid_prefix(o.prefix)) throw error(EINVAL, "publisher: subject prefix \"" + o.prefix + "\" is not a subject");
        if (o.stream.empty()) o.stream = default_stream_name(alias);
        if (!valid_stream_name(o.stream)) throw error(EINVAL, "publisher: \"" + o.stream + "\" is not a stream name");
        if (alias.empty() || alias.size() >= TRC_ALIAS_MAX) throw error(EINVAL, "publisher: bad alias");
        if (o.window < 1) o.window = 1;
        // None given: the JetStream client's own default wait.
        if (o.ack_wait_ms <= 0) o.ack_wait_ms = 5000;
        if (o.replicas < 1 || o.replicas > 5) throw error(EINVAL, "publisher: replicas are 1 to 5");
        if (o.duplicate_window_ms < kMinDuplicateWindowMs)
            throw error(EINVAL, "publisher: the duplicate window is at least " + std::to_string(kMinDuplicateWindowMs) +
                                    " ms (the server refuses less)");
        stream = o.stream;
        alias_token_ = subject_token(alias);
        filter = o.prefix + "." + alias_token_ + ".>";
        hsubject = header_subject(o.prefix, alias);
        const std::string place = "publish." + stream;
        if (tracing_consumer_name_ok(place.c_str())) place_.name = place;
    }
    ~impl() { close_acks(); }
    impl(const impl &) = delete;
    impl &operator=(const impl &) = delete;

    // Registers the last acknowledged record's position when it moved and
    // kRegisterMs have passed since the last save (always with force).
    void register_place(bool force) noexcept {
        try {
            const auto now = std::chrono::steady_clock::now();
            tracing_position p{};
            {
                std::lock_guard<std::mutex> lock(mu);
                if (place_.name.empty() || !place_.have) return;
                if (!force && now - place_.last < std::chrono::milliseconds(kRegisterMs)) return;
                if (place_.saved_any && std::memcmp(&place_.saved, &place_.noted, sizeof p) == 0) return;
                p = place_.noted;
                place_.last = now;
            }
            if (tracing_consumer_save(dir.c_str(), alias.c_str(), place_.name.c_str(), &p, TRC_CONSUMER_SYNC) != 0) {
                const int e = errno;
                std::lock_guard<std::mutex> lock(mu);
                if (place_.told) return;
                place_.told = true;
                tell("registering consumer " + place_.name + " of " + alias + " in " + dir + ": " +
                     std::strerror(e) + "; retention does not see the stream's place");
                return;
            }
            std::lock_guard<std::mutex> lock(mu);
            place_.saved = p;
            place_.saved_any = true;
        } catch (...) {
            // out of memory or a report that threw: the next call tries again
        }
    }

    void tell(const std::string &what) {
        if (o.report) o.report(what);
    }

    // ---- acknowledgements -------------------------------------------------

    void open_acks() {
        close_acks();
        natsInbox *inbox = nullptr;
        natsStatus st_ = natsInbox_Create(&inbox);
        if (st_ != NATS_OK) transient("acknowledgement inbox", st_);
        inbox_ = inbox;
        natsInbox_Destroy(inbox);
        st_ = natsConnection_SubscribeSync(&acks_, conn->nc(), (inbox_ + ".*").c_str());
        if (st_ != NATS_OK) {
            acks_ = nullptr;
            transient("subscribing to the acknowledgement inbox", st_);
        }
        // At most `window` answers are ever pending; no limit to hit.
        natsSubscription_SetPendingLimits(acks_, -1, -1);
    }

    void close_acks() noexcept {
        if (acks_ == nullptr) return;
        natsSubscription_Unsubscribe(acks_);
        natsSubscription_Destroy(acks_);
        acks_ = nullptr;
    }

    void fail(const std::string &what) {
        std::lock_guard<std::mutex> lock(mu);
        if (failure.empty()) failure = what;
    }

    // Reads the answers that are there, waiting up to wait_ms for the first
    // one when none is (0: no wait).  The number read.
    int pump_acks(std::int64_t wait_ms) {
        if (acks_ == nullptr) return 0;
        int n = 0;
        for (;;) {
            // Without a wait only what is there is taken: a NextMsg that
            // times out has the client format an error text each time.
            if (n > 0 || wait_ms == 0) {
                int pending = 0;
                if (natsSubscription_GetPending(acks_, &pending, nullptr) == NATS_OK && pending == 0) return n;
            }
            natsMsg *raw = nullptr;
            const natsStatus s = natsSubscription_NextMsg(&raw, acks_, n == 0 ? wait_ms : 0);
            if (s == NATS_TIMEOUT) return n;
            ++n;
            if (s == NATS_NO_RESPONDERS) {
                fail("a message was not stored: no stream took it (no responders)");
                continue;
            }
            if (s != NATS_OK) {
                fail(failure_text("reading acknowledgements", s));
                return n;
            }
            answer(MsgPtr(raw));
            if (spent_.size() >= kSpentMax) release_spent();
        }
    }

    // One answer of the stream: {"stream":..,"seq":N[,"duplicate":true]}
    // or {"error":{..,"description":".."}}.
    void answer(MsgPtr a) {
        const char *subj = natsMsg_GetSubject(a.get());
        const char *dot = subj != nullptr ? std::strrchr(subj, '.') : nullptr;
        if (dot == nullptr) return;
        const std::uint64_t token = std::strtoull(dot + 1, nullptr, 10);
        std::lock_guard<std::mutex> lock(mu);
        auto it = unacked_.begin();
        while (it != unacked_.end() && it->token != token) ++it;
        if (it == unacked_.end() || it->answered) return; // not this session's, or answered before
        const std::string_view body(natsMsg_GetData(a.get()), static_cast<std::size_t>(natsMsg_GetDataLength(a.get())));
        std::uint64_t seq = 0;
        bool duplicate = false;
        std::string refusal;
        if (!json_value(body, "error").empty()) {
            refusal = json_text(body, "description");
            if (refusal.empty()) refusal = std::string(body);
        } else if (!json_number(body, "seq", &seq)) {
            refusal = "an answer that is no acknowledgement: " + std::string(body.substr(0, 200));
        } else {
            duplicate = json_true(body, "duplicate");
        }
        --in_flight_;
        if (!refusal.empty()) {
            it->answered = true;
            if (failure.empty()) failure = "message " + it->id + " not stored: " + refusal;
            spent_.push_back(std::move(a));
            return;
        }
        spent_.push_back(std::move(a));
        const std::optional<Kind> kind = count_ack(it->id, it->kind, duplicate);
        if (kind == Kind::record) place_.note(it->pos, seq);
        unacked_.erase(it);
    }

    // What follows "key": (blanks passed over) in a flat scan of a JSON
    // text (the server writes `"seq":1` and `"duplicate": true` alike);
    // empty when the key is not there.
    static std::string_view json_value(std::string_view j, std::string_view key) {
        const std::string k = "\"" + std::string(key) + "\"";
        for (std::size_t at = j.find(k); at != std::string_view::npos; at = j.find(k, at + 1)) {
            std::size_t i = at + k.size();
            while (i < j.size() && (j[i] == ' ' || j[i] == '\t')) ++i;
            if (i >= j.size() || j[i] != ':') continue;
            ++i;
            while (i < j.size() && (j[i] == ' ' || j[i] == '\t')) ++i;
            return j.substr(i);
        }
        return {};
    }

    // A string value, escapes kept as written.
    static std::string json_text(std::string_view j, std::string_view key) {
        const std::string_view v = json_value(j, key);
        if (v.empty() || v[0] != '"') return {};
        std::size_t e = 1;
        while (e < v.size() && v[e] != '"') e += v[e] == '\\' ? 2 : 1;
        return std::string(v.substr(1, std::min(e, v.size()) - 1));
    }

    static bool json_number(std::string_view j, std::string_view key, std::uint64_t *out) {
        const std::string_view v = json_value(j, key);
        if (v.empty() || v[0] < '0' || v[0] > '9') return false;
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
            n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
        *out = n;
        return true;
    }

    static bool json_true(std::string_view j, std::string_view key) { return json_value(j, key).substr(0, 4) == "true"; }

    void release_spent() {
        std::vector<MsgPtr> done;
        {
            std::lock_guard<std::mutex> lock(mu);
            done.swap(spent_);
        }
        done.clear();
        std::lock_guard<std::mutex> lock(mu);
        if (spent_.empty()) spent_.swap(done); // keeps its storage
    }

    // An acknowledgement of message `id`: counts it unless it is a
    // duplicate of a message counted before.  Its kind, when it was sent
    // in this session or left uncertain by the last.  Holds mu.
    std::optional<Kind> count_ack(const std::string &id, bool duplicate) {
        return count_ack(id, take_unacked(id), duplicate);
    }

    // The same for a message whose entry has left unacked_ (kind: its kind
    // there, nullopt when it was not there).  Holds mu.
    std::optional<Kind> count_ack(const std::string &id, std::optional<Kind> kind, bool duplicate) {
        bool count = kind && !duplicate;
        if (auto u = uncertain_.empty() ? uncertain_.end() : uncertain_.find(id); u != uncertain_.end()) {
            kind = u->second.kind;
            count = true; // stored once, by this message or its first sending
            uncertain_.erase(u);
        }
        if (count) ++(*kind == Kind::record ? st.records : st.headers);
        return kind;
    }

    // Removes a message from unacked_ by its id; its kind, when it was
    // there.  Holds mu.
    std::optional<Kind> take_unacked(const std::string &id) {
        for (auto it = unacked_.begin(); it != unacked_.end(); ++it) {
            if (it->id != id) continue;
            const Kind k = it->kind;
            unacked_.erase(it);
            return k;
        }
        return std::nullopt;
    }

    // Counts the messages not acknowledged that the stream holds all the
    // same: those at or before its last message of the alias (`last`; none
    // when it has none), of the last session and of earlier ones (a client
    // may still hand the server what it buffered while disconnected after
    // the session that sent it ended).  The others stay uncertain: sent
    // again, they are counted by the first acknowledgement or settle that
    // finds them stored.
    void settle(const std::optional<Meta> &last) {
        std::lock_guard<std::mutex> lock(mu);
        const auto held = [&](const Placed &m) { return last && m.at_or_before(last->file, last->offset); };
        const auto tally = [&](const Placed &m) { ++(m.kind == Kind::record ? st.records : st.headers); };
        for (const Sent &m : unacked_) {
            uncertain_.erase(m.id); // counted here or kept below, once
            if (held(m))
                tally(m);
            else
                uncertain_.emplace(m.id, static_cast<const Placed &>(m));
        }
        unacked_.clear();
        drop_staged(); // their messages were entries of unacked_
        in_flight_ = 0;
        for (auto it = uncertain_.begin(); it != uncertain_.end();) {
            if (!held(it->second)) {
                ++it;
                continue;
            }
            tally(it->second);
            it = uncertain_.erase(it);
        }
    }

    // settle() against the stream as it is now; nothing when it cannot be
    // asked (the counts then stay those acknowledged).
    void settle_now() noexcept {
        try {
            {
                std::lock_guard<std::mutex> lock(mu);
                if (unacked_.empty()) return;
            }
            if (!conn) return;
            natsMsg *m = nullptr;
            jsErrCode e = static_cast<jsErrCode>(0);
            const natsStatus s = js_GetLastMsg(&m, conn->js(), stream.c_str(), filter.c_str(), nullptr, &e);
            MsgPtr last(m);
            if (s != NATS_OK) return;
            const std::optional<Meta> meta = read_meta(last.get());
            settle(meta);
        } catch (...) {
        }
    }

    // Throws the session's first refusal, or a timeout when the oldest
    // message in flight has waited longer than the acknowledgement time.
    void check_acks() {
        std::lock_guard<std::mutex> lock(mu);
        if (failure.empty() && in_flight_ > 0) {
            auto it = unacked_.begin();
            while (it != unacked_.end() && it->answered) ++it;
            if (it != unacked_.end() &&
                std::chrono::steady_clock::now() - it->at > std::chrono::milliseconds(o.ack_wait_ms))
                failure = "message " + it->id + " not stored: no answer within " + std::to_string(o.ack_wait_ms) + " ms";
        }
        if (!failure.empty()) throw Transient(failure);
    }

    // ---- session start -----------------------------------------------------

    void connect() {
        if (conn) return;
        jsOptions jo;
        jsOptions_Init(&jo);
        jo.Wait = o.ack_wait_ms;
        conn = std::make_unique<Connection>(o.servers, o.access, &jo);
    }

    // Creates the stream when it is missing; refuses one that does not take
    // this trace's subjects.
    void ensure_stream() {
        StreamInfoPtr si = conn->stream_info(stream);
        if (!si) {
            jsStreamConfig cfg;
            jsStreamConfig_Init(&cfg);
            const char *subjects[] = {filter.c_str()};
            cfg.Name = stream.c_str();
            cfg.Subjects = subjects;
            cfg.SubjectsLen = 1;
            cfg.Storage = js_FileStorage;
            cfg.Replicas = o.replicas;
            cfg.Duplicates = o.duplicate_window_ms * 1000000;
            // Creating a stream that exists with the same configuration
            // succeeds: a description of this publisher's own makes the
            // second of two publishers started together fail as existing,
            // so that only the one that created the stream says so.
            char host[256] = "";
            ::gethostname(host, sizeof host - 1);
            const std::string description = "trace " + alias + ", created by the publisher " +
                                            std::to_string(::getpid()) + "@" + host + " at " +
                                            std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
            cfg.Description = description.c_str();
            jsStreamInfo *made = nullptr;
            jsErrCode e = static_cast<jsErrCode>(0);
            const natsStatus s = js_AddStream(&made, conn->js(), &cfg, nullptr, &e);
            jsStreamInfo_Destroy(made);
            if (s == NATS_OK) {
                tell("created stream " + stream + " (" + filter + ", " + std::to_string(o.replicas) + " replica" +
                     (o.replicas == 1 ? "" : "s") + ")");
                return;
            }
            if (e == JSStreamSubjectOverlapErr || e == JSStreamInvalidConfig || e == JSStreamReplicasNotSupportedErr)
                throw error(EINVAL, failure_text("creating stream " + stream, s, e));
            if (e != JSStreamNameExistErr) transient("creating stream " + stream, s, e);
            si = conn->stream_info(stream);
            if (!si) throw Transient("stream " + stream + " vanished while being created");
        }
        bool takes = false;
        for (int i = 0; si->Config != nullptr && i < si->Config->SubjectsLen; ++i)
            takes = takes || filter == si->Config->Subjects[i];
        if (!takes)
            throw error(EINVAL, "stream " + stream + " does not take the subjects " + filter +
                                    " (one stream carries one trace)");
    }

    Resume resume_point() {
        Resume r;
        StreamInfoPtr si = conn->stream_info(stream);
        if (!si) throw Transient("stream " + stream + " not found");
        natsMsg *m = nullptr;
        jsErrCode e = static_cast<jsErrCode>(0);
        const natsStatus s = js_GetLastMsg(&m, conn->js(), stream.c_str(), filter.c_str(), nullptr, &e);
        MsgPtr last(m);
        if (s == NATS_NOT_FOUND || e == JSNoMessageFoundErr) {
            settle(std::nullopt);
            expect_ = si->State.LastSeq;
            return r;
        }
        if (s != NATS_OK) transient("last message of " + filter, s, e);
        const std::optional<Meta> meta = read_meta(last.get());
        if (meta) settle(meta);
        if (!meta) throw error(EPROTO, "stream " + stream + ": its last message on " + filter + " is not one of a trace");
        jsMsgMetaData *md = nullptr;
        std::uint64_t seq = 0;
        if (natsMsg_GetMetaData(&md, last.get()) == NATS_OK && md != nullptr) seq = md->Sequence.Stream;
        jsMsgMetaData_Destroy(md);
        if (seq == 0) seq = natsMsg_GetSequence(last.get());
        // The stream's own last sequence: another alias may have published
        // after this one's last message.
        expect_ = std::max(seq, si->State.LastSeq);
        r.fresh = false;
        r.last = *meta;
        r.payload.assign(natsMsg_GetData(last.get()), static_cast<std::size_t>(natsMsg_GetDataLength(last.get())));
        return r;
    }

    // ---- the reader --------------------------------------------------------

    // A reader on the trace; waits while the trace cannot be opened yet.
    std::optional<reader> open_reader(const std::function<bool()> &stop) {
        bool told = false;
        for (;;) {
            try {
                return reader(dir, alias);
            } catch (const error &e) {
                if (!told) tell("waiting for the trace " + alias + " in " + dir + ": " + e.message());
                told = true;
            }
            if (!sleep_unless(stop, 50)) return std::nullopt;
        }
    }

    // A reader standing where publishing goes on, with the reading state
    // set accordingly; nullopt when stopped meanwhile.
    std::optional<reader> position(const Resume &r, const std::function<bool()> &stop) {
        std::optional<reader> rd = open_reader(stop);
        if (!rd) return rd;
        rd->search_file(dsn::unset()); // no file holds it: the oldest file
        if (r.fresh) {
            rd->seek_offset(TRC_FIRST_FRAME_OFFSET);
            cur_ = 0;
            end_sent_ = false;
            last_end_ = TRC_FIRST_FRAME_OFFSET;
            skipped_ = 0;
            return rd;
        }
        const std::int32_t want = r.last.file;
        if (const auto h = read_header(trace_path(dir, alias, want))) {
            rd->search_file(dsn::from_c(h->extract.begin_commit_dsn));
            if (rd->sequence() > want) rd->search_file(dsn::unset());
        }
        if (rd->sequence() > want) {
            // The reader reaches back only to the first file after a gap.
            // After a whole file that is the next one the stream gets; any
            // other place it cannot reach.
            bool missing = r.last.kind == Kind::end;
            for (std::int32_t k = want + 1; missing && k < rd->sequence(); ++k)
                missing = ::access(trace_path(dir, alias, k).c_str(), F_OK) != 0;
            if (!missing)
                throw error(EPROTO, trace_path(dir, alias, want) + ": the stream goes on in this file, which the "
                                                                  "reader cannot reach (it is gone, or a file before it is)");
            const std::string gap = trace_path(dir, alias, want + 1) + ": missing, the trace has a gap here";
            if (o.stop_at_damage) throw error(EPROTO, gap + "; stopped before it");
            tell(gap + "; going on with file " + std::to_string(rd->sequence()));
            rd->seek_offset(TRC_FIRST_FRAME_OFFSET);
            cur_ = want;
            end_sent_ = true;
            last_end_ = r.last.end();
            skipped_ = 0;
            return rd;
        }
        while (rd->sequence() < want) {
            const std::int32_t was = rd->sequence();
            const long before = ftell(rd->native()->fp);
            tracing_record tr{};
            const long pos = rd->native()->get_next_record(rd->native(), &tr);
            std::free(tr.data);
            if (pos <= 0 && rd->sequence() == was && ftell(rd->native()->fp) == before && !sleep_unless(stop, 20))
                return std::nullopt;
        }
        verify_resume(*rd, r);
        cur_ = want;
        end_sent_ = r.last.kind == Kind::end;
        last_end_ = r.last.kind == Kind::begin ? TRC_FIRST_FRAME_OFFSET : r.last.end() + r.last.skipped;
        skipped_ = r.last.skipped;
        rd->seek_offset(static_cast<long>(last_end_));
        return rd;
    }

    // ---- the stream and the file agree ------------------------------------------

    [[noreturn]] void parted(std::int32_t file, const std::string &what, const std::string &why) const {
        throw error(EPROTO, trace_path(dir, alias, file) + ": the stream's last message (" + what + ") is not what the "
                            "file holds: " + why + ". The trace changed under stream " + stream + " (cut, repaired or "
                            "written again); nothing more is published into it. To go on, publish the trace into a "
                            "new stream (--stream NAME) and rebuild it from there into a new directory");
    }

    // The size of file seq, or -1 when it cannot be opened.
    long long file_size(std::int32_t seq) const {
        const int fd = trace_file_open(trace_path(dir, alias, seq).c_str(), O_RDONLY);
        if (fd < 0) return -1;
        struct stat sb {};
        const int rc = ::fstat(fd, &sb);
        ::close(fd);
        return rc == 0 ? static_cast<long long>(sb.st_size) : -1;
    }

    // The frame that the stream's last message names must stand in the
    // file as it was published: same place, index, length and body; the
    // closed header of an end message must be the file's, at its end.
    void verify_resume(reader &rd, const Resume &r) {
        const Meta &m = r.last;
        const long long size = file_size(m.file);
        const std::string what = std::string(kind_name(m.kind)) + " of file " + std::to_string(m.file) + " at offset " +
                                 std::to_string(m.offset) +
                                 (m.kind == Kind::record ? ", index " + std::to_string(m.index) + ", " +
                                                               std::to_string(m.length) + " bytes"
                                                         : std::string());
        if (size < 0) parted(m.file, what, "the file cannot be opened");
        switch (m.kind) {
        case Kind::begin:
            if (size < TRC_HEADER_SIZE) parted(m.file, what, "the file is shorter than its header");
            return;
        case Kind::end: {
            const std::optional<tracing_file_header> h = read_header(trace_path(dir, alias, m.file));
            if (static_cast<std::uint64_t>(size) != m.offset)
                parted(m.file, what, "the file is " + std::to_string(size) + " bytes long now");
            if (!h || r.payload.size() != sizeof *h || std::memcmp(&*h, r.payload.data(), sizeof *h) != 0)
                parted(m.file, what, "its closed header differs");
            return;
        }
        case Kind::record: break;
        }
        const std::uint64_t end = m.offset + TRC_FRAME_OVERHEAD + m.length;
        if (static_cast<std::uint64_t>(size) < end)
            parted(m.file, what, "the file is shorter (" + std::to_string(size) + " bytes)");
        actloader_t *l = rd.native();
        rd.seek_offset(static_cast<long>(m.offset));
        tracing_record tr{};
        tracing_record_buffer b{};
        const long pos = l->get_next_record_with_buffer(l, &tr, &b);
        std::unique_ptr<void, void (*)(void *)> cols(tr.data, std::free), body(b.data, std::free);
        const bool same = pos > 0 && l->ts.seqno == m.file && static_cast<std::uint64_t>(pos) == end && b.data != nullptr &&
                          b.opener.index == m.index && b.opener.length == m.length &&
                          std::memcmp(b.data, r.payload.data(), m.length) == 0;
        if (!same) parted(m.file, what, "the frame there differs");
        published_ = Published{m.file, m.offset, frame_bytes(b.opener, b.data, b.closer)};
    }

    // While following: the last frame published still stands where it was
    // (a file cut back and written on is noticed even when it has grown
    // past the old end again).
    std::string verify_buf_; // verify_following's read of the frame, reused
    void verify_following(actloader_t *l) {
        if (published_.frame.empty() || published_.file != l->ts.seqno || l->fp == nullptr) return;
        const int fd = fileno(l->fp);
        struct stat sb {};
        if (::fstat(fd, &sb) != 0) return;
        const auto what = [&] {
            return "record of file " + std::to_string(published_.file) + " at offset " +
                   std::to_string(published_.offset);
        };
        if (static_cast<std::uint64_t>(sb.st_size) < last_end_)
            parted(published_.file, what(), "the file got shorter (" + std::to_string(sb.st_size) + " bytes)");
        std::string &now = verify_buf_;
        now.resize(published_.frame.size());
        const ssize_t n = ::pread(fd, now.data(), now.size(), static_cast<off_t>(published_.offset));
        if (n != static_cast<ssize_t>(now.size()) || now != published_.frame)
            parted(published_.file, what(), "the frame there differs");
    }

    // ---- publishing --------------------------------------------------------

    // more(Parts &) adds the kind's own headers; pos: a record's place
    // (noted once it is acknowledged); crc: the payload's CRC32C when it
    // is known already.
    template <class More>
    void send(const std::string &subject, const void *data, std::size_t len, Kind kind, std::int32_t file,
              std::uint64_t offset, const More &more, const tracing_position *pos = nullptr,
              std::optional<std::uint32_t> crc = std::nullopt) {
        // Into an empty stream the first message goes as a request of its
        // own (nothing to expect); every other one with its reply subject
        // under the session's inbox.
        const bool first = expect_ == 0;
        if (!first) make_room();
        const std::uint64_t token = first ? 0 : ++next_token_;
        std::string id = message_id(alias_token_, file, offset);
        Parts parts(*this, subject, data, len, token);
        parts.set(kHdrKind, kind_name(kind));
        parts.set(kHdrFile, file);
        parts.set(kHdrOffset, offset);
        // Every payload travels with its CRC32C; the subscriber writes
        // nothing of a message whose payload does not match it.
        parts.set(kHdrCrc32c, crc32c_text(crc ? *crc : tracing_crc32c(0, data, len)));
        if (skipped_ > 0 && kind != Kind::begin) parts.set(kHdrSkipped, skipped_);
        more(parts);
        if (first) {
            assert(staged_.size() == 1);
            MsgPtr m = make_staged(staged_.back()); // its parts go with `parts`
            jsPubOptions po;
            jsPubOptions_Init(&po);
            po.MsgId = id.c_str();
            po.MaxWait = o.ack_wait_ms;
            {
                std::lock_guard<std::mutex> lock(mu);
                Sent sent;
                static_cast<Placed &>(sent) = Placed{id, kind, file, offset};
                sent.answered = true; // not in flight: answered here or settled
                unacked_.push_back(std::move(sent));
            }
            jsPubAck *pa = nullptr;
            jsErrCode e = static_cast<jsErrCode>(0);
            const natsStatus s = js_PublishMsg(&pa, conn->js(), m.get(), &po, &e);
            const std::uint64_t seq = pa != nullptr ? pa->Sequence : 0;
            const bool duplicate = pa != nullptr && pa->Duplicate;
            jsPubAck_Destroy(pa);
            if (s != NATS_OK) transient("publishing " + id, s, e);
            std::lock_guard<std::mutex> lock(mu);
            (void)count_ack(id, duplicate);
            if (kind == Kind::record && pos != nullptr) place_.note(*pos, seq);
            expect_ = seq;
            return;
        }
        parts.set(kHdrMsgId, id);
        parts.set(kHdrExpectedLast, expect_);
        {
            std::lock_guard<std::mutex> lock(mu);
            Sent sent;
            static_cast<Placed &>(sent) = Placed{std::move(id), kind, file, offset};
            sent.token = token;
            if (pos != nullptr) sent.pos = *pos;
            sent.at = std::chrono::steady_clock::now();
            unacked_.push_back(std::move(sent));
            ++in_flight_;
        }
        parts.keep();
        ++expect_;
        if (staged_.size() >= kStagedMax || stage_buf_.size() >= kStagedBytesMax) publish_staged();
        // While a backlog goes out: the answers that are there, now and
        // then, so that counts and the registered place move along.
        if ((token & 63) == 0) pump_acks(0);
    }

    // Before a message is staged: with a full window the answers first,
    // down to three quarters of it, so that a backlog is not sent one
    // answer at a time; a refusal or an answer overdue ends the session.
    void make_room() {
        if (in_flight_ >= static_cast<std::size_t>(o.window)) {
            const std::size_t low = static_cast<std::size_t>(o.window) - static_cast<std::size_t>(o.window) / 4;
            publish_staged();
            release_spent();
            while (in_flight_ >= low && in_flight_ > 0) {
                check_acks();
                pump_acks(50);
            }
        }
        check_acks();
    }

    // A message being staged: its subject, payload and headers are copied
    // into stage_buf_ as it is made (the record's bytes are the reader's,
    // valid only until its next read), its entry pushed on staged_ at once.
    // Unless kept (its entry in unacked_ made), it leaves the staging again
    // with the Parts, as when making it throws.
    class Parts {
      public:
        Parts(impl &p, const std::string &subject, const void *data, std::size_t len, std::uint64_t token)
            : p_(p), staged_(p.staged_.size()), hdrs_(p.stage_hdrs_.size()), bytes_(p.stage_buf_.size()) {
            Staged s;
            s.token = token;
            s.subject = p.stage_put(subject);
            s.data = p.stage_buf_.size();
            s.data_len = len;
            p.stage_buf_.append(static_cast<const char *>(data), len);
            s.headers = hdrs_;
            p.staged_.push_back(s);
        }
        ~Parts() {
            if (kept_) return;
            if (p_.staged_.size() > staged_) p_.staged_.resize(staged_);
            if (p_.stage_hdrs_.size() > hdrs_) p_.stage_hdrs_.resize(hdrs_);
            if (p_.stage_buf_.size() > bytes_) p_.stage_buf_.resize(bytes_);
        }
        Parts(const Parts &) = delete;
        Parts &operator=(const Parts &) = delete;

        void set(const char *key, std::string_view value) { add(key, p_.stage_put(value)); }
        template <class Int, class = std::enable_if_t<std::is_integral_v<Int>>>
        void set(const char *key, Int value) {
            char text[24];
            const auto r = std::to_chars(text, text + sizeof text, value);
            set(key, std::string_view(text, static_cast<std::size_t>(r.ptr - text)));
        }
        void keep() noexcept { kept_ = true; }

      private:
        void add(const char *key, std::size_t value) {
            p_.stage_hdrs_.push_back(StagedHeader{key, value});
            ++p_.staged_.back().count;
        }
        impl &p_;
        const std::size_t staged_, hdrs_, bytes_; // the staging's sizes before it
        bool kept_ = false;
    };

    // value and a NUL into stage_buf_; where it starts.
    std::size_t stage_put(std::string_view value) {
        const std::size_t at = stage_buf_.size();
        stage_buf_.append(value);
        stage_buf_.push_back('\0');
        return at;
    }

    // The client's message for a staged entry.
    MsgPtr make_staged(const Staged &s) {
        const char *b = stage_buf_.data();
        if (s.token != 0) {
            reply_.assign(inbox_);
            reply_ += '.';
            char text[24];
            const auto r = std::to_chars(text, text + sizeof text, s.token);
            reply_.append(text, static_cast<std::size_t>(r.ptr - text));
        }
        natsMsg *raw = nullptr;
        if (natsMsg_Create(&raw, b + s.subject, s.token != 0 ? reply_.c_str() : nullptr, b + s.data,
                           static_cast<int>(s.data_len)) != NATS_OK)
            throw std::bad_alloc();
        MsgPtr m(raw);
        for (std::size_t h = s.headers; h < s.headers + s.count; ++h)
            if (natsMsgHeader_Set(raw, stage_hdrs_[h].key, b + stage_hdrs_[h].value) != NATS_OK) throw std::bad_alloc();
        return m;
    }

    // Forgets the staged entries and their parts, keeping the storage
    // unless one large message grew it far past its usual size.
    void drop_staged() noexcept {
        staged_.clear();
        stage_hdrs_.clear();
        stage_buf_.clear();
        if (stage_buf_.capacity() > 4 * kStagedBytesMax) std::string().swap(stage_buf_);
    }

    // Hands the staged messages to the client, in order, each made right
    // before it goes and its headers deleted right after the client copied
    // it into its buffer: a round's header allocations then cycle through
    // this thread's allocator cache, where made all before the first one
    // went they took the allocator's slow path (about a quarter of this
    // thread's time at 2000 records/s).  The messages themselves go with
    // the answers before this thread's next pause.  When the client refuses
    // one (or it cannot be made), it and those after it never left: their
    // entries leave unacked_ (they are its last ones) and the session ends.
    void publish_staged() {
        for (std::size_t i = 0; i < staged_.size(); ++i) {
            const Staged &s = staged_[i];
            natsStatus st = NATS_NO_MEMORY;
            MsgPtr m;
            try {
                m = make_staged(s);
                st = natsConnection_PublishMsg(conn->nc(), m.get());
            } catch (const std::bad_alloc &) {
            }
            if (st == NATS_OK) {
                for (std::size_t h = s.headers; h < s.headers + s.count; ++h)
                    (void)natsMsgHeader_Delete(m.get(), stage_hdrs_[h].key);
                std::lock_guard<std::mutex> lock(mu);
                spent_.push_back(std::move(m));
                continue;
            }
            const std::size_t unsent = staged_.size() - i;
            std::string what;
            {
                std::lock_guard<std::mutex> lock(mu);
                what = "publishing " + unacked_[unacked_.size() - unsent].id;
            }
            staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(i));
            unstage();
            transient(what, st);
        }
        drop_staged();
    }

    // Forgets the staged messages: they never left, so the session does not
    // wait for their answers, and the next one sends them again.
    void unstage() {
        const std::size_t unsent = staged_.size();
        drop_staged();
        if (unsent == 0) return;
        {
            std::lock_guard<std::mutex> lock(mu);
            assert(unacked_.size() >= unsent && in_flight_ >= unsent);
            unacked_.erase(unacked_.end() - static_cast<std::ptrdiff_t>(unsent), unacked_.end());
            in_flight_ -= unsent;
        }
        expect_ -= unsent;
    }

    void send_header(const tracing_file_header &h, Kind kind, std::int32_t file, std::uint64_t offset) {
        const ACDSN &d = kind == Kind::begin ? h.extract.begin_commit_dsn : h.extract.end_commit_dsn;
        send(hsubject, &h, sizeof h, kind, file, offset,
             [&](Parts &m) { m.set(kHdrDsn, dsn_text(d)); });
    }

    // The header of file seq, closed or as it began; waits while it is not
    // readable (being written or rewritten).
    std::optional<tracing_file_header> header_of(std::int32_t seq, bool closed, const std::function<bool()> &stop) {
        const std::string path = trace_path(dir, alias, seq);
        for (int tries = 0;; ++tries) {
            std::optional<tracing_file_header> h = read_header(path);
            if (h && (!closed || tracing_header_closed(&*h) == 1)) return closed ? h : std::optional(as_current(*h));
            if (tries == 50) tell(path + ": waiting for a whole" + (closed ? " closed" : "") + " header");
            publish_staged();
            if (!sleep_unless(stop, 10)) return std::nullopt;
        }
    }

    // The reader's damage reporter (a C callback: it throws nothing).  It
    // notes what the reader says; the bytes passed over are counted from
    // the positions the reader returns.
    static int on_damage(void *ctx, const tracing_damage_report *r) {
        auto *self = static_cast<impl *>(ctx);
        try {
            self->damage_seen_ = std::string(r->reason != nullptr ? r->reason : "damage") + " (" +
                                 std::to_string(r->length) + " bytes at offset " + std::to_string(r->offset) + ")";
        } catch (...) {
        }
        if (!self->o.stop_at_damage) return 0;
        self->damage_stop_ = true;
        return 1; // the reader stops before the span
    }

    void check_damage_stop() {
        if (!damage_stop_) return;
        throw error(EPROTO, trace_path(dir, alias, cur_) + ": " + damage_seen_ + "; stopped before it");
    }

    void passed_damage(std::int32_t file, std::uint64_t from, std::uint64_t to) {
        {
            std::lock_guard<std::mutex> lock(mu);
            ++st.damage;
        }
        skipped_ += to > from ? to - from : 0;
        std::string what = trace_path(dir, alias, file) + ": damage at offset " + std::to_string(from) +
                           (to > from ? " (" + std::to_string(to - from) + " bytes)" : "") + " not published";
        if (!damage_seen_.empty()) what += ": " + damage_seen_;
        damage_seen_.clear();
        if (o.stop_at_damage) throw error(EPROTO, what);
        tell(what + "; going on after it");
    }

    // At the end of a closed file whose successor is missing while later
    // files are there: a gap in the trace, which the stream shows as one
    // too (the next begin header names the next file present).
    void pass_gap(actloader_t *l) {
        const std::int32_t was = l->ts.seqno;
        if (o.stop_at_damage) {
            // A later file first, then the next one missing: a next file
            // that appears between the two looks is a rotation, no gap.
            if (get_last_tracing_seq(dir.c_str(), alias.c_str()) > was + 1 &&
                ::access(trace_path(dir, alias, was + 1).c_str(), F_OK) != 0)
                throw error(EPROTO, trace_path(dir, alias, was + 1) + ": missing, the trace has a gap here; stopped before it");
            return;
        }
        const int next = actloader_pass_gap(l);
        if (next > 0)
            tell(trace_path(dir, alias, was + 1) + ": missing, the trace has a gap here; going on with file " +
                 std::to_string(next));
    }

    // The trace directory as it was when following began: deleted, renamed
    // or replaced, nothing more can arrive, and the publisher stops.
    void check_directory() {
        struct stat st;
        const bool there = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (there && !dir_id_) dir_id_ = std::make_pair(st.st_dev, st.st_ino);
        if (!there || std::make_pair(st.st_dev, st.st_ino) != *dir_id_)
            throw error(ENOENT, dir + ": the trace directory is gone (deleted or renamed); stopped");
    }
    std::optional<std::pair<dev_t, ino_t>> dir_id_;

    // Closes file cur_ in the stream (its end header), once.
    bool finish_file(const std::function<bool()> &stop) {
        if (cur_ == 0 || end_sent_) return true;
        const std::optional<tracing_file_header> h = header_of(cur_, true, stop);
        if (!h) return false;
        send_header(*h, Kind::end, cur_, last_end_);
        end_sent_ = true;
        return true;
    }

    bool begin_file(std::int32_t seq, const std::function<bool()> &stop) {
        const std::optional<tracing_file_header> h = header_of(seq, false, stop);
        if (!h) return false;
        send_header(*h, Kind::begin, seq, 0);
        cur_ = seq;
        end_sent_ = false;
        last_end_ = TRC_FIRST_FRAME_OFFSET;
        skipped_ = 0;
        return true;
    }

    // Waits for outstanding acknowledgements; false when they do not come
    // within the acknowledgement time.
    bool drain() {
        publish_staged();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.ack_wait_ms);
        while (in_flight_ > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || acks_ == nullptr) return false;
            pump_acks(std::min<std::int64_t>(left.count(), 100));
        }
        return true;
    }

    // Drops what is still unacknowledged, so that a new session starts
    // with an empty window and no late verdicts.
    void abandon() {
        if (!conn) {
            unstage();
            return;
        }
        // What was read before the session ended goes out as it would have
        // one by one (a stop before damage keeps everything before it);
        // messages the client refuses are forgotten by publish_staged().
        try {
            publish_staged();
        } catch (const std::exception &) {
        }
        drain();
        close_acks(); // answers still to come are not read
        {
            std::lock_guard<std::mutex> lock(mu);
            failure.clear();
        }
        register_place(true); // what the stream acknowledged, at the end of every session
        release_spent();
    }

    // One session; returns when stopped or, with once, when caught up.
    void session(const std::function<bool()> &stop) {
        assert(staged_.empty());
        connect();
        open_acks();
        ensure_stream();
        published_ = Published{};
        const Resume r = resume_point();
        std::optional<reader> rd = position(r, stop);
        if (!rd) return;
        actloader_t *l = rd->native();
        if (cur_ == 0 && !begin_file(l->ts.seqno, stop)) return;
        damage_seen_.clear();
        damage_stop_ = false;
        actloader_set_reporter(l, &impl::on_damage, this);
        // Records are read as views into the reader's buffer: no allocation
        // per record (a column array and a body copy each would cost a
        // malloc of a kilobyte or more, which consolidates the allocator's
        // fast bins every time).  The column array is grown by the reader.
        tracing_record_view v{};
        std::unique_ptr<tracing_column_view, void (*)(void *)> view_cols(nullptr, std::free);
        int idle = 0;
        // The stream position after the last record read, while nothing
        // else moved the stream (-1: ask the stream).  The reader keeps its
        // stream where the position it returns says.
        long after_record = -1;
        while (!(stop && stop())) {
            register_place(false);
            const std::int32_t seq_before = l->ts.seqno;
            const long pos_before = after_record >= 0 ? after_record : ftell(l->fp);
            after_record = -1;
            const long pos = actloader_read_view(l, &v);
            if (v.cols != view_cols.get()) {
                (void)view_cols.release(); // realloc'ed by the reader
                view_cols.reset(v.cols);
            }
            check_damage_stop();
            if (l->ts.seqno != cur_) {
                // The reader only leaves a closed file.
                if (!finish_file(stop) || !begin_file(l->ts.seqno, stop)) return;
            }
            if (pos > 0 && v.body != nullptr) {
                const std::uint64_t off = static_cast<std::uint64_t>(pos) - TRC_FRAME_OVERHEAD - v.opener.length;
                // After a pause (the writer stopped, perhaps for a repair)
                // the last frame must still stand before anything follows
                // it; a cut file also looks like damage.
                if (idle > 0 || off != last_end_) verify_following(l);
                if (off != last_end_) {
                    passed_damage(cur_, last_end_, off);
                }
                // The reader verified a checksummed frame's body against its
                // closer before it returned it; the payload's own CRC32C
                // (Zel-Crc32c) is the same value, held to the closer once more
                // so that what is sent is what the writer wrote.
                const bool checksummed = v.opener.unused == 1;
                const std::uint32_t crc = tracing_crc32c(0, v.body, v.opener.length);
                if (checksummed && crc != v.closer.tba) {
                    damage_seen_ = tracing_verdict_text(TRC_FRAME_BAD_CHECKSUM);
                    passed_damage(cur_, off, static_cast<std::uint64_t>(pos));
                    last_end_ = static_cast<std::uint64_t>(pos);
                    continue;
                }
                const std::string_view schema(v.schema.ptr, v.schema.size), object(v.object.ptr, v.object.size);
                const std::string &subject = subject_of(schema, object);
                tracing_position at{};
                at.seqno = cur_;
                at.index = static_cast<std::int32_t>(v.opener.index);
                at.offset = static_cast<std::int64_t>(off);
                at.commit_dsn = v.commit_dsn;
                at.tx_index = v.tx_index;
                send(
                    subject, v.body, v.opener.length, Kind::record, cur_, off,
                    [&](Parts &m) {
                        m.set(kHdrIndex, v.opener.index);
                        m.set(kHdrDsn, dsn_text(v.commit_dsn));
                        m.set(kHdrTxIndex, v.tx_index);
                        m.set(kHdrChecksummed, checksummed ? "1" : "0");
                    },
                    &at, crc);
                last_end_ = static_cast<std::uint64_t>(pos);
                published_.file = cur_;
                published_.offset = off;
                set_frame_bytes(published_.frame, v.opener, v.body, v.closer);
                idle = 0;
                if (l->ts.seqno == seq_before) after_record = pos;
                continue;
            }
            const long pos_after = ftell(l->fp);
            if (l->ts.seqno == seq_before && pos_after != pos_before && pos_after > 0 &&
                static_cast<std::uint64_t>(pos_after) > last_end_) {
                // Passed over a frame it could not use.
                verify_following(l);
                passed_damage(cur_, last_end_, static_cast<std::uint64_t>(pos_after));
                last_end_ = static_cast<std::uint64_t>(pos_after);
                continue;
            }
            // Nothing more to read now: the round's messages go out.
            publish_staged();
            // Right after a round of publishing the next record, or the
            // next look when none comes, verifies the last frame; a file
            // left (closed) is verified before its end goes out.
            if (idle > 0 || !l->is_current) verify_following(l);
            if (!l->is_current && !finish_file(stop)) return;
            if (!l->is_current && actloader_read_status(l) == TRC_READ_END) pass_gap(l);
            pump_acks(0);
            check_acks();
            if (o.once && idle > 2) {
                if (!drain()) throw Transient("acknowledgements did not come in time");
                check_acks();
                return;
            }
            ++idle;
            check_directory();
            // Right after publishing, a plain pause of kGatherMs instead of
            // a wake per appended record: what the writer appends meanwhile
            // goes out together (one hand-over to the client's flusher, one
            // write, the acknowledgements in a few reads), at a cost of at
            // most kGatherMs of latency while records keep coming.  The
            // first record after a quiet spell wakes the wait below at once.
            if (idle == 1) {
                release_spent();
                std::this_thread::sleep_for(std::chrono::milliseconds(kGatherMs));
                continue;
            }
            if (idle == 2) release_spent(); // a pause: nothing is coming now
            // Nothing new: sleep until the trace changes (the reader's
            // inotify watch, or its polling), at most a few milliseconds at
            // first so that acknowledgements and stop are looked at often.
            const int ms = idle < 20 ? 2 : idle < 200 ? 10 : 20;
            if (actloader_wait(l, ms) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        drain();
    }

    void run(const std::function<bool()> &stop) {
        Backoff backoff;
        while (!(stop && stop())) {
            const std::uint64_t before = expect_;
            try {
                session(stop);
                abandon();
                settle_now();
                return;
            } catch (const Transient &t) {
                // A refused request ends it: another session meets the same.
                try {
                    if (conn) conn->check_refusal("publisher");
                } catch (...) {
                    abandon();
                    throw;
                }
                if (expect_ > before + 1) backoff.reset(); // the session got on
                {
                    std::lock_guard<std::mutex> lock(mu);
                    ++st.retries;
                }
                tell(std::string(t.what()) + "; trying again");
                abandon();
                if (!backoff.wait(stop)) return;
            } catch (...) {
                abandon();
                throw;
            }
        }
    }
};

publisher::publisher(std::string dir, std::string alias, publisher_options opts)
    : p_(std::make_unique<impl>(std::move(dir), std::move(alias), std::move(opts))) {}
publisher::~publisher() = default;

void publisher::run(const std::function<bool()> &stop) { p_->run(stop); }

publisher_stats publisher::stats() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->st;
}

} // namespace zel
