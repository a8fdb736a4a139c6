#!/usr/bin/env python3
"""Real text for the search benchmark, from this machine's own documents.

Reads the documentation under /usr/share/doc (plain, gzip'd, HTML and
Markdown files), the manual pages under /usr/share/man (every language:
accents, Cyrillic, Chinese, Japanese, Korean; roff requests stripped) and
the READMEs of installed packages (emoji among them), and writes one
paragraph per line, each of at least a few words, with repeated paragraphs
dropped:

    python3 bench/make-search-corpus.py /tmp/mo-search-text.txt [max MB]

The search benchmark (bench_search) makes papers out of runs of these
paragraphs.
"""
import gzip
import html
import os
import re
import sys

ROOTS_DOC = ["/usr/share/doc", "/usr/local/share/doc"]
ROOTS_MAN = ["/usr/share/man"]
ROOTS_README = ["/usr/lib", "/usr/share", "/usr/local/lib", "/root/.rustup", "/root/.pyenv",
                "/opt"]
SKIP_EXT = {".png", ".jpg", ".jpeg", ".gif", ".svg", ".ico", ".pdf", ".woff", ".woff2", ".ttf",
            ".otf", ".so", ".a", ".o", ".bin", ".zip", ".xz", ".bz2", ".zst", ".db", ".pyc",
            ".js", ".css", ".json", ".map", ".xml", ".py", ".c", ".h", ".cc", ".cpp", ".rs"}


def read_text(path):
    try:
        if path.endswith(".gz"):
            with gzip.open(path, "rb") as f:
                data = f.read(8 << 20)
        else:
            with open(path, "rb") as f:
                data = f.read(8 << 20)
    except (OSError, EOFError, gzip.BadGzipFile, ValueError):
        return None
    if b"\0" in data[:4096]:
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


ROFF_ESCAPE = re.compile(r"\\(?:f(?:\[[^\]]*\]|\(..|.)|s[-+]?\d+|\(..|\[[^\]]*\]|[-&|^e%c0 ])")


def strip_roff(text):
    out = []
    for line in text.splitlines():
        if line.startswith((".", "'")):
            # A request; keep the words of headings and tagged paragraphs.
            m = re.match(r"^\.(SH|SS|TP|IP|B|I|BR|BI|IR|RB|RI)\s+(.*)$", line)
            if not m:
                out.append("")
                continue
            line = m.group(2).replace('"', "")
        out.append(ROFF_ESCAPE.sub(lambda m: "-" if m.group(0) == "\\-" else " ", line))
    return "\n".join(out)


TAG = re.compile(r"<[^>]+>")


def strip_html(text):
    text = re.sub(r"(?is)<(script|style)[^>]*>.*?</\1>", " ", text)
    text = re.sub(r"(?i)<(p|div|br|h\d|li|tr)\b[^>]*>", "\n\n", text)
    return html.unescape(TAG.sub(" ", text))


def paragraphs(text):
    for block in re.split(r"\n\s*\n", text):
        words = block.split()
        if len(words) < 6:
            continue
        yield " ".join(words)


def files_under(roots, keep):
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
            dirnames.sort()
            if "/work/" in dirpath + "/":
                continue
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if keep(path, name) and os.path.isfile(path) and not os.path.islink(path):
                    yield path


def main():
    out_path = sys.argv[1]
    budget = int(float(sys.argv[2]) * 1e6) if len(sys.argv) > 2 else 400_000_000
    seen = set()
    written = 0
    with open(out_path + ".part", "w", encoding="utf-8") as out:

        def take(text):
            nonlocal written
            for p in paragraphs(text):
                key = hash(p)
                if key in seen:
                    continue
                seen.add(key)
                out.write(p + "\n")
                written += len(p) + 1
                if written >= budget:
                    return False
            return True

        def doc_file(path, name):
            base = name[:-3] if name.endswith(".gz") else name
            return os.path.splitext(base)[1].lower() not in SKIP_EXT

        def readme(path, name):
            low = name.lower()
            return low.startswith("readme") or low.endswith(".md")

        sources = [
            (files_under(ROOTS_MAN, lambda p, n: ".gz" in n or re.search(r"\.\d\w*$", n)),
             strip_roff),
            (files_under(ROOTS_README, readme), lambda t: t),
            (files_under(ROOTS_DOC, doc_file), None),
        ]
        for files, convert in sources:
            for path in files:
                text = read_text(path)
                if not text:
                    continue
                if convert is None:
                    low = path.lower()
                    convert_now = strip_html if ".htm" in low else lambda t: t
                else:
                    convert_now = convert
                if not take(convert_now(text)):
                    break
            if written >= budget:
                break
    os.replace(out_path + ".part", out_path)
    print(f"{written / 1e6:.1f} MB, {len(seen)} paragraphs in {out_path}")


if __name__ == "__main__":
    main()
