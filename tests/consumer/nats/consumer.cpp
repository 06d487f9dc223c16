// The installed replication library: names of the message layout, and a
// publisher that refuses a prefix that is not a subject.
#include <zel/replication.hpp>

#include <cerrno>
#include <cstdio>

int main() {
    if (zel::record_subject("trace", "orders", "SALES", "a.b") != "trace.orders.SALES.a%2Eb") return 1;
    try {
        zel::publisher_options o;
        o.servers = {"nats://127.0.0.1:1"};
        o.prefix = "not a subject";
        zel::publisher p("/nonexistent", "orders", o);
        return 1;
    } catch (const zel::error &e) {
        if (e.code() != EINVAL) return 1;
    }
    std::puts("nats consumer: ok");
    return 0;
}
