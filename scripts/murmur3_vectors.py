#!/usr/bin/env python3
"""Expected values for tests/qlibc_test.cpp: MurmurHash3 x86 32-bit, seed 0.

A second implementation, written from the algorithm, that shares nothing
with the library.  Run it and paste its output into the test when a vector
is added:  python3 scripts/murmur3_vectors.py
"""

import struct

MASK = 0xFFFFFFFF


def rotl(x, r):
    return ((x << r) | (x >> (32 - r))) & MASK


def murmur3_x86_32(data: bytes, seed: int = 0) -> int:
    c1, c2 = 0xCC9E2D51, 0x1B873593
    h = seed & MASK
    nblocks = len(data) // 4
    for i in range(nblocks):
        (k,) = struct.unpack_from("<I", data, i * 4)
        k = (k * c1) & MASK
        k = rotl(k, 15)
        k = (k * c2) & MASK
        h ^= k
        h = rotl(h, 13)
        h = (h * 5 + 0xE6546B64) & MASK
    tail = data[nblocks * 4:]
    k = 0
    if len(tail) >= 3:
        k ^= tail[2] << 16
    if len(tail) >= 2:
        k ^= tail[1] << 8
    if len(tail) >= 1:
        k ^= tail[0]
        k = (k * c1) & MASK
        k = rotl(k, 15)
        k = (k * c2) & MASK
        h ^= k
    h ^= len(data) & MASK
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & MASK
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & MASK
    h ^= h >> 16
    return h


def put(buf: bytearray, offset: int, value: bytes):
    buf[offset:offset + len(value)] = value


def text(s: str) -> bytes:
    return s.encode("ascii") + b"\0"


def sample_header() -> bytes:
    """A current file's header, placed by the byte offsets of the format
    (meta 0, extract 512, os 1024, db 1536), cksum left 0 for hashing.
    tests/qlibc_test.cpp builds the same header through the structs."""
    h = bytearray(2048)
    put(h, 60, text("/data/trc/ora1_000007.trc"))          # meta.filename
    put(h, 512, text("ora1"))                               # extract.alias
    put(h, 560, text("1.0.0.3"))                            # extract.version
    put(h, 592, text("2026-12-22 18:07:03"))                # begin_timestamp
    put(h, 616, struct.pack("<III", 1, 2, 0x80000003))      # begin_commit_dsn
    put(h, 648, b"\xff" * 24)                               # end_timestamp
    put(h, 672, b"\xff" * 12)                               # end_commit_dsn
    h[1024] = 1                                             # os.type
    put(h, 1040, text("Linux"))                             # os.osname
    put(h, 1056, text("capture01"))                         # os.hostname
    put(h, 1072, text("6.1.0-18-amd64"))                    # os.kernel_release
    put(h, 1104, text("#1 SMP"))                            # os.kernel_version
    put(h, 1152, text("x86_64"))                            # os.architecture
    h[1536] = 144                                           # db.type
    h[1540] = 1                                             # db.version_flag
    put(h, 1544, text("sales"))                             # db.db_name
    put(h, 1560, text("main"))                              # db.instance_name
    put(h, 1584, text("15.4"))                              # db.version
    put(h, 1656, text("source database banner"))            # db.banner
    return bytes(h)


def main():
    # A published value, to show this implementation is the right one.
    assert murmur3_x86_32(b"The quick brown fox jumps over the lazy dog") == 0x2E4FF723
    texts = ["a", "ab", "abc", "abcd", "abcde", "Hello, world!",
             "The quick brown fox jumps over the lazy dog"]
    for t in texts:
        print('{"%s", 0x%08xu},' % (t, murmur3_x86_32(t.encode())))
    print("ff x4: 0x%08xu" % murmur3_x86_32(b"\xff" * 4))
    ramp = bytes((i * 31 + 7) & 0xFF for i in range(2048))
    print("ramp (i*31+7) x2048: 0x%08xu" % murmur3_x86_32(ramp))
    print("sample header: 0x%08xu" % murmur3_x86_32(sample_header()))
    print("zero header: 0x%08xu" % murmur3_x86_32(bytes(2048)))


if __name__ == "__main__":
    main()
