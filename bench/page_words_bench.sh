#!/bin/sh
# Page text against pdftotext on PDFs made the common way without TeX:
# groff's PostScript through ghostscript (ps2pdf), which sets the kerned and
# justified pieces of a word with text moves. Run by hand:
#   bench/page_words_bench.sh build/bench/mo-sync-tool
# The pages:
#   - the manual pages of MAN_PAGES (below) that this machine has, real
#     text, their first two pages each;
#   - ten DOIs, each once in a justified paragraph of real text (this
#     repository's README) and once alone on a line, a page each, some with
#     bold and italic pieces.
# For each page: the share of pdftotext's words (as a multiset, both texts
# NFKC-folded, so a ligature counts as its letters) that our page text
# holds too, against its layout reading and its -raw one (goal >= 0.95 on
# every page), and for the DOI pages what `mo-sync-tool identify` finds
# (goal: the DOI on every page, the arXiv id for arXiv's own DOI). The
# machine's load is printed first: give it with every figure.
set -eu
tool=$1
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for need in groff ps2pdf pdftotext; do
  command -v "$need" >/dev/null || { echo "error: $need is needed (scripts/install-deps)" >&2; exit 1; }
done

echo "load average$(uptime | sed "s/.*load average//") ($(nproc) cores)"
MAN_PAGES="ls sort date cp tar grep sed find bash make gs groff pdftotext git cmake ninja openssl"

# Manual pages: pages from packages the build installs, skipping any that
# only point at another.
for name in $MAN_PAGES; do
  for src in /usr/share/man/man1/$name.1.gz /usr/share/man/man1/$name.1ssl.gz; do
    [ -f "$src" ] || continue
    zcat "$src" > "$dir/src.man"
    head -c 3 "$dir/src.man" | grep -q '^\.so' && continue
    groff -t -man -Tps "$dir/src.man" 2>/dev/null > "$dir/man-$name.ps" || continue
    ps2pdf "$dir/man-$name.ps" "$dir/man-$name.pdf"
    rm -f "$dir/man-$name.ps"
    break
  done
done

/usr/bin/python3 - "$tool" "$dir" "$here/../README.md" <<'EOF'
import collections, json, os, re, subprocess, sys, unicodedata

tool, folder, readme = sys.argv[1:4]

DOIS = ["10.1103/PhysRevLett.116.061102", "10.48550/arXiv.1706.03762", "10.1038/nature14539",
        "10.1126/science.aaa8415", "10.1145/3065386", "10.1016/j.cell.2006.07.024",
        "10.1093/nar/gkab1112", "10.1109/CVPR.2016.90", "10.1371/journal.pcbi.1003285",
        "10.1073/pnas.1422887112"]

# Real text for the paragraphs: the README's prose lines.
prose = [l.strip().lstrip("- ") for l in open(readme, encoding="utf-8")
         if l.strip().lstrip("- ")[:1].isalpha()]
prose = " ".join(prose).replace("\\", "")


def styled(doi, k):
    # Every other DOI has a bold and an italic piece, as a man page may set it.
    if k % 2 == 0:
        return doi
    head, tail = doi.split("/", 1)
    cut = max(1, len(tail) // 2)
    return f"{head}/\\fB{tail[:cut]}\\fR\\fI{tail[cut:cut + 3]}\\fR{tail[cut + 3:]}"


def groff_pdf(name, body):
    src = os.path.join(folder, name + ".man")
    with open(src, "w", encoding="utf-8") as f:
        f.write(f'.TH {name.upper()} 1 "2024" "Papers" "Traditional Retrieval Manual"\n'
                ".SH NAME\n" + name + " \\- a page of the comparison\n.SH DESCRIPTION\n" + body)
    ps = subprocess.run(["groff", "-man", "-Tps", src], check=True, capture_output=True).stdout
    subprocess.run(["ps2pdf", "-", os.path.join(folder, name + ".pdf")], input=ps, check=True)


for k, doi in enumerate(DOIS):
    start = (k * 397) % max(1, len(prose) - 1200)
    words = prose[start:start + 1100].split(" ")[1:-1]
    middle = len(words) // 2
    paragraph = " ".join(words[:middle]) + " doi:" + styled(doi, k) + " " + " ".join(words[middle:])
    groff_pdf(f"para{k:02d}", ".PP\n" + paragraph + "\n")
    groff_pdf(f"line{k:02d}", ".PP\n" + " ".join(words[:60]) + "\n.PP\ndoi:" + styled(doi, k) +
              "\n.PP\n" + " ".join(words[60:120]) + "\n")


def words(text):
    return unicodedata.normalize("NFKC", text).split()


def page_count(pdf):
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True).stdout
    m = re.search(r"^Pages:\s+(\d+)", info, re.M)
    return int(m.group(1)) if m else 0


def share(theirs, ours):
    t, o = collections.Counter(words(theirs)), collections.Counter(words(ours))
    total = sum(t.values())
    return total, (sum((t & o).values()) / total if total else 1.0)


# pdftotext reads a page in its layout order by default, or in the order
# of its content with -raw, as we do. Its layout reading also joins words
# hyphenated at a line's end, and parts "[OPTION]..." where groff puts an
# italic correction (0.11 of the font size) after the italic word, which
# the printed word does not show and our text keeps whole.
print("page                  pdftotext words  ours  share  share (-raw)")
worst = {"": 1.0, "-raw": 1.0}
pages = 0
for pdf in sorted(f for f in os.listdir(folder) if f.endswith(".pdf")):
    path = os.path.join(folder, pdf)
    for n in range(1, min(2, page_count(path)) + 1):
        ours = subprocess.run([tool, "page-text", path, str(n)], capture_output=True,
                              check=True).stdout.decode("utf-8", "replace")
        row = []
        for mode in ("", "-raw"):
            theirs = subprocess.run(["pdftotext", "-q", *([mode] if mode else []), "-f", str(n), "-l", str(n),
                                     "-enc", "UTF-8", path, "-"], capture_output=True).stdout.decode("utf-8", "replace")
            total, s = share(theirs, ours)
            worst[mode] = min(worst[mode], s)
            row.append((total, s))
        pages += 1
        flag = "" if min(s for _, s in row) >= 0.95 else "   BELOW 0.95"
        print(f"{pdf[:-4]:>15} p{n}  {row[0][0]:14d}  {len(words(ours)):5d}  {row[0][1]:.3f}  {row[1][1]:.3f}{flag}")
print(f"{pages} pages, lowest share {worst['']:.3f}, with -raw {worst['-raw']:.3f} (goal >= 0.95)")

def expected(doi):
    # arXiv's DOIs name a paper by its arXiv id, which identification reads
    # in them first (as it does in pdftotext's text of the same page).
    if doi.startswith("10.48550/arXiv."):
        return {"kind": "arxiv", "value": doi[len("10.48550/arXiv."):]}
    return {"kind": "doi", "value": doi.lower()}


doi_pdfs = sorted(f for f in os.listdir(folder) if f.startswith(("para", "line")) and f.endswith(".pdf"))
out = subprocess.run([tool, "identify", *[os.path.join(folder, f) for f in doi_pdfs]],
                     capture_output=True, check=True, text=True).stdout
right = 0
for line in out.splitlines():
    got = json.loads(line)
    name = os.path.basename(got["path"])
    want = expected(DOIS[int(name[4:6])])
    outcome = got.get("outcome")
    if outcome == {"matched": {**want, "source": {"page": 1}}}:
        right += 1
    else:
        print(f"{name}: expected {json.dumps(want)}, got {json.dumps(outcome)}")
print(f"{right} of {len(doi_pdfs)} DOI pages identified as expected")
EOF
