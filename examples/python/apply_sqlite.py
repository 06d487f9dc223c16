#!/usr/bin/python3
"""Applies a trace to an SQLite database and resumes where it stopped.

    apply_sqlite.py TRACE_DIR ALIAS DATABASE [--once] [--name NAME]

Every transaction of the trace becomes one SQLite transaction, which also
saves the change number it applied; after a kill or a restart the program
continues with the first transaction after the saved one, so nothing is
applied twice and nothing is skipped.  Without --once it follows the trace
and waits (no polling) for new transactions; with --once it stops when it
has caught up.

Two positions, for two purposes.  The change number saved inside each
SQLite transaction is the truth for exactly-once application: it commits
with the rows it describes, so it can never disagree with them.  After each
applied transaction the program also registers its reader's position under
NAME (default "apply_sqlite") beside the trace (Reader.commit): that one
tells retention (zeltrace purge) which files the program still needs and
lets zeltrace consumers show where it stands.  It is saved after the SQLite
commit, so it may lag behind by at most one transaction, never run ahead:
a purge keeps the file of the registered position, which holds (or comes
before) the transaction after the one SQLite saved.

The example keeps each row's latest column values in a table "rows" keyed by
schema, object and rowid: command 3 deletes the row, any other command
inserts or replaces it.
"""
import sqlite3
import sys

import zel_tracing

DELETE = 3


def open_db(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE IF NOT EXISTS position (id INTEGER PRIMARY KEY CHECK (id = 0), dsn TEXT NOT NULL)")
    db.execute("CREATE TABLE IF NOT EXISTS rows (schema TEXT, object TEXT, rowid TEXT, columns BLOB,"
               " PRIMARY KEY (schema, object, rowid))")
    return db


def saved_position(db):
    row = db.execute("SELECT dsn FROM position WHERE id = 0").fetchone()
    return zel_tracing.Dsn.parse(row[0]) if row else None


def encode_columns(rec):
    # colno, length, value: a compact form that keeps every byte.
    out = bytearray()
    for c in rec.columns:
        out += c.colno.to_bytes(2, "little", signed=True) + len(c.value).to_bytes(4, "little") + c.value
    return bytes(out)


def apply(db, tx):
    db.execute("BEGIN")
    for rec in tx:
        key = (rec.schema, rec.object, rec.rowid)
        if rec.command == DELETE:
            db.execute("DELETE FROM rows WHERE schema = ? AND object = ? AND rowid = ?", key)
        else:
            db.execute("INSERT OR REPLACE INTO rows VALUES (?, ?, ?, ?)", key + (encode_columns(rec),))
    db.execute("INSERT OR REPLACE INTO position VALUES (0, ?)", (str(tx[0].commit_dsn),))
    db.execute("COMMIT")


def main(argv):
    once = "--once" in argv
    args = [a for a in argv if a != "--once"]
    name = "apply_sqlite"
    if "--name" in args:
        at = args.index("--name")
        if at + 1 >= len(args) or not zel_tracing.consumer_name_ok(args[at + 1]):
            print("--name needs a consumer name (letters, digits, '-', '_', '.')", file=sys.stderr)
            return 2
        name = args[at + 1]
        del args[at:at + 2]
    if len(args) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    trace_dir, alias, database = args
    db = open_db(database)
    reader = zel_tracing.Reader(trace_dir, alias)
    last = saved_position(db)
    if last is None:
        reader.seek_begin()
    else:
        reader.seek_dsn(last)
    while True:
        # With --once a transaction at the end of the trace is complete when
        # nothing more arrives; a follower waits for the next one to begin.
        for tx in reader.transactions(until_caught_up=once):
            apply(db, tx)
            # Where retention and zeltrace consumers see this program; the
            # SQLite position above decides what is applied next.
            reader.commit(name, sync=False)
        if once:
            return 0
        reader.wait(timeout=5.0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
