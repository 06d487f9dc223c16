"""Checksummed frames from Python: Writer(checksum=...) writes them or not,
and a changed body of a checksummed frame is a damage result with its
report (verdict -14, the CRC32C mismatch) from the reader and the scanner,
never a record."""
import struct

import zel_tracing as zt

ALIAS = "orders"
BAD_CHECKSUM = -14  # TRC_FRAME_BAD_CHECKSUM


def record(n):
    return {"timestamp": "2026-12-22 18:00:00", "schema": "SALES", "object": "ORDERS",
            "columns": [{"colno": 1, "value": b"v%d" % n}], "commit_dsn": (0, 0, 100 + n),
            "tx_id": "TX%d" % n}


def write(d, checksum):
    w = zt.Writer(str(d), ALIAS, checksum=checksum)
    w.set_extract("0.0.1", "2026-12-22 18:00:00")
    for n in range(1, 4):
        w.append(record(n))
    w.close()
    return str(d / ("%s_000001.trc" % ALIAS))


def frames(path):
    return [i for i in zt.scan_file(path) if i.kind == "frame"]


def read_all(d):
    r = zt.Reader(str(d), ALIAS)
    r.seek_begin()
    seen = []
    while True:
        res = r.read()
        if res["kind"] == "record":
            seen.append(res["record"].tx_id)
        elif res["kind"] == "damage":
            seen.append((res["damage"].offset, res["damage"].verdict))
        else:
            return seen


def test_writer_writes_checksums_unless_asked_not_to(tmp_path):
    for checksum in (True, False):
        d = tmp_path / str(checksum)
        d.mkdir()
        path = write(d, checksum)
        data = open(path, "rb").read()
        for f in frames(path):
            opener_unused = data[f.offset + 5]
            closer = f.offset + f.length - 12
            closer_unused, closer_tba = data[closer + 5], struct.unpack_from("<I", data, closer + 8)[0]
            assert opener_unused == closer_unused == (1 if checksum else 0)
            assert (closer_tba != 0) == checksum


def test_a_changed_checksummed_body_is_damage_with_its_report(tmp_path):
    path = write(tmp_path, True)
    second = frames(path)[1]
    with open(path, "r+b") as f:  # one bit of the second body's last byte
        at = second.offset + second.length - 12 - 1
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0x01]))
    assert read_all(tmp_path) == ["TX1", (second.offset, BAD_CHECKSUM), "TX3"]
    damage = [i.damage for i in zt.scan_file(path) if i.kind == "damage"]
    assert len(damage) == 1 and damage[0].offset == second.offset
    assert damage[0].verdict == BAD_CHECKSUM and "CRC32C" in damage[0].reason
