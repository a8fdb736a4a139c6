#!/bin/sh
# Pages whose fonts cost far past what they draw, and real papers, read by
# this build beside other builds (earlier mains) and pdftotext, in one run.
# Run by hand:
#   bench/fonts_bench.sh build/bench/mo-sync-tool [OTHER_MO_SYNC_TOOL...]
# The files: COUNT (default 40) generated ten-page papers, the hostile
# pages of make-pdf-corpus.py (HOSTILE) and its font-cost pages
# (FONT_COSTS: maps of ranges that drawn codes all but lie in, twenty maps
# near the cap on a map's data, a drawn /W of 1,000,000 entries, a font
# that is its own descendant, a /W reached through 100 references, a font
# entry that is a stream, maps naming each other with usecmap) and the same
# costs as producers spell them (SPELLINGS: CMaps in blocks of 100, width
# arrays by reference or in an object stream, maps shared by fonts drawn
# in turn, forty maps, two copies of one large map). For each
# file and tool, `mo-sync-tool identify` (each tool starts the helper it
# was built with): CPU time (user + system, the helper included), peak
# resident memory and whether the outcome is the expected one, the best of
# RUNS (default 3) runs; beside it pdftotext -q -l 2 on the same file (goal
# for a costly page: within 1.5x pdftotext's CPU or 0.5 s, whichever is
# more, and 64 MiB). For the papers: their CPU together, and whether
# `mo-sync-tool read` gives byte-identical output (Info strings, page texts,
# XMP) with every other tool. The machine's load is printed first and
# last: give it with every figure.
set -eu
here=$(dirname "$0")
count=${COUNT:-40}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$here/make-pdf-corpus.py" "$dir" --count "$count"
/usr/bin/python3 "$here/make-pdf-corpus.py" hostile "$dir"
/usr/bin/python3 "$here/make-pdf-corpus.py" font-costs "$dir"
/usr/bin/python3 "$here/make-pdf-corpus.py" spellings "$dir"

echo "load average$(uptime | sed "s/.*load average//") ($(nproc) cores)"
RUNS=${RUNS:-3} /usr/bin/python3 - "$dir" "$@" <<'EOF'
import glob, json, os, subprocess, sys

folder, tools = sys.argv[1], sys.argv[2:]
runs = int(os.environ["RUNS"])
expected = {}
with open(os.path.join(folder, "expected.jsonl")) as f:
    for line in f:
        e = json.loads(line)
        expected[e["file"]] = e["outcome"]


def run(argv):
    """CPU seconds (the process and the children it waited for), peak
    resident KiB and standard output."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, ru = os.wait4(p.pid, 0)
    return ru.ru_utime + ru.ru_stime, ru.ru_maxrss, out


def best(argv):
    results = [run(argv) for _ in range(runs)]
    return min(r[0] for r in results), max(r[1] for r in results), results[0][2]


def outcome(out, name):
    try:
        got = json.loads(out.decode().splitlines()[0])
    except (ValueError, IndexError):
        return "no answer"
    return "ok" if got.get("outcome") == expected[name] else json.dumps(got.get("outcome", got.get("error")))


print("tools: " + "; ".join(f"[{i}] {t}" for i, t in enumerate(tools)))
papers = sorted(glob.glob(os.path.join(folder, "paper-*.pdf")))
costly = [f for prefix in ("hostile", "fonts", "spelled")
          for f in sorted(glob.glob(os.path.join(folder, prefix + "-*.pdf")))]

print(f"\n{'file':28} {'size':>9}  " + "  ".join(f"[{i}] CPU s / MiB / outcome".ljust(30) for i in range(len(tools)))
      + "  pdftotext CPU s / MiB")
for f in costly:
    name = os.path.basename(f)
    cells = []
    for t in tools:
        cpu, peak, out = best([t, "identify", f])
        cells.append(f"{cpu:7.2f} / {peak // 1024:4d} / {outcome(out, name)}".ljust(30))
    cpu, peak, _ = best(["pdftotext", "-q", "-l", "2", f, "-"])
    print(f"{name[:28]:28} {os.path.getsize(f):9d}  " + "  ".join(cells) + f"  {cpu:7.2f} / {peak // 1024:4d}")

print(f"\n{len(papers)} papers, each in a process of its own:")
reads = []
for i, t in enumerate(tools):
    total, peak, wrong, texts = 0.0, 0, 0, []
    for f in papers:
        cpu, p, out = best([t, "identify", f])
        total += cpu
        peak = max(peak, p)
        wrong += outcome(out, os.path.basename(f)) != "ok"
        texts.append(run([t, "read", f])[2])
    reads.append(texts)
    print(f"  [{i}] {total:7.2f} s CPU, peak {peak // 1024} MiB, {len(papers) - wrong} of {len(papers)} as expected")
total = sum(best(["pdftotext", "-q", "-l", "2", f, "-"])[0] for f in papers)
print(f"  pdftotext {total:7.2f} s CPU")
for i in range(1, len(tools)):
    same = sum(a == b for a, b in zip(reads[0], reads[i]))
    print(f"  read output of [0] and [{i}] byte for byte the same on {same} of {len(papers)} papers")
EOF
echo "load average$(uptime | sed "s/.*load average//") ($(nproc) cores)"
