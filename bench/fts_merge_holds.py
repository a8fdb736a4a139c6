#!/usr/bin/env python3
"""How long FTS5 holds the library's writer while it merges its segments.

FTS5 stops a merge only between two terms: whatever page budget it is
given, a merge that reaches a term writes that term's whole list of rows.
The longest lists are the commonest words' and, longer still, the prefix
indexes' ("t": every word starting with t), so the writer's longest holds
grow with the library, whoever asks for the merge. This program
times every transaction of a full-text table shaped like the library's
(same columns, tokenizer and prefix indexes; papers of about 2,000 words,
the first half in ten short sections, the second half in one long one),
built in one of two ways:

  saves  one paper per transaction, FTS5 merging as it goes (automerge 4):
         a library that grew by saves and never needed an update
  steps  papers copied in batches of --per (no automerge), each batch
         preceded by merges of --pages pages, one transaction each, until
         no level is left to merge: the way the work after an update
         builds its new table

    python3 bench/make-search-corpus.py /tmp/mo-search-text.txt
    python3 bench/fts_merge_holds.py saves /tmp/holds.db [--prefix '1 2 3']
    python3 bench/fts_merge_holds.py steps /tmp/holds.db [--pages 64 --per 33]

It prints, for every 10,000 papers, the transactions' p50, p99 and longest
times and how many took over 100 and 250 ms, then the longest twelve with
the paper count they came at. It uses the system's SQLite (the program's);
nothing of the program runs. Times are wall times on this machine: run it
on a quiet one and state the load.
"""
import argparse
import os
import random
import sqlite3
import time

CORPUS = "/tmp/mo-search-text.txt"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["saves", "steps"])
    ap.add_argument("db")
    ap.add_argument("--papers", type=int, default=100000)
    ap.add_argument("--prefix", default="1 2 3", help="prefix indexes, or 'none'")
    ap.add_argument("--pages", type=int, default=64, help="steps: pages a merge is asked for")
    ap.add_argument("--per", type=int, default=33, help="steps: papers a copy step takes")
    ap.add_argument("--corpus", default=CORPUS)
    a = ap.parse_args()

    text = open(a.corpus, encoding="utf-8", errors="replace").read()
    rnd = random.Random(7)

    def piece(k):
        o = rnd.randrange(0, len(text) - k)
        return text[o:o + k]

    def paper(i):
        body = piece(14000)
        if i < a.papers // 2:
            return [(piece(60), piece(40), piece(300) if s == 0 else "", piece(30),
                     body[s * 1400:(s + 1) * 1400], i, s, s * 1400) for s in range(10)]
        return [(piece(60), piece(40), piece(300), piece(30), body, i, 0, 0)]

    for f in (a.db, a.db + "-wal", a.db + "-shm"):
        if os.path.exists(f):
            os.unlink(f)
    c = sqlite3.connect(a.db, isolation_level=None)
    c.execute("PRAGMA journal_mode = WAL")
    c.execute("PRAGMA synchronous = NORMAL")
    prefix = "" if a.prefix == "none" else f",\n  prefix = '{a.prefix}'"
    c.execute("CREATE VIRTUAL TABLE t USING fts5(title, authors, abstract, heading, body,\n"
              "  paper_id UNINDEXED, section_index UNINDEXED, section_start UNINDEXED,\n"
              f"  tokenize = 'porter unicode61 remove_diacritics 2'{prefix})")
    if a.mode == "steps":
        c.execute("INSERT INTO t(t, rank) VALUES ('automerge', 0)")
    insert = ("INSERT INTO t(title, authors, abstract, heading, body, paper_id, section_index,"
              " section_start) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")

    holds = []  # (ms, papers so far, what)
    def timed(what, n, fn):
        start = time.perf_counter()
        before = c.total_changes
        c.execute("BEGIN IMMEDIATE")
        fn()
        c.execute("COMMIT")
        ms = (time.perf_counter() - start) * 1000
        holds.append((ms, n, what))
        return c.total_changes - before

    t0 = time.time()
    done, report, since = 0, 10000, 0
    commits = 0
    while done < a.papers:
        if a.mode == "saves":
            rows = paper(done)
            timed("save", done, lambda: c.executemany(insert, rows))
            done += 1
        else:
            merge = f"INSERT INTO t(t, rank) VALUES ('merge', {a.pages})"
            while timed("merge", done, lambda: c.execute(merge)) >= 2:
                pass
            holds.pop()  # the merge that found nothing to do
            rows = []
            for _ in range(a.per):
                if done < a.papers:
                    rows += paper(done)
                    done += 1
            timed("copy", done, lambda: c.executemany(insert, rows))
        commits += 1
        if commits % 256 == 0:
            c.execute("PRAGMA wal_checkpoint(PASSIVE)")
        if done >= report or done == a.papers:
            w = sorted(h[0] for h in holds[since:])
            since = len(holds)
            print(f"{done} papers: {len(w)} transactions, p50 {w[len(w) // 2]:.1f} "
                  f"p99 {w[int(len(w) * 0.99)]:.1f} longest {w[-1]:.1f} ms; "
                  f"over 100 ms {sum(x > 100 for x in w)}, over 250 ms {sum(x > 250 for x in w)}; "
                  f"file {os.path.getsize(a.db) >> 20} MB; {time.time() - t0:.0f} s", flush=True)
            report += 10000
    top = sorted(holds)[-12:]
    print("longest:", ", ".join(f"{ms:.0f} ms {what} at {n}" for ms, n, what in reversed(top)))
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
