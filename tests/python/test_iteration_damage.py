"""Iterating a Reader (records and transactions) goes on past damaged spans,
each reported; a writer used without set_extract leaves a current trace."""
import warnings

import pytest

import zel_tracing as zt

ALIAS = "orders"


def change(n, tx_index=0, first=None):
    first = n if first is None else first
    return {
        "timestamp": "2026-12-22 18:%02d:%02d" % (n // 60 % 60, n % 60),
        "tx_index": tx_index,
        "schema": "SALES",
        "object": "ORDERS",
        "columns": [{"colno": 1, "value": b"id %d" % n}],
        "commit_dsn": (0, 0, 100 + first),
        "tx_id": "TX%d" % first,
    }


def damaged_trace(d, records=60, hit=(0, 7, 8, 30)):
    """records in transactions of two; the frames at the indexes in hit lose
    their opener's flag.  The tx_ids of the records left whole."""
    w = zt.Writer(str(d), ALIAS, flush_each=True)
    for n in range(records):
        w.append(change(n, n % 2, n - n % 2))
    w.flush()
    w.close_file("0.0.999", "2026-12-22 19:00:00")
    path = str(d / ("%s_000001.trc" % ALIAS))
    frames = [i for i in zt.scan_file(path) if i.kind == "frame"]
    with open(path, "r+b") as f:
        for k in hit:
            f.seek(frames[k].offset + 4)
            f.write(b"X")
    return [n for n in range(records) if n not in hit]


def test_iteration_passes_damage_with_a_warning_for_each(tmp_path):
    good = damaged_trace(tmp_path)
    r = zt.Reader(str(tmp_path), ALIAS)
    r.seek_begin()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        seen = [rec.columns[0].value for rec in r]
    assert seen == [b"id %d" % n for n in good]
    damage = [w for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(damage) == 3 and all("damage at offset" in str(w.message) for w in damage)  # 7 and 8 are one span


def test_transactions_pass_damage_to_a_callback(tmp_path):
    good = damaged_trace(tmp_path)
    spans = []
    r = zt.Reader(str(tmp_path), ALIAS, on_damage=spans.append)
    r.seek_begin()
    got = [rec.columns[0].value for tx in r.transactions(until_caught_up=True) for rec in tx]
    assert got == [b"id %d" % n for n in good]
    assert len(spans) == 3 and all(isinstance(s, zt.Damage) for s in spans)
    # A settable attribute as well.
    r.seek_begin()
    later = []
    r.on_damage = later.append
    assert len([rec for rec in r]) == len(good) and len(later) == 3


def test_stop_at_damage_raises_and_iterating_again_goes_on(tmp_path):
    good = damaged_trace(tmp_path)
    r = zt.Reader(str(tmp_path), ALIAS, stop_at_damage=True)
    r.seek_begin()
    seen, raised = [], 0
    while True:
        try:
            seen.extend(rec.columns[0].value for rec in r)
            break
        except zt.Error as e:
            assert "damage at offset" in str(e)
            raised += 1
    assert raised == 3 and seen == [b"id %d" % n for n in good]


def test_a_writer_without_set_extract_leaves_a_current_resumable_trace(tmp_path):
    w = zt.Writer(str(tmp_path), "t")
    w.append(change(5))
    w.close()
    path = str(tmp_path / "t_000001.trc")
    head = next(i for i in zt.scan_file(path) if i.kind == "file")
    assert head.header_whole
    # The file is current (its writer was not closed with an end pair) ...
    again = zt.Writer(str(tmp_path), "t")
    again.append(change(6))
    again.close()
    r = zt.Reader(str(tmp_path), "t")
    r.seek_begin()
    assert [rec.tx_id for rec in r] == ["TX5", "TX6"]


@pytest.mark.parametrize("how", ["deleted", "renamed"])
def test_wait_ends_when_the_directory_goes(tmp_path, how):
    import shutil
    import threading

    d = tmp_path / "trace"
    d.mkdir()
    w = zt.Writer(str(d), ALIAS, flush_each=True)
    w.append(change(1))
    w.flush()
    r = zt.Reader(str(d), ALIAS)
    assert r.wait(0) is True  # the first wait: read again
    outcome = []

    def follow():
        # The usual loop: read what is there, then wait.  A wake may come
        # first (the writer's last writes); the wait after it ends the loop.
        try:
            for _ in range(1000):
                for _rec in r:
                    pass
                r.wait(None)
            outcome.append("returned")
        except zt.DirectoryGone as e:
            outcome.append(e)

    t = threading.Thread(target=follow)
    t.start()
    w.close()
    if how == "deleted":
        shutil.rmtree(d)
    else:
        d.rename(tmp_path / "moved")
    t.join(30)
    assert not t.is_alive()
    assert isinstance(outcome[0], zt.DirectoryGone)
    assert isinstance(outcome[0], zt.Error)
    assert str(d) in str(outcome[0])
