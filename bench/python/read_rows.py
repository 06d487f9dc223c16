#!/usr/bin/python3
"""Python read rows: iterating a zel_tracing.Reader (and Reader.batch) over a
trace against the plain Python loop a user would otherwise write: read each
file, walk the frames with struct, unpack each body with msgpack.unpackb.
Every loop touches each record's sequence number.  All loops run in the same
process, interleaved, five times each; the medians are printed as rows
(records/s) and as JSON on the last line.

    bench/python/read_rows.py DIR ALIAS
"""
import json
import os
import statistics
import struct
import sys
import time

import msgpack
import zel_tracing as zt

HEADER = 2048
BRACKET = struct.Struct("<iBBHI")


def files_of(d, alias):
    names = sorted(n for n in os.listdir(d) if n.startswith(alias + "_") and n.endswith(".trc"))
    return [os.path.join(d, n) for n in names]


def plain_loop(d, alias):
    n = 0
    s = 0
    unpack = msgpack.unpackb
    head = BRACKET.unpack_from
    for path in files_of(d, alias):
        with open(path, "rb") as f:
            data = f.read()
        at = HEADER
        end = len(data)
        while at + 24 <= end:
            index, flag, _, length, _ = head(data, at)
            if flag != 0x28 or at + 24 + length > end:
                break
            body = unpack(data[at + 12:at + 12 + length])
            s += body[0][4]
            n += 1
            at += 24 + length
    return n, s


def reader_loop(d, alias):
    r = zt.Reader(d, alias)
    r.seek_begin()
    n = 0
    s = 0
    for rec in r:
        s += rec.sequence
        n += 1
    r.close()
    return n, s


def batch_loop(d, alias):
    r = zt.Reader(d, alias)
    r.seek_begin()
    n = 0
    s = 0
    while True:
        b = r.batch(1024)
        if not b:
            break
        for rec in b:
            s += rec.sequence
        n += len(b)
    r.close()
    return n, s


def main():
    d, alias = sys.argv[1], sys.argv[2]
    loops = {"python_read/plain": plain_loop, "python_read/library": reader_loop,
             "python_read_batch/library": batch_loop}
    times = {k: [] for k in loops}
    counts = {}
    for _ in range(5):
        for name, fn in loops.items():
            t0 = time.perf_counter()
            n, s = fn(d, alias)
            times[name].append(time.perf_counter() - t0)
            counts.setdefault(name, (n, s))
            if counts[name] != (n, s):
                raise SystemExit(name + ": a different result from one pass to the next")
    if len({c for c in counts.values()}) != 1:
        raise SystemExit("the loops read different records: " + repr(counts))
    n = counts["python_read/plain"][0]
    rows = {name: n / statistics.median(t) for name, t in times.items()}
    base = rows["python_read/plain"]
    load = os.getloadavg()[0]
    for name, rate in rows.items():
        print(f"{name:28s} {rate:12.0f} records/s  {rate / base:5.2f}x plain")
    print(f"records {n}, load average {load:.1f} on {os.cpu_count()} cores")
    print(json.dumps({"records": n, "load": load, "rows": rows}))


if __name__ == "__main__":
    main()
