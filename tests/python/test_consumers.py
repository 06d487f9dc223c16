"""Named consumers and retention from Python: positions and their text form,
commit and resume across processes, positions that no longer hold, the
consumer list and purges that keep what a registered consumer needs."""
import os
import subprocess
import sys

import pytest

import zel_tracing as zt

ALIAS = "orders"


def change(n, tx_index, first, base=100):
    return {
        "command": 1, "type": 7, "timestamp": "2026-12-22 18:00:00", "tx_index": tx_index,
        "schema": "SALES", "object": "ORDERS",
        "columns": [{"colno": 1, "value": b"x" * 300 + b"%d" % n}],
        "rowid": "ROW%d" % n, "commit_dsn": (0, 0, base + first), "tx_id": "TX%d" % first,
    }


def write(w, sizes, n=1, base=100):
    for size in sizes:
        first = n
        for i in range(size):
            w.append(change(n, i, first, base))
            n += 1
    w.flush()
    return n


@pytest.fixture
def trace(tmp_path):
    w = zt.Writer(str(tmp_path), ALIAS, size="4K", flush_each=True)
    w.set_extract("0.0.1", "2026-12-22 18:00:00")
    yield str(tmp_path), w
    w.close()


def seqs(d):
    return sorted(int(f[len(ALIAS) + 1:].split(".")[0]) for f in os.listdir(d)
                  if f.startswith(ALIAS + "_") and f.endswith(".trc"))


def rowids(records):
    return [int(r.rowid[3:]) for r in records]


def resume_in_child(d, name):
    """The rowids a new process reads after resuming under name, or 'none'."""
    code = (
        "import sys, zel_tracing as zt\n"
        "r = zt.Reader(sys.argv[1], sys.argv[2])\n"
        "if not r.resume(sys.argv[3]):\n"
        "    print('none'); sys.exit(0)\n"
        "print(' '.join(x.rowid[3:] for x in r))\n")
    p = subprocess.run([sys.executable, "-c", code, d, ALIAS, name], capture_output=True, text=True,
                       timeout=60, env=os.environ)
    assert p.returncode == 0, p.stderr
    return p.stdout.split()


def test_position_text_form_round_trips_and_refuses_other_text():
    p = zt.Position.parse("3:2099:2:0.0.120:1")
    assert (p.seqno, p.offset, p.index, p.tx_index) == (3, 2099, 2, 1)
    assert p.commit_dsn == zt.Dsn(0, 0, 120)
    assert str(p) == "3:2099:2:0.0.120:1"
    assert zt.Position.parse(str(p)) == p
    assert zt.Position.file_start(4) == zt.Position.parse("4:2048:0:0.0.0:0")
    for bad in ["", "3:2099:2:0.0.120", " 3:2099:2:0.0.120:1", "3:2048:0:0.0.5:0", "x"]:
        with pytest.raises(zt.Error) as e:
            zt.Position.parse(bad)
        assert e.value.code == 22


def test_commit_after_a_transaction_resumes_in_another_process_at_the_next(trace):
    d, w = trace
    n = write(w, [2, 3, 1, 2] * 6)
    assert len(seqs(d)) > 2  # it rotated
    r = zt.Reader(d, ALIAS)
    r.seek_begin()
    it = r.transactions()
    first = next(it)
    second = next(it)
    # The first record of the third transaction has been read and is held
    # back: the position is still just after the second transaction.
    r.commit("app")
    assert str(r.position()) == str(zt.load_consumer(d, ALIAS, "app").position)
    assert r.position().commit_dsn == second[-1].commit_dsn
    assert resume_in_child(d, "app") == [str(i) for i in range(len(first) + len(second) + 1, n)]
    # Commit after reading everything: the other process finds nothing new,
    # and nothing more once more is written is read twice.
    rest = list(r)
    assert rowids(rest)[0] == len(first) + len(second) + 1
    r.commit("app", sync=False)
    assert resume_in_child(d, "app") == []
    n2 = write(w, [2], n)
    assert resume_in_child(d, "app") == [str(n), str(n + 1)] and n2 == n + 2
    assert resume_in_child(d, "nobody") == ["none"]
    assert r.resume("nobody") is False


def test_seek_returns_to_a_position_and_reports_one_that_no_longer_holds(trace, tmp_path):
    d, w = trace
    write(w, [1] * 40)
    r = zt.Reader(d, ALIAS)
    r.seek_begin()
    for _ in range(5):
        r.next()
    p = r.position()
    after = rowids(list(r))
    r.seek(p)
    assert rowids(list(r)) == after
    r.seek(str(p))
    assert rowids([r.next()]) == after[:1]
    # The same frame place in a trace written anew: frames of the same
    # sizes, other change numbers.
    w.close()
    for f in os.listdir(d):
        os.unlink(os.path.join(d, f))
    w2 = zt.Writer(d, ALIAS, size="4K", flush_each=True)
    w2.set_extract("0.0.1", "2026-12-22 18:00:00")
    write(w2, [1] * 40, 1, 50)
    r2 = zt.Reader(d, ALIAS)
    r2.seek_begin()
    before = r2.position()
    with pytest.raises(zt.Error) as e:
        r2.seek(p)
    assert e.value.code == zt.POS_MISMATCH
    assert r2.position() == before  # stays where it was
    gone = zt.Position(seqno=99, offset=2048)
    with pytest.raises(zt.Error) as e:
        r2.seek(gone)
    assert e.value.code == zt.POS_NOFILE
    w2.close()


def test_purge_keeps_what_a_registered_consumer_needs(trace):
    d, w = trace
    write(w, [1] * 60)
    files = seqs(d)
    assert len(files) >= 6
    r = zt.Reader(d, ALIAS)
    r.seek_sequence(3)
    r.next()
    r.commit("slow")
    zt.Reader(d, ALIAS).commit("fast")  # at the end of the newest file
    assert [c.name for c in zt.consumers(d, ALIAS)] == ["fast", "slow"]
    assert zt.consumers(d, ALIAS)[1].position.seqno == 3

    dry = zt.purge(d, ALIAS, keep_files=2)
    assert dry.removed == [1, 2] and dry.count == 2
    assert all(os.path.exists(dry.files[i]["path"]) for i in (0, 1))  # a dry run
    held = [f for f in dry.files if not f["goes"]]
    assert held and held[0]["seqno"] == 3 and "slow" in held[0]["reason"]
    assert {c["name"]: c["counted"] for c in dry.consumers} == {"fast": True, "slow": True}

    ignoring = zt.purge(d, ALIAS, keep_files=2, ignore=["slow"])
    assert ignoring.removed == files[:-2]

    done = zt.purge(d, ALIAS, keep_files=2, apply=True)
    assert done.removed == [1, 2] and all(f["removed"] for f in done.files if f["goes"])
    assert seqs(d)[0] == 3
    assert zt.Reader(d, ALIAS).resume("slow")

    assert zt.drop_consumer(d, ALIAS, "slow") is True
    assert zt.drop_consumer(d, ALIAS, "slow") is False
    assert zt.purge(d, ALIAS, keep_files=2, apply=True).removed == files[2:-2]
    assert [c.name for c in zt.consumers(d, ALIAS)] == ["fast"]
    with pytest.raises(zt.Error) as e:
        zt.drop_consumer(d, ALIAS, "../x")
    assert e.value.code == 22
    assert zt.purge(d, ALIAS, keep_bytes="1G").count == 0
