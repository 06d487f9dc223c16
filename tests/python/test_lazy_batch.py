"""Records as iteration and Reader.batch() hand them out (LazyRecord, decoded
on first access) read like the Records of Reader.next(), field for field;
batch() gives up to n records, passes damage as iteration does and loses
nothing when a loop stops early; Scanner.batch() gives the scan's steps."""
import warnings

import zel_tracing as zt

ALIAS = "lazy"
FIELDS = ["command", "type", "data_length", "timestamp", "sequence", "block", "offset", "tx_index",
          "tx_continue", "schema", "object", "rowid", "commit_dsn", "tx_id"]


def shapes():
    out = []
    for n in range(40):
        out.append(zt.Record(
            command=n % 7, type=200 + n % 50, data_length=n * 1000 - 70000, sequence=n + 1, block=-n,
            offset=3 * n, tx_index=n % 3, tx_continue=n % 2,
            timestamp="2026-12-22 18:00:%02d" % (n % 60), schema="S\u00e9" * (n % 4), object="T%d" % n,
            rowid=b"R\xff%d" % n, commit_dsn=(0, n // 10, 100 + n), tx_id="tx.%d" % n,
            columns=[zt.Column(colno=c + 1, value=b"v%d\xfe" % c * (n % 5), type=c, flag=c % 2,
                               is_null=int(c == 2)) for c in range(n % 9)]))
    return out


def write(d, records, **kw):
    w = zt.Writer(str(d), ALIAS, flush_each=True, **kw)
    for r in records:
        w.append(r)
    w.flush()
    return w


def test_lazy_records_read_like_records(tmp_path):
    want = shapes()
    write(tmp_path, want)
    lazy = zt.Reader(str(tmp_path), ALIAS)
    plain = zt.Reader(str(tmp_path), ALIAS)
    lazy.seek_begin()
    plain.seek_begin()
    got = list(lazy)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        p = plain.next()
        assert isinstance(g, zt.LazyRecord)
        for f in FIELDS:
            assert getattr(g, f) == getattr(p, f), f
        assert g.columns == p.columns
        assert g == p and p == g and g == w
        assert g.to_record() == p
        assert g.to_dict() == p.to_dict()
        assert isinstance(g.body, bytes)
    # A LazyRecord goes back into a writer as a Record does.
    (tmp_path / "copy").mkdir()
    write(tmp_path / "copy", got[:5])
    back = zt.Reader(str(tmp_path / "copy"), ALIAS)
    back.seek_begin()
    assert list(back) == want[:5]


def test_batch_gives_up_to_n_and_loses_nothing(tmp_path):
    want = shapes()
    w = write(tmp_path, want)
    r = zt.Reader(str(tmp_path), ALIAS)
    r.seek_begin()
    first = r.batch(7)
    assert [x.sequence for x in first] == list(range(1, 8))
    # A loop that stops early leaves the rest to the next one.
    for rec in r:
        if rec.sequence == 10:
            break
    rest = r.batch(1000)
    assert [x.sequence for x in rest] == list(range(11, 41))
    assert r.batch(5) == []
    w.append(want[0])
    w.flush()
    assert [x.sequence for x in r.batch(5)] == [1]
    assert r.batch(0) == []


def test_batch_passes_damage_after_the_records_before_it(tmp_path):
    write(tmp_path, shapes()[:20]).close_file("0.9.999", "2026-12-22 19:00:00")
    path = str(tmp_path / ("%s_000001.trc" % ALIAS))
    frames = [i for i in zt.scan_file(path) if i.kind == "frame"]
    with open(path, "r+b") as f:
        f.seek(frames[5].offset + 4)
        f.write(b"X")
    r = zt.Reader(str(tmp_path), ALIAS, stop_at_damage=True)
    r.seek_begin()
    got = r.batch(100)
    assert [x.sequence for x in got] == [1, 2, 3, 4, 5]
    try:
        r.batch(100)
        raise AssertionError("the damage was not reported")
    except zt.Error:
        pass
    assert [x.sequence for x in r.batch(100)] == list(range(7, 21))
    seen = []
    r2 = zt.Reader(str(tmp_path), ALIAS, on_damage=seen.append)
    r2.seek_begin()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        a = r2.batch(100)
        b = r2.batch(100)
    assert [x.sequence for x in a] == [1, 2, 3, 4, 5]
    assert len(seen) == 1 and seen[0].offset == frames[5].offset
    assert [x.sequence for x in b] == list(range(7, 21))


def test_scanner_batch_is_the_scan(tmp_path):
    write(tmp_path, shapes()[:12])
    path = str(tmp_path / ("%s_000001.trc" % ALIAS))
    one = [(i.kind, i.offset, i.length) for i in zt.scan_file(path)]
    s = zt.scan_file(path)
    got = []
    while True:
        b = s.batch(5)
        if not b:
            break
        assert len(b) <= 5
        got.extend((i.kind, i.offset, i.length) for i in b)
    assert got == one and len(one) == 13
