#!/usr/bin/env python3
"""Start-up of the shell against a bare WebKitGTK program, by hand:

    scripts/gui-session python3 bench/shell_start/measure.py \
        build/shell/mo-desktop-mock build/bench/bench-bare-webview [runs]

Each program is started `runs` times (after one warm-up start each, which
also makes the shell's data folder), alternating. For every start: the time
from spawning it until it writes its first "loaded …" line, and at that
moment the resident memory of the program's own process and of the program
with its web engine helper processes. The bare program loads the launch
page; the shell's first page is the launch page, or the site when the first
site attempt (a probe of the test-mock program's local site) sends the window
there before the launch page has finished."""
import os
import signal
import statistics
import subprocess
import sys
import time

LINE = "] loaded "


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def one_start(program):
    start = time.perf_counter()
    proc = subprocess.Popen([program], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    elapsed = None
    for line in proc.stderr:
        if LINE in line:
            elapsed = time.perf_counter() - start
            break
    own = rss_kib(proc.pid)
    tree = own + sum(rss_kib(p) for p in descendants(proc.pid))
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if elapsed is None:
        raise SystemExit(f"{program} never loaded a page")
    return elapsed, own, tree


def main():
    shell, bare = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    results = {shell: [], bare: []}
    for program in (shell, bare):
        one_start(program)
    for _ in range(runs):
        for program in (shell, bare):
            results[program].append(one_start(program))
            time.sleep(0.5)
    summary = {}
    for program, rows in results.items():
        t = statistics.median(r[0] for r in rows) * 1000
        own = statistics.median(r[1] for r in rows) / 1024
        tree = statistics.median(r[2] for r in rows) / 1024
        summary[program] = (t, own, tree)
        print(f"{os.path.basename(program):22s} median of {len(rows)}: {t:7.0f} ms to the first page, "
              f"RSS {own:6.1f} MiB own, {tree:6.1f} MiB with helpers")
    (ts, os_, trs), (tb, ob, trb) = summary[shell], summary[bare]
    print(f"ratio shell/bare: time {ts / tb:.2f}x, RSS own {os_ / ob:.2f}x, "
          f"RSS with helpers {trs / trb:.2f}x")


if __name__ == "__main__":
    main()
