"""The Python Writer on a par with the C++ one: its options (flush_each,
sync_each, checksum, threadsafe), sync(), last_record() and close_file(),
over real trace files read back by a Reader and by zeltrace."""
import json
import os
import subprocess

import pytest

import zel_tracing as zt

ALIAS = "orders"
ZELTRACE = os.environ.get("ZELTRACE")


def change(n):
    return {"command": 1, "type": 7, "schema": "SALES", "object": "ORDERS",
            "timestamp": "2026-12-22 18:00:%02d" % (n % 60),
            "columns": [{"colno": 1, "value": b"id %d" % n}],
            "commit_dsn": (0, 0, 100 + n), "tx_id": "TX%d" % n}


def read_all(d):
    r = zt.Reader(str(d), ALIAS)
    r.seek_begin()
    return [rec.commit_dsn.base for rec in r]


@pytest.mark.parametrize("options", [
    {},
    {"flush_each": True},
    {"sync_each": True},
    {"threadsafe": True},
    {"thread_safe": True},
    {"sync_each": True, "flush_each": True, "threadsafe": True, "size": "4K"},
])
def test_every_option_writes_a_trace_the_reader_reads(tmp_path, options):
    with zt.Writer(str(tmp_path), ALIAS, **options) as w:
        for n in range(1, 61):
            w.append(change(n))
            if n % 20 == 0:
                assert w.sync() is True
        assert w.last_record().commit_dsn == (0, 0, 160)
    assert read_all(tmp_path) == [100 + n for n in range(1, 61)]


@pytest.mark.parametrize("checksum", [True, False])
def test_checksum_option(tmp_path, checksum):
    with zt.Writer(str(tmp_path), ALIAS, checksum=checksum, sync_each=True) as w:
        for n in range(1, 4):
            w.append(change(n))
    assert read_all(tmp_path) == [101, 102, 103]
    frames = [it for it in zt.scan_file(os.path.join(str(tmp_path), ALIAS + "_000001.trc"))
              if it.kind == "frame"]
    assert len(frames) == 3
    if ZELTRACE:
        out = subprocess.run([ZELTRACE, "check", str(tmp_path), ALIAS, "--json"],
                             capture_output=True, text=True, check=True).stdout
        f = json.loads(out)["files"][0]
        assert (f["checksummed"], f["without_checksum"]) == ((3, 0) if checksum else (0, 3))


def test_options_are_keywords_only(tmp_path):
    with pytest.raises(TypeError):
        zt.Writer(str(tmp_path), ALIAS, "", 0, 0, False, False, True, True)


def test_last_record_resumes_a_producer(tmp_path):
    w = zt.Writer(str(tmp_path), ALIAS, size="4K")
    assert w.last_record() is None
    for n in range(1, 101):
        w.append(change(n))
    assert w.sequence > 1
    w.close()
    # A restarted producer learns where it stopped, across the rotations.
    w = zt.Writer(str(tmp_path), ALIAS, size="4K")
    w.load_header()
    last = w.last_record()
    assert isinstance(last, zt.Record)
    assert last.commit_dsn == (0, 0, 200) and last.tx_id == "TX100"
    w.append(change(101))
    assert w.last_record().tx_id == "TX101"
    w.close()
    with pytest.raises(zt.Error):
        w.last_record()
    assert read_all(tmp_path) == [100 + n for n in range(1, 102)]


def test_close_file_finalises_the_trace(tmp_path):
    w = zt.Writer(str(tmp_path), ALIAS)
    for n in range(1, 4):
        w.append(change(n))
    assert w.close_file("0.0.103", "2026-12-22 18:01:00") is True
    # No file is open any more: nothing to sync.
    assert w.sync() is False
    w.close()
    assert read_all(tmp_path) == [101, 102, 103]
    if ZELTRACE:
        out = subprocess.run([ZELTRACE, "check", str(tmp_path), ALIAS, "--json"],
                             capture_output=True, text=True, check=True).stdout
        files = json.loads(out)["files"]
        assert [(f["state"], f["verdict"]) for f in files] == [("closed", "ok")]
