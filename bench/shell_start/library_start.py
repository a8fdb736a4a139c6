#!/usr/bin/env python3
"""The real program's start on a library, as a user meets it:

    scripts/gui-session python3 bench/shell_start/library_start.py \
        build/shell/mo-desktop-mock LIBRARY-A LIBRARY-B [runs]

LIBRARY-A and LIBRARY-B are folders holding a morsella.db (say a version-8
library and the same library upgraded). Each start gets a fresh copy of the
file as the program's data folder ($XDG_DATA_HOME/<program id>/), the two
taken by turns after one warm-up start. For every start, from spawning the
program:

  painted   the first frame on screen with the first page drawn (the screen
            read from the X server every few ms; "drawn" is many colours
            where an empty window has a handful)
  loaded    its "loaded …" log line
  listing   the library opened as from the menu (its action, over D-Bus)
            right after: the program's answer to the page's listing (offline_storage: the papers and their sizes), and the
            first frame after it that then stays still for 0.4 s (the rows
            painted; the loading placeholder shimmers until then)
  search    a query typed into the library's search field (xdotool), from
            the last key: the program's answer to the page's search and the
            first frame after it with its results drawn (the page waits 250 ms
            after the last key before it asks)
  later     the same for a second query typed 8 s after the spawn, when a
            rebuild of the index after an upgrade is running

The program logs its command answers when MO_LOG_COMMAND_ANSWERS is set.
Frames of the first start of each library are saved as PNGs in
$MO_BENCH_SHOTS (default /tmp/mo-library-start) to look at. The 1-minute
load average is printed before and after."""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen  # noqa: E402

WINDOW = (0, 30, 1000, 670)  # the part of the screen read: the page, below the menu bar
DRAWN_COLOURS = 24
# Where the library's rows are drawn, in the part read; its loading
# placeholder has a handful of greys there, drawn rows hundreds of colours.
ROWS = (100, 210, 1000, 620)
ROWS_COLOURS = 80
FIRST_QUERY = "network"
LATER_QUERY = "configuration options"
LATER_AT = 8.0
SHOTS = os.environ.get("MO_BENCH_SHOTS", "/tmp/mo-library-start")
ANSWER = re.compile(r"command (\w+) (answered|failed) in ([0-9.]+) ms")


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class Run:
    """One start of the program, its log lines timed as they arrive."""

    def __init__(self, program, data_home, cache_home, config_home):
        env = dict(os.environ, XDG_DATA_HOME=data_home, XDG_CACHE_HOME=cache_home,
                   XDG_CONFIG_HOME=config_home, MO_LOG_COMMAND_ANSWERS="1")
        self.lines = []
        self.cond = threading.Condition()
        self.t0 = time.perf_counter()
        self.proc = subprocess.Popen([program], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     text=True, env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append((time.perf_counter() - self.t0, line.rstrip("\n")))
                self.cond.notify_all()

    def now(self):
        return time.perf_counter() - self.t0

    def find(self, pattern, after=0.0):
        with self.cond:
            for t, line in self.lines:
                if t >= after and pattern in line:
                    return t, line
        return None

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def watch(run, scr, until, timeout, shots=None, name=""):
    """Reads the screen until `until(grab, run)` says so; returns its time
    and the grab."""
    deadline = run.now() + timeout
    while run.now() < deadline:
        if run.proc.poll() is not None:
            raise SystemExit(f"the program ended: {run.lines[-5:]}")
        g = scr.grab(*WINDOW)
        t = run.now()
        if until(g, t):
            if shots:
                screen.save_png(os.path.join(shots, name + ".png"), g)
            return t, g
    raise SystemExit(f"timed out waiting for {name}: {run.lines[-5:]}")


def answered(run, command, after, want=None,
             timeout=float(os.environ.get("MO_BENCH_TIMEOUT", "300"))):
    deadline = time.perf_counter() + timeout
    with run.cond:
        while True:
            for t, line in run.lines:
                m = ANSWER.search(line)
                if t >= after and m and m.group(1) == command and want in (None, m.group(2)):
                    return t, float(m.group(3)), m.group(2)
            left = deadline - time.perf_counter()
            if left <= 0:
                raise SystemExit(f"no answer to {command}: " + "\n".join(f"{t:.2f} {l}" for t, l in run.lines))
            run.cond.wait(left)


def rows_of(grab):
    """The bytes of the rows' rectangle of a grab."""
    w, _, data = grab
    x0, y0, x1, y1 = ROWS
    return b"".join(data[(y * w + x0) * 4:(y * w + x1) * 4] for y in range(y0, y1, 2))


def results_after(run, scr, since, shown, name, shots, timeout=60):
    """The first frame read after `since` whose rows are drawn (many colours)
    and differ from the rows of `shown`: the search's results replacing what
    was there (with the placeholder for "searching" in between)."""
    old = rows_of(shown)
    return watch(run, scr, lambda g, t: t > since and screen.colours_in(g, *ROWS) >= ROWS_COLOURS
                 and rows_of(g) != old, timeout, shots, name)[0]


def type_query(text, field):
    x, y = field
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)
    subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], check=True)
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)


def one_start(program, library, app_id, scr, field, shots=None):
    root = tempfile.mkdtemp(prefix="mo-libstart.")
    try:
        homes = [os.path.join(root, d) for d in ("data", "cache", "config")]
        for d in homes:
            os.makedirs(d)
        if app_id:
            dest = os.path.join(homes[0], app_id)
            os.makedirs(dest, mode=0o700)
            copy = os.path.join(dest, "morsella.db")
            shutil.copyfile(os.path.join(library, "morsella.db"), copy)
            # Flushed, as a library that has been there a while is: an
            # opening that syncs the file would otherwise wait for the copy.
            fd = os.open(copy, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        run = Run(program, *homes)
        out = {}
        try:
            t, g = watch(run, scr, lambda g, t: screen.colours(g[2]) >= DRAWN_COLOURS, 60, shots,
                         "1-painted")
            out["painted"] = t
            deadline = time.perf_counter() + 60
            while not run.find("] loaded "):
                if time.perf_counter() > deadline:
                    raise SystemExit("never loaded a page")
                time.sleep(0.005)
            out["loaded"] = run.find("] loaded ")[0]
            if not app_id:
                return out, run
            # The library, as from the menu.
            asked = run.now()
            subprocess.run(["gdbus", "call", "--session", "--dest", app_id, "--object-path",
                            "/" + app_id.replace(".", "/"), "--method", "org.gtk.Actions.Activate",
                            "library", "[]", "{}"], check=True, stdout=subprocess.DEVNULL)
            t_list, _, how = answered(run, "offline_storage", asked)
            out["listing"] = t_list
            out["listing painted"] = watch(
                run, scr, lambda g, t: t > t_list and screen.colours_in(g, *ROWS) >= ROWS_COLOURS,
                60, shots, "2-listing")[0]
            shown = scr.grab(*WINDOW)
            for key, query, at in (("search", FIRST_QUERY, 0.0), ("later", LATER_QUERY, LATER_AT)):
                while run.now() < at:
                    time.sleep(0.01)
                type_query(query, field)
                typed = run.now()
                # A search the page asked for before the last key is stopped
                # by the next one and answers "failed": the last one counts.
                t_answer, own_ms, how = answered(run, "offline_search", typed, want="answered")
                out[key] = t_answer - typed
                out[key + " (command)"] = own_ms
                t_shown = results_after(run, scr, t_answer, shown, "3-" + key, shots)
                out[key + " painted"] = t_shown - typed
                shown = scr.grab(*WINDOW)
            rebuilt = run.find("updating the search index in the background")
            out["rebuild started"] = rebuilt[0] if rebuilt else None
            return out, run
        finally:
            run.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def find_app_id(program):
    """The program's data folder's name: a warm-up start with empty folders."""
    root = tempfile.mkdtemp(prefix="mo-libstart.")
    try:
        homes = [os.path.join(root, d) for d in ("data", "cache", "config")]
        for d in homes:
            os.makedirs(d)
        run = Run(program, *homes)
        deadline = time.perf_counter() + 60
        while not run.find("] loaded ") and time.perf_counter() < deadline:
            time.sleep(0.05)
        run.stop()
        names = [n for n in os.listdir(homes[0])
                 if os.path.exists(os.path.join(homes[0], n, "morsella.db"))]
        if len(names) != 1:
            raise SystemExit(f"no data folder found: {os.listdir(homes[0])}")
        return names[0]
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    program, libraries = sys.argv[1], sys.argv[2:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    field = tuple(int(v) for v in os.environ.get("MO_BENCH_SEARCH_FIELD", "1000,139").split(","))
    scr = screen.Screen()
    app_id = find_app_id(program)
    os.makedirs(SHOTS, exist_ok=True)
    print(f"program id {app_id}; load {load():.1f}", flush=True)
    results = {lib: [] for lib in libraries}
    for i, lib in enumerate(libraries):
        shots = os.path.join(SHOTS, str(i))
        os.makedirs(shots, exist_ok=True)
        one_start(program, lib, app_id, scr, field, shots)
    load0 = load()
    for r in range(runs):
        for lib in (libraries if r % 2 == 0 else libraries[::-1]):
            out, _ = one_start(program, lib, app_id, scr, field)
            results[lib].append(out)
            print(f"  {os.path.basename(os.path.dirname(lib.rstrip('/')))}/"
                  f"{os.path.basename(lib.rstrip('/'))}: " +
                  ", ".join(f"{k} {v * 1000:.0f}" if isinstance(v, float) and "command" not in k
                            else f"{k} {v}" for k, v in out.items()), flush=True)
            time.sleep(0.5)
    load1 = load()
    keys = [k for k in results[libraries[0]][0] if results[libraries[0]][0][k] is not None]
    print(f"\nmedian of {runs} starts each, load {load0:.1f} → {load1:.1f} (ms from the spawn; "
          f"search rows from the last key)\n")
    print("| | " + " | ".join(libraries) + " | ratio |")
    print("|---|" + "---:|" * (len(libraries) + 1))
    for k in keys:
        meds = []
        for lib in libraries:
            vals = [o[k] for o in results[lib] if o.get(k) is not None]
            meds.append(statistics.median(vals) * (1 if "command" in k else 1000) if vals else None)
        cells = " | ".join(f"{m:.0f}" if m is not None else "–" for m in meds)
        ratio = meds[0] / meds[1] if None not in meds and meds[1] else None
        print(f"| {k} | {cells} | {ratio:.2f} |" if ratio else f"| {k} | {cells} | – |")


if __name__ == "__main__":
    main()
