"""The Python module over real trace files: round trips with bytes values,
dicts and Record objects, errors with the library's codes, positioning,
transactions, waiting, and the SQLite example resuming after a stop."""
import os
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import zel_tracing as zt

ALIAS = "orders"


def change(n, tx_index=0, first=None):
    first = n if first is None else first
    return {
        "command": 1 + n % 3,
        "type": 7,
        "timestamp": "2026-12-22 18:00:%02d" % (n % 60),
        "tx_index": tx_index,
        "schema": "SALES",
        "object": "ORDERS",
        "columns": [{"colno": 1, "type": 2, "value": b"id %d" % n},
                    {"colno": 2, "value": "caf\u00e9 %d" % n}],
        "rowid": "ROW%d" % (n % 4),
        "commit_dsn": (0, 0, 100 + first),
        "tx_id": "TX%d" % first,
    }


def write_transactions(w, sizes, start=1):
    n = start
    for size in sizes:
        first = n
        for i in range(size):
            w.append(change(n, i, first))
            n += 1
    w.flush()
    return n


@pytest.fixture
def trace(tmp_path):
    w = zt.Writer(str(tmp_path), ALIAS, size="4K", flush_each=True)
    w.set_extract("0.0.1", "2026-12-22 18:00:00")
    yield tmp_path, w
    w.close()


def test_round_trip_from_dicts_and_records(trace):
    d, w = trace
    w.append(change(1))
    rec = zt.Record(schema="S", object="T", commit_dsn=zt.Dsn(0, 1, 2),
                    columns=[zt.Column(colno=3, value=b"\xff\x01raw")], rowid=b"R\xc3\xa9")
    w.append(rec)
    w.flush()
    r = zt.Reader(str(d), ALIAS)
    assert r.seek_begin() == zt.FIRST_FRAME_OFFSET
    got = list(r)
    assert len(got) == 2
    assert got[0].to_dict()["columns"][1]["value"] == "caf\u00e9 1".encode()
    assert got[0].commit_dsn == (0, 0, 101) and got[0].commit_dsn == "0.0.101"
    assert got[1] == rec
    assert got[1].columns[0].value == b"\xff\x01raw"
    assert isinstance(got[1].columns[0].value, bytes)
    assert got[1].rowid == "R\u00e9"
    assert r.next() is None


def test_errors_carry_the_library_code(tmp_path):
    with pytest.raises(zt.Error) as e:
        zt.Reader(str(tmp_path), ALIAS)
    assert e.value.code == 1005
    w = zt.Writer(str(tmp_path), ALIAS)
    with pytest.raises(zt.Error) as e:
        w.append({"schema": "x" * 30})
    assert e.value.code == 22  # EINVAL: refused, not cut
    with pytest.raises(KeyError):
        w.append({"no_such_field": 1})
    w.close()
    with pytest.raises(zt.Error):
        w.flush()


def test_seek_begin_file_and_dsn_across_rotations(trace):
    d, w = trace
    write_transactions(w, [1] * 200)
    assert w.sequence > 2
    r = zt.Reader(str(d), ALIAS)
    assert r.next() is None
    r.seek_begin()
    assert r.sequence == 1
    assert r.next().tx_id == "TX1"
    assert r.seek_sequence(2) is True and r.sequence == 2
    r.seek_dsn("0.0.150")
    assert r.next().commit_dsn == (0, 0, 151)
    where = r.sequence
    assert r.seek_sequence(9999) is False and r.sequence == where


def test_transactions_group_by_tx_index(trace):
    d, w = trace
    n = write_transactions(w, [3, 1, 2])
    r = zt.Reader(str(d), ALIAS)
    r.seek_begin()
    assert [len(tx) for tx in r.transactions()] == [3, 1]
    write_transactions(w, [2], n)
    assert [len(tx) for tx in r.transactions()] == [2]
    assert [len(tx) for tx in r.transactions(until_caught_up=True)] == [2]


def test_wait_times_out_and_wakes_for_an_append(trace):
    d, w = trace
    write_transactions(w, [1])
    r = zt.Reader(str(d), ALIAS)
    r.wait(0)
    assert r.next() is None
    t0 = time.monotonic()
    assert r.wait(0.05) is False
    assert time.monotonic() - t0 >= 0.04
    assert r.fileno() >= 0

    def later():
        time.sleep(0.05)
        write_transactions(w, [1], 2)

    t = threading.Thread(target=later)
    t.start()
    t0 = time.monotonic()
    assert r.wait(10) is True  # the GIL is released meanwhile
    t.join()
    assert time.monotonic() - t0 < 5
    assert r.next().tx_id == "TX2"


def run_example(*args):
    example = os.path.join(os.environ.get("ZEL_EXAMPLES", "examples/python"), "apply_sqlite.py")
    return subprocess.run([sys.executable, example, *args], capture_output=True, text=True, timeout=60)


def test_sqlite_example_resumes_without_duplicates_or_gaps(trace, tmp_path):
    d, w = trace
    db = str(tmp_path / "applied.db")
    n = write_transactions(w, [2, 1, 3])
    assert run_example(str(d), ALIAS, db, "--once").returncode == 0
    n = write_transactions(w, [1, 2], n)
    p = run_example(str(d), ALIAS, db, "--once")
    assert p.returncode == 0, p.stderr
    con = sqlite3.connect(db)
    assert con.execute("SELECT dsn FROM position").fetchone()[0] == "0.0.%d" % (100 + n - 2)
    # The registered position stands after the last transaction applied.
    registered = zt.load_consumer(str(d), ALIAS, "apply_sqlite").position
    assert registered.commit_dsn == zt.Dsn(0, 0, 100 + n - 2) and registered.tx_index == 1
    # Rows end as the last change of each rowid left them (command 3 deletes).
    last = {}
    for i in range(1, n):
        c = change(i)
        last[c["rowid"]] = c
    want = sorted(k for k, c in last.items() if c["command"] != 3)
    assert sorted(r[0] for r in con.execute("SELECT rowid FROM rows")) == want


def test_scanner_and_reader_report_damage_and_go_on(trace):
    d, w = trace
    write_transactions(w, [1] * 5)
    path = str(d / ("%s_000001.trc" % ALIAS))
    items = list(zt.scan_file(path))
    assert [i.kind for i in items] == ["file"] + ["frame"] * 5
    assert items[0].header_whole and items[3].record.tx_id == "TX3"
    third = items[3].offset
    with open(path, "r+b") as f:  # the third frame's opener loses its flag
        f.seek(third + 4)
        f.write(b"X")
    kinds = [i.kind for i in zt.scan_trace(str(d), ALIAS)]
    assert kinds.count("damage") == 1 and kinds.count("frame") == 4
    damage = next(i.damage for i in zt.scan_file(path) if i.kind == "damage")
    assert damage.offset == third and damage.reason

    r = zt.Reader(str(d), ALIAS)
    r.seek_begin()
    seen = []
    while True:
        res = r.read()
        if res["kind"] == "record":
            seen.append(res["record"].tx_id)
        elif res["kind"] == "damage":
            seen.append("damage at %d" % res["damage"].offset)
        else:
            break
    assert seen == ["TX1", "TX2", "damage at %d" % third, "TX4", "TX5"]
    with pytest.raises(zt.Error) as e:
        zt.scan_trace(str(d / "missing"), ALIAS)
    assert e.value.code > 0
