#!/bin/sh
# Identifying PDFs against `pdftotext -q -l 2` on the same files, in one run.
# Run by hand:
#   bench/identify_bench.sh build/bench/mo-sync-tool [COUNT] [HELPER]
# COUNT (default 40) generated ten-page papers whose names carry no id, so
# every file is hashed and parsed, and the hostile pages of
# make-pdf-corpus.py (an operand-heavy page just under the 8 MiB cap, a
# ToUnicode map that multiplies one Tj, a TJ of 60,000 kerned glyphs, a
# map of 550,000 codespace ranges, a bfrange array of 4,150,000 numbers).
# Figures are CPU time (user + system, the PDF helper processes included,
# and the kernel's work of reaping them, which falls to the tool; reaping
# pdftotext falls to this script and is not counted), the best of RUNS
# (default 5) runs:
#   - all papers in one mo-sync-tool process (goal <= 0.5x pdftotext),
#   - one mo-sync-tool process per paper (goal <= 1.5x pdftotext),
#   - each hostile page, with its wall time, peak memory and outcome (goal:
#     the operand-heavy page within 1 s, each map page within 0.5 s).
# pdftotext starts once per file in every case; -q only keeps its warnings
# about the hostile pages off the terminal. HELPER (default: the build's
# mo-pdf-reader beside the tool's folder) is the helper whose shared
# libraries are counted (goal <= 15); the tool starts the one it was built
# with. The machine's load is printed first: give it with every figure.
set -eu
tool=$1
count=${2:-40}
helper=${3:-$(dirname "$tool")/../shell/mo-pdf-reader}
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$here/make-pdf-corpus.py" "$dir" --count "$count"
/usr/bin/python3 "$here/make-pdf-corpus.py" hostile "$dir"

echo "load average$(uptime | sed "s/.*load average//") ($(nproc) cores)"
echo "helper: $helper, $(ldd "$helper" | wc -l) shared libraries (lines of ldd), $(( $(stat -c %s "$helper") / 1048576 )) MiB"
RUNS=${RUNS:-5} /usr/bin/python3 - "$tool" "$dir" <<'EOF'
import glob, json, os, subprocess, sys, time

tool, folder = sys.argv[1], sys.argv[2]
runs = int(os.environ["RUNS"])
papers = sorted(glob.glob(os.path.join(folder, "paper-*.pdf")))
hostile = sorted(glob.glob(os.path.join(folder, "hostile-*.pdf")))
expected = {}
with open(os.path.join(folder, "expected.jsonl")) as f:
    for line in f:
        e = json.loads(line)
        expected[e["file"]] = e["outcome"]


def run(argvs):
    """CPU seconds (the process and every child it waited for), wall
    seconds, peak resident KiB and standard output of running argvs in turn."""
    cpu = peak = 0
    out = []
    t0 = time.monotonic()
    for argv in argvs:
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        data = p.stdout.read()
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
        cpu += ru.ru_utime + ru.ru_stime
        peak = max(peak, ru.ru_maxrss)
        out.append(data)
    return cpu, time.monotonic() - t0, peak, b"".join(out)


def best(argvs):
    results = [run(argvs) for _ in range(runs)]
    return min(results, key=lambda r: r[0])


def outcomes_ok(output):
    bad = []
    for line in output.decode().splitlines():
        got = json.loads(line)
        name = os.path.basename(got["path"])
        if got.get("outcome") != expected[name]:
            bad.append(f"{name}: {json.dumps(got.get('outcome', got.get('error')))}")
    return "every outcome as expected" if not bad else "WRONG: " + "; ".join(bad)


def pdftotext(files):
    return best([["pdftotext", "-q", "-l", "2", f, "-"] for f in files])


theirs = pdftotext(papers)
one = best([[tool, "identify", *papers]])
each = best([[tool, "identify", f] for f in papers])
n = len(papers)
print(f"{n} papers, pdftotext -q -l 2 each:  {theirs[0] * 1000:7.0f} ms CPU")
print(f"{n} papers, one mo-sync-tool:        {one[0] * 1000:7.0f} ms CPU  "
      f"{one[0] / theirs[0]:.2f}x (goal <= 0.5x), {outcomes_ok(one[3])}")
print(f"{n} papers, a mo-sync-tool each:     {each[0] * 1000:7.0f} ms CPU  "
      f"{each[0] / theirs[0]:.2f}x (goal <= 1.5x), {outcomes_ok(each[3])}")
for f in hostile:
    ours = best([[tool, "identify", f]])
    ref = pdftotext([f])
    print(f"{os.path.basename(f)} ({os.path.getsize(f)} bytes): mo-sync-tool {ours[0] * 1000:.0f} ms CPU, "
          f"{ours[1] * 1000:.0f} ms wall, {ours[2] // 1024} MiB peak, {outcomes_ok(ours[3])}; "
          f"pdftotext {ref[0] * 1000:.0f} ms CPU, {ref[1] * 1000:.0f} ms wall")
EOF
