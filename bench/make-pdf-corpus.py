#!/usr/bin/python3
"""Paper-like PDFs for identification tests and benchmarks.

    make-pdf-corpus.py OUT_DIR [--count N] [--seed S]
        writes OUT_DIR/paper-NNN.pdf (names without ids, so every file must be
        parsed) and OUT_DIR/expected.jsonl, one {"file":…,"outcome":…} a line,
        the outcome in the form `mo-sync-tool identify` prints.
    make-pdf-corpus.py check OUT_DIR IDENTIFY_OUTPUT
        compares the lines of `mo-sync-tool identify OUT_DIR/*.pdf` with the
        expected outcomes; prints every difference and exits 1 on any.
    make-pdf-corpus.py hostile OUT_DIR
        writes OUT_DIR/hostile-*.pdf, small files whose one page is costly to
        read (see HOSTILE), and their expected outcomes in expected.jsonl.
    make-pdf-corpus.py font-costs OUT_DIR
        writes OUT_DIR/fonts-*.pdf, files up to some 40 MB whose fonts cost
        far past what their pages draw (see FONT_COSTS), and their expected
        outcomes in expected.jsonl.
    make-pdf-corpus.py spellings OUT_DIR [KIND...]
        writes OUT_DIR/spelled-*.pdf, files that spell costly fonts as real
        producers write them (CMaps in blocks of 100 entries, width arrays
        in object streams or reached by reference, maps shared by fonts that
        take turns; see SPELLINGS), and their expected outcomes.

Each paper has ten pages of two text columns, deflated content streams and an
embedded TrueType font with a ToUnicode map. The identifier stands where
papers carry it: an arXiv stamp with a category tag in the left margin, a DOI
in the journal's header line, only in the Info dictionary (/doi), only in the
XMP packet, only in a reference list, two tied ones, or none at all. Uses
Debian's python3-reportlab and the DejaVu fonts.
"""

import json
import os
import random
import re
import sys
import zlib

from reportlab import rl_config

rl_config.pageCompression = 1
rl_config.invariant = 1  # fixed dates and ids: the same seed gives the same bytes

from reportlab.lib.pagesizes import A4  # noqa: E402
from reportlab.lib.styles import ParagraphStyle  # noqa: E402
from reportlab.pdfbase import pdfdoc, pdfmetrics  # noqa: E402
from reportlab.pdfbase.ttfonts import TTFont  # noqa: E402
from reportlab.platypus import BaseDocTemplate, Frame, PageTemplate, Paragraph, Spacer  # noqa: E402
from reportlab.platypus.doctemplate import NextPageTemplate  # noqa: E402

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
KINDS = ["stamp", "doi_header", "info_doi", "xmp_only", "refs_only", "tied", "none", "old_stamp"]

WORDS = ("the of a model we show that field theory in our results are data method "
         "network learning energy quantum system states limit large small proof bound "
         "graph random matrix operator gauge symmetry spectrum measure sample error "
         "training loss estimate boundary condition scattering amplitude dual flow "
         "approach analysis numerical section figure table order correction term "
         "algebra space time classical regime phase transition critical point").split()


def register_fonts():
    pdfmetrics.registerFont(TTFont("Body", os.path.join(FONT_DIR, "DejaVuSerif.ttf")))
    pdfmetrics.registerFont(TTFont("Bold", os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf")))


def sentence(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(8, 18))]
    # Numbers that papers are full of, none of them an identifier.
    if rng.random() < 0.3:
        words.append(f"(see Fig. {rng.randint(1, 9)})")
    if rng.random() < 0.2:
        words.append(f"with {rng.randint(2, 99)}.{rng.randint(0, 9)}% accuracy")
    text = " ".join(words)
    return text[0].upper() + text[1:] + "."


def paragraph_text(rng):
    return " ".join(sentence(rng) for _ in range(rng.randint(4, 8)))


def arxiv_id(rng, i):
    return f"{rng.randint(15, 24):02d}{rng.randint(1, 12):02d}.{rng.randint(10, 99)}{i % 1000:03d}"


def doi(rng, i):
    return f"10.{1000 + rng.randint(0, 8999)}/J{rng.choice(['PhysRev', 'Nature', 'JHEP'])}.{i}.{rng.randint(100, 999)}"


def reference_entries(rng, n):
    out = []
    for k in range(n):
        if k % 2:
            out.append(f"[{k + 1}] A. Author and B. Writer, On {rng.choice(WORDS)}, arXiv:{arxiv_id(rng, 900 + k)} [hep-th].")
        else:
            out.append(f"[{k + 1}] C. Person, J. Phys. {rng.randint(1, 99)}, {rng.randint(100, 999)} (2019), doi:{doi(rng, 900 + k)}.")
    return out


def identifier(kind, value, source):
    return {"kind": kind, "value": value, "source": source}


class Paper:
    """One paper's identifiers, placements and expected outcome."""

    def __init__(self, index, kind, rng):
        self.index, self.kind, self.rng = index, kind, rng
        self.stamp = None
        self.header = None
        self.info_doi = None
        self.xmp = None
        self.early_references = False
        if kind == "stamp":
            a = arxiv_id(rng, index)
            self.stamp = f"arXiv:{a}v{rng.randint(1, 4)}  [{rng.choice(['hep-th', 'cs.LG', 'math.AG', 'astro-ph.CO'])}]  {rng.randint(1, 28)} Mar 2023"
            self.outcome = {"matched": identifier("arxiv", a, {"page": 1})}
        elif kind == "old_stamp":
            a = f"hep-th/99{rng.randint(1, 12):02d}{rng.randint(100, 999)}"
            self.stamp = f"arXiv:{a}v2  [hep-th]  {rng.randint(1, 28)} Jan 1999"
            self.outcome = {"matched": identifier("arxiv", a, {"page": 1})}
        elif kind == "doi_header":
            d = doi(rng, index)
            self.header = f"Journal of {rng.choice(WORDS).title()} {rng.randint(1, 40)} ({rng.randint(2000, 2023)}) {rng.randint(1, 999)}    DOI: {d}"
            self.outcome = {"matched": identifier("doi", d.lower(), {"page": 1})}
        elif kind == "info_doi":
            d = doi(rng, index)
            self.info_doi = d
            self.outcome = {"matched": identifier("doi", d.lower(), "info")}
        elif kind == "xmp_only":
            d = doi(rng, index)
            self.xmp = d
            self.outcome = {"matched": identifier("doi", d.lower(), "xmp")}
        elif kind == "tied":
            d1, d2 = sorted([doi(rng, index), doi(rng, index + 5000)], key=str.lower)
            self.header = f"Proceedings {rng.randint(1, 50)}    doi:{d1}    erratum doi:{d2}"
            self.outcome = {"ambiguous": [identifier("doi", d1.lower(), {"page": 1}),
                                          identifier("doi", d2.lower(), {"page": 1})]}
        elif kind == "refs_only":
            self.early_references = True
            self.outcome = "unidentified"
        else:
            self.outcome = "unidentified"


class TenPages(BaseDocTemplate):
    """Ends the document when its tenth page is full: what is left of the
    story is dropped, so no eleventh page begins."""

    def build(self, story, **kwargs):
        self.story = story
        super().build(story, **kwargs)

    def handle_pageEnd(self):
        super().handle_pageEnd()
        if self.page >= 10:
            del self.story[:]


def first_page(paper):
    def draw(canvas, doc):
        canvas.saveState()
        if paper.header:
            canvas.setFont("Body", 8)
            canvas.drawString(50, A4[1] - 30, paper.header)
        if paper.stamp:
            # The arXiv stamp: rotated, in the left margin.
            canvas.setFont("Bold", 16)
            canvas.setFillGray(0.5)
            canvas.translate(30, 250)
            canvas.rotate(90)
            canvas.drawString(0, 0, paper.stamp)
        canvas.restoreState()
    return draw


def later_page(canvas, doc):
    canvas.saveState()
    canvas.setFont("Body", 8)
    canvas.drawCentredString(A4[0] / 2, 25, str(doc.page))
    canvas.restoreState()


def with_info_doi(doc_info, value):
    class InfoWithDoi(pdfdoc.PDFInfo):
        def format(self, document):
            text = super().format(document)
            # The Info dictionary with one more entry, /doi.
            return text.replace(b"/Author", b"/doi " + pdfdoc.PDFString(value).format(document) + b" /Author", 1)
    info = InfoWithDoi()
    info.__dict__.update(doc_info.__dict__)
    return info


def add_xmp(catalog, value):
    packet = (
        '<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>\n'
        '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
        '<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" '
        'xmlns:prism="http://prismstandard.org/namespaces/basic/2.0/">'
        f'<dc:format>application/pdf</dc:format><prism:doi>{value}</prism:doi>'
        f'<dc:identifier>doi:{value}</dc:identifier>'
        '</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end="w"?>').encode("utf-8")
    stream = pdfdoc.PDFStream(pdfdoc.PDFDictionary({"Type": pdfdoc.PDFName("Metadata"),
                                                    "Subtype": pdfdoc.PDFName("XML")}),
                              packet, filters=[])
    catalog.__NoDefault__ = list(type(catalog).__NoDefault__) + ["Metadata"]
    catalog.__Refs__ = list(type(catalog).__Refs__) + ["Metadata"]
    catalog.Metadata = stream


def write_paper(path, paper):
    rng = paper.rng
    body = ParagraphStyle("body", fontName="Body", fontSize=9.5, leading=12)
    head = ParagraphStyle("head", fontName="Bold", fontSize=11, leading=15, spaceBefore=6)
    title = ParagraphStyle("title", fontName="Bold", fontSize=16, leading=20, spaceAfter=8)

    doc = TenPages(path, pagesize=A4, leftMargin=50, rightMargin=50, topMargin=50, bottomMargin=50,
                          title=f"On the {rng.choice(WORDS)} of {rng.choice(WORDS)}", author="A. Author",
                          subject="", creator="make-pdf-corpus")
    gap = 18
    width = (doc.width - gap) / 2
    columns = [Frame(doc.leftMargin, doc.bottomMargin, width, doc.height, id="left"),
               Frame(doc.leftMargin + width + gap, doc.bottomMargin, width, doc.height, id="right")]
    doc.addPageTemplates([PageTemplate(id="first", frames=columns, onPage=first_page(paper)),
                          PageTemplate(id="rest", frames=columns, onPage=later_page)])

    abstract = paragraph_text(rng)
    if paper.kind == "stamp":
        # A data set's DOI, unmarked: it weighs less than the tagged stamp.
        abstract += f" Our data are at 10.5281/zenodo.{rng.randint(100000, 999999)}."
    story = [Paragraph(doc.title, title), Paragraph("A. Author, B. Writer and C. Person", body), Spacer(0, 8),
             Paragraph("Abstract", head), Paragraph(abstract, body)]
    story.append(NextPageTemplate("rest"))
    sections = ["Introduction", "Setup", "Method", "Results", "Discussion", "Conclusion"]
    if paper.early_references:
        # A short note: its reference list starts on page 2, appendices follow.
        story += [Paragraph("1 Introduction", head)] + [Paragraph(paragraph_text(rng), body) for _ in range(9)]
        story += [Paragraph("References", head)]
        story += [Paragraph(r, body) for r in reference_entries(rng, 12)]
        sections = ["Appendix A", "Appendix B", "Appendix C"]
    for n, name in enumerate(sections, 1):
        story.append(Paragraph(f"{n} {name}" if not name.startswith("Appendix") else name, head))
        story += [Paragraph(paragraph_text(rng), body) for _ in range(rng.randint(5, 7))]
    if not paper.early_references:
        story += [Paragraph("References", head)] + [Paragraph(r, body) for r in reference_entries(rng, 20)]

    # More than ten pages of text; the document stops after the tenth.
    story += [Paragraph(paragraph_text(rng), body) for _ in range(60)]
    doc.build(story, canvasmaker=canvas_for(paper))
    if doc.page != 10:
        raise SystemExit(f"{path}: {doc.page} pages")


def canvas_for(paper):
    from reportlab.pdfgen.canvas import Canvas

    class PaperCanvas(Canvas):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            if paper.info_doi:
                self._doc.info = with_info_doi(self._doc.info, paper.info_doi)
            if paper.xmp:
                add_xmp(self._doc.Catalog, paper.xmp)
    return PaperCanvas


def generate(out_dir, count, seed):
    register_fonts()
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    for i in range(count):
        kind = KINDS[i % len(KINDS)]
        paper = Paper(i, kind, random.Random(seed * 100_003 + i))
        name = f"paper-{i:03d}.pdf"
        write_paper(os.path.join(out_dir, name), paper)
        lines.append(json.dumps({"file": name, "kind": kind, "outcome": paper.outcome}, separators=(",", ":")))
    with open(os.path.join(out_dir, "expected.jsonl"), "w") as f:
        f.write("\n".join(lines) + "\n")


def check(out_dir, identify_output):
    expected = {}
    with open(os.path.join(out_dir, "expected.jsonl")) as f:
        for line in f:
            e = json.loads(line)
            expected[e["file"]] = e
    seen = set()
    bad = 0
    with open(identify_output) as f:
        for line in f:
            got = json.loads(line)
            name = os.path.basename(got["path"])
            seen.add(name)
            want = expected.get(name)
            if want is None:
                continue
            if got.get("outcome") != want["outcome"]:
                bad += 1
                print(f"{name} ({want['kind']}): expected {json.dumps(want['outcome'])}, "
                      f"got {json.dumps(got.get('outcome', got.get('error')))}")
    for name in sorted(set(expected) - seen):
        bad += 1
        print(f"{name}: not identified at all")
    print(f"{len(expected) - bad} of {len(expected)} as expected")
    return 1 if bad else 0


# ---- hostile pages, written by hand: each prints a DOI the reader must find ----

def raw_pdf(page_content, fonts, extra_objects):
    """One page showing `page_content` (deflated) with `fonts` (name -> object
    number); `extra_objects` are numbered from 5 on, as (dict, stream data or
    None). Objects 1-4: catalog, page tree, page, content."""
    return raw_pdf_pages([(page_content, fonts)], extra_objects)


def raw_pdf_pages(pages, extra_objects):
    """Pages of (content, fonts) as raw_pdf's one: objects 1 and 2 are the
    catalog and the page tree, then each page and its content, then
    `extra_objects`."""
    first_extra = 3 + 2 * len(pages)
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (3 + 2 * i) for i in range(len(pages)))
               + b"] /Count %d >>" % len(pages)]
    streams = {}
    for i, (content, fonts) in enumerate(pages):
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                       + b" ".join(b"/%s %d 0 R" % (name.encode(), num) for name, num in fonts.items())
                       + b" >> >> /Contents %d 0 R >>" % (4 + 2 * i))
        streams[len(objects)] = zlib.compress(content, 9)
        objects.append(b"<< >>")
    for dictionary, data in extra_objects:
        if data is not None:
            streams[len(objects)] = zlib.compress(data, 9)
        objects.append(dictionary)
    assert len(objects) >= first_extra
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1)
        data = streams.get(i)
        if data is None:
            out += body + b"\nendobj\n"
        else:
            out += body[:-2] + b"/Filter /FlateDecode /Length %d >>\nstream\n" % len(data) + data
            out += b"\nendstream\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


HELVETICA = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


def shown_doi(value):
    return b"BT /F1 10 Tf 72 760 Td (doi:%s) Tj ET\n" % value.encode()


def operand_heavy():
    # Operations of 99,990 operands each, just under the guard, up to just
    # under the 8 MiB the content of a page may decode to; the DOI last.
    op = b" ".join([b"1"] * 99_990) + b" re\n"
    tail = shown_doi("10.1000/operands")
    content = op * ((8_388_608 - len(tail) - 1024) // len(op)) + tail
    return raw_pdf(content, {"F1": 5}, [(HELVETICA, None)]), "10.1000/operands"


def type0_page(doi, cmap, codes):
    # The DOI in Helvetica, then one Tj of `codes` in a Type 0 font whose
    # ToUnicode map is `cmap`.
    content = shown_doi(doi) + b"BT /F2 10 Tf 72 700 Td <" + codes + b"> Tj ET\n"
    type0 = b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 7 0 R >>"
    return raw_pdf(content, {"F1": 5, "F2": 6}, [(HELVETICA, None), (type0, None), (b"<< >>", cmap)])


def unicode_expansion():
    # The DOI first; then one Tj of 250,000 codes, each of which the font's
    # ToUnicode map turns into 4,000 characters: a thousand million characters from
    # a page of a few kilobytes.
    cmap = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
            b"1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
            b"1 beginbfchar <0001> <" + b"0041" * 4000 + b"> endbfchar\n"
            b"endcmap CMapName currentdict /CMap defineresource pop end end\n")
    return type0_page("10.1000/expansion", cmap, b"0001" * 250_000), "10.1000/expansion"


def kerned_line():
    # One TJ of 60,000 kerned glyphs (120,000 operands), then the DOI.
    glyphs = b" ".join(b"(%c) -20" % (97 + i % 26) for i in range(60_000))
    content = b"BT /F1 10 Tf 72 720 Td [" + glyphs + b"] TJ ET\n" + shown_doi("10.1000/kerned")
    return raw_pdf(content, {"F1": 5}, [(HELVETICA, None)]), "10.1000/kerned"


def codespace_ranges():
    # 550,000 two-byte codespace ranges that the shown codes miss, then the
    # one they fall in: a reader that tries the ranges one by one for each
    # code does 550,000 tries a code.
    cmap = (b"550001 begincodespacerange\n" + b"<FF00> <FFFF>\n" * 550_000 + b"<0000> <FEFF>\n"
            b"endcodespacerange\n1 beginbfrange <0000> <FEFF> <0041> endbfrange\n")
    return type0_page("10.1000/codespace", cmap, b"0001" * 20_000), "10.1000/codespace"


def bfrange_array():
    # One bfrange whose array holds 4,150,000 numbers: no text for any code,
    # but each one read.
    cmap = (b"1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
            b"1 beginbfrange <0000> <FFFF> [" + b"0 " * 4_150_000 + b"] endbfrange\n")
    return type0_page("10.1000/bfarray", cmap, b"0001" * 1_000), "10.1000/bfarray"


def shared_map():
    # 600 fonts that share one ToUnicode map with a three-byte codespace;
    # the DOI in Helvetica, a word in one of them.
    cmap = (b"1 begincodespacerange <000000> <FFFFFF> endcodespacerange\n"
            b"1 beginbfrange <000000> <0000FF> <0000> endbfrange\n")
    type0 = b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 6 0 R >>"
    fonts = {"F1": 5}
    fonts.update({f"F{i + 2}": 7 + i for i in range(600)})
    content = shown_doi("10.1000/sharedmap") + b"BT /F300 10 Tf 72 700 Td <00007700006F000072000064> Tj ET\n"
    extra = [(HELVETICA, None), (b"<< >>", cmap)] + [(type0, None)] * 600
    return raw_pdf(content, fonts, extra), "10.1000/sharedmap"


def unused_widths():
    # A composite font whose /W holds 1,000,000 entries, listed under the
    # page's fonts and never drawn with.
    w = b"[" + b" ".join(b"%d [500]" % i for i in range(500_000)) + b"]"
    type0 = b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts [7 0 R] >>"
    cid = b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /W 8 0 R >>"
    return (raw_pdf(shown_doi("10.1000/widths"), {"F1": 5, "F2": 6},
                    [(HELVETICA, None), (type0, None), (cid, None), (w, None)]), "10.1000/widths")


def four_byte_ranges():
    # 60,000 four-byte codespace ranges that the shown codes miss, then the
    # one they fall in, as the two-byte page above.
    cmap = (b"60001 begincodespacerange\n" + b"".join(b"<%08X> <%08X>\n" % (i, i) for i in range(60_000))
            + b"<0000FF00> <0000FFFF>\nendcodespacerange\n1 beginbfrange <0000FF00> <0000FFFF> <0041> endbfrange\n")
    return type0_page("10.1000/fourbyte", cmap, b"0000FF01" * 20_000), "10.1000/fourbyte"


HOSTILE = {"operands": operand_heavy, "expansion": unicode_expansion, "kerned": kerned_line,
           "codespace": codespace_ranges, "bfarray": bfrange_array, "sharedmap": shared_map,
           "widths": unused_widths, "fourbyte": four_byte_ranges}


# ---- pages whose fonts cost far past what they draw, for fonts_bench.sh ----

TYPE0_MAP = b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode %d 0 R >>"


def literal(data):
    return b"(" + data.replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)") + b")"


def crossing_map(length, count, seed):
    # `count` ranges that each hold every code of 50 to 6F in all bytes but
    # one, where they miss; then the range 50 to 6F, whose codes read as x.
    # Written without spaces, as a map near the cap on its size is.
    rng = random.Random(seed)
    parts = [b"%d begincodespacerange\n" % (count + 1)]
    for k in range(count):
        lo, hi = [], []
        for i in range(length):
            if i == k % length:
                v = rng.randrange(0x80)
                lo.append(v if v < 0x40 else v + 0x80)
                hi.append(lo[-1])
            else:
                lo.append(rng.randrange(0x40))
                hi.append(0xC0 + rng.randrange(0x40))
        parts.append(b"<%s><%s>" % (bytes(lo).hex().upper().encode(), bytes(hi).hex().upper().encode()))
    low, high = b"50" * length, b"6F" * length
    parts.append(b"<%s><%s>\nendcodespacerange\n1 beginbfrange <%s> <%s> [<0078>] endbfrange\n"
                 % (low, high, low, high))
    return b"".join(parts)


def crossing(length):
    # Two pages, each of one Tj of codes (2,500,000 of three bytes, or
    # 2,000,000 of four) that the map's ranges all but hold.
    count, codes = (480_000, 2_500_000) if length == 3 else (415_000, 2_000_000)
    drawn = b"BT /F2 10 Tf 72 700 Td " + literal(bytes(0x60 + i % 16 for i in range(length * codes))) + b" Tj ET\n"
    doi = "10.1000/crossing%d" % length
    pages = [(shown_doi(doi) + drawn, {"F1": 7, "F2": 8}), (drawn, {"F1": 7, "F2": 8})]
    extra = [(HELVETICA, None), (TYPE0_MAP % 9, None), (b"<< >>", crossing_map(length, count, length))]
    return raw_pdf_pages(pages, extra), doi


def narrow_map(length, count, font):
    # `count` ranges one code wide (the last byte a few), every byte taking
    # all its values, in a pattern that deflates well enough for twenty
    # maps near the cap to fit one file; then the range 40 to 7F.
    parts = [b"%d begincodespacerange\n" % (count + 1)]
    for k in range(count):
        j, b = k & 255, (k >> 8) + 16 * font
        lo = [j, (j * 7) & 255, (j * 13) & 255][:length - 1] + [b & 255]
        hi = lo[:-1] + [min(255, lo[-1] + ((b >> 8) & 3))]
        parts.append(b"<%s><%s>" % (bytes(lo).hex().upper().encode(), bytes(hi).hex().upper().encode()))
    low, high = b"40" * length, b"7F" * length
    parts.append(b"<%s><%s>\nendcodespacerange\n1 beginbfchar <%s> <0041> endbfchar\n" % (low, high, low))
    return b"".join(parts)


def twenty_maps(length):
    # Twenty fonts, each with a map of its own near the cap on a map's data,
    # each drawn with once.
    count = 8_300_000 // (4 * length + 4) - 1
    fonts = {"F1": 5}
    content = shown_doi("10.1000/twenty%d" % length) + b"BT 72 700 Td "
    extra = [(HELVETICA, None)]
    for f in range(20):
        fonts["F%d" % (f + 2)] = 6 + f
        content += b"/F%d 10 Tf <%s> Tj " % (f + 2, b"40" * length * 10)
        extra.append((TYPE0_MAP % (26 + f), None))
    extra += [(b"<< >>", narrow_map(length, count, f)) for f in range(20)]
    return raw_pdf(content + b"ET\n", fonts, extra), "10.1000/twenty%d" % length


def drawn_widths():
    # A composite font whose /W holds 1,000,000 entries, drawn with.
    w = b"[" + b" ".join(b"%d [%d]" % (i, 500 + i % 7) for i in range(500_000)) + b"]"
    type0 = b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts [7 0 R] >>"
    cid = b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /W 8 0 R >>"
    content = shown_doi("10.1000/drawnwidths") + b"BT /F2 10 Tf 72 700 Td <004100420043> Tj ET\n"
    return (raw_pdf(content, {"F1": 5, "F2": 6}, [(HELVETICA, None), (type0, None), (cid, None), (w, None)]),
            "10.1000/drawnwidths")


def own_descendant():
    # A composite font that is its own descendant, drawn with.
    type0 = b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts [6 0 R] /W [1 [500]] >>"
    content = shown_doi("10.1000/descendant") + b"BT /F2 10 Tf 72 700 Td <00410042> Tj ET\n"
    return raw_pdf(content, {"F1": 5, "F2": 6}, [(HELVETICA, None), (type0, None)]), "10.1000/descendant"


def width_chain():
    # A /W reached through 100 references one after another, and each item
    # of its array a reference too.
    chain = [(b"%d 0 R" % (9 + i), None) for i in range(99)]
    w = b"[1 [" + b" ".join(b"%d 0 R" % (108 + i) for i in range(50)) + b"]]"
    numbers = [(b"%d" % (500 + i), None) for i in range(50)]
    type0 = b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts [7 0 R] >>"
    cid = b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /W 8 0 R >>"
    content = shown_doi("10.1000/chain") + b"BT /F2 10 Tf 72 700 Td <00010002> Tj ET\n"
    return (raw_pdf(content, {"F1": 5, "F2": 6}, [(HELVETICA, None), (type0, None), (cid, None)] + chain
                    + [(w, None)] + numbers), "10.1000/chain")


def font_stream():
    # A font entry that is a stream, drawn with.
    content = shown_doi("10.1000/fontstream") + b"BT /F2 10 Tf 72 700 Td (abc) Tj ET\n"
    return (raw_pdf(content, {"F1": 5, "F2": 6}, [(HELVETICA, None), (b"<< /Type /Font /Subtype /Type1 >>", b"x")]),
            "10.1000/fontstream")


def cmaps_naming_each_other():
    # Two maps, each naming the other with usecmap, drawn with.
    a = b"/B usecmap 1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfchar <0041> <0041> endbfchar\n"
    b = b"/A usecmap 1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfchar <0042> <0042> endbfchar\n"
    content = (shown_doi("10.1000/usecmap") + b"BT /F2 10 Tf 72 700 Td <00410042> Tj /F3 10 Tf <00410042> Tj ET\n")
    return (raw_pdf(content, {"F1": 5, "F2": 6, "F3": 7},
                    [(HELVETICA, None), (TYPE0_MAP % 8, None), (TYPE0_MAP % 9, None),
                     (b"<< /CMapName /A /UseCMap 9 0 R >>", a), (b"<< /CMapName /B /UseCMap 8 0 R >>", b)]),
            "10.1000/usecmap")


FONT_COSTS = {"crossing3": lambda: crossing(3), "crossing4": lambda: crossing(4),
              "twenty4": lambda: twenty_maps(4), "twenty3": lambda: twenty_maps(3), "drawnwidths": drawn_widths,
              "descendant": own_descendant, "chain": width_chain, "fontstream": font_stream,
              "usecmap": cmaps_naming_each_other}


# ---- the same costs as producers spell them, for fonts_bench.sh ----
#
# CMaps written in blocks of at most 100 entries, width arrays in object
# streams, maps shared by fonts that take turns: each file holds what a
# page above holds or what a real producer writes, so that a reader
# whose cost depends on the spelling shows it.


def raw_pdf_streams(pages, extra_objects, packed=(), pad=0):
    """raw_pdf_pages' document with the objects numbered in `packed` (none of
    them a stream) written into one deflated object stream, followed by
    `pad` bytes of white space in its data, and a cross-reference stream."""
    first_extra = 3 + 2 * len(pages)
    objects = [(b"<< /Type /Catalog /Pages 2 0 R >>", None),
               (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (3 + 2 * i) for i in range(len(pages)))
                + b"] /Count %d >>" % len(pages), None)]
    for i, (content, fonts) in enumerate(pages):
        objects.append((b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                        + b" ".join(b"/%s %d 0 R" % (name.encode(), num) for name, num in fonts.items())
                        + b" >> >> /Contents %d 0 R >>" % (4 + 2 * i), None))
        objects.append((b"<< >>", content))
    objects += list(extra_objects)
    assert len(objects) >= first_extra - 1
    packed = sorted(set(packed))
    stream_num = len(objects) + 1
    xref_num = stream_num + (1 if packed else 0)
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    entries = {}
    for num, (dictionary, data) in enumerate(objects, 1):
        if num in packed:
            continue
        entries[num] = (1, len(out), 0)
        out += b"%d 0 obj\n" % num
        if data is None:
            out += dictionary + b"\nendobj\n"
        else:
            z = zlib.compress(data, 9)
            out += dictionary[:-2] + b"/Filter /FlateDecode /Length %d >>\nstream\n" % len(z) + z
            out += b"\nendstream\nendobj\n"
    if packed:
        head, body = [], bytearray()
        for index, num in enumerate(packed):
            head.append(b"%d %d" % (num, len(body)))
            body += objects[num - 1][0] + b"\n"
            entries[num] = (2, stream_num, index)
        head = b" ".join(head) + b"\n"
        z = zlib.compress(head + bytes(body) + b" " * pad, 9)
        entries[stream_num] = (1, len(out), 0)
        out += (b"%d 0 obj\n<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>\nstream\n"
                % (stream_num, len(packed), len(head), len(z)) + z + b"\nendstream\nendobj\n")
    entries[xref_num] = (1, len(out), 0)
    rows = b"\x00\x00\x00\x00\x00\xff\xff"
    for num in range(1, xref_num + 1):
        kind, a, b = entries[num]
        rows += bytes([kind]) + a.to_bytes(4, "big") + b.to_bytes(2, "big")
    z = zlib.compress(rows, 9)
    xref = len(out)
    out += (b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length %d >>\nstream\n"
            % (xref_num, xref_num + 1, len(z)) + z + b"\nendstream\nendobj\n")
    out += b"startxref\n%d\n%%%%EOF\n" % xref
    return bytes(out)


def in_blocks(entries, keyword, size=100):
    """`entries` (lines of one kind) as a CMap writes them: blocks of at
    most `size`, each "n beginKEYWORD ... endKEYWORD"."""
    out = []
    for at in range(0, len(entries), size):
        block = entries[at:at + size]
        out.append(b"%d begin%s\n" % (len(block), keyword) + b"".join(block) + b"end%s\n" % keyword)
    return b"".join(out)


def crossing_map_blocks(length, count, seed):
    # crossing_map's ranges in blocks of 100, one range a line.
    whole = crossing_map(length, count, seed)
    head, rest = whole.split(b"\n", 1)
    ranges_text, tail = rest.split(b"\nendcodespacerange\n", 1)
    ranges = [m + b"\n" for m in re.findall(rb"<[0-9A-F]+><[0-9A-F]+>", ranges_text)]
    return in_blocks(ranges, b"codespacerange") + tail


def crossing_blocks(length):
    # crossing(length) with its codespace written in blocks of 100.
    count, codes = (480_000, 2_500_000) if length == 3 else (415_000, 2_000_000)
    drawn = b"BT /F2 10 Tf 72 700 Td " + literal(bytes(0x60 + i % 16 for i in range(length * codes))) + b" Tj ET\n"
    doi = "10.1000/blocks%d" % length
    pages = [(shown_doi(doi) + drawn, {"F1": 7, "F2": 8}), (drawn, {"F1": 7, "F2": 8})]
    extra = [(HELVETICA, None), (TYPE0_MAP % 9, None), (b"<< >>", crossing_map_blocks(length, count, length))]
    return raw_pdf_pages(pages, extra), doi


def width_references():
    # A /W of 10,000 references to one array of 10,000 numbers, after a
    # first item that is no start code: nothing after it is read.
    w = b"[-1 " + b"8 0 R " * 10_000 + b"]"
    numbers = b"[" + b" ".join(b"%d" % (500 + i % 7) for i in range(10_000)) + b"]"
    type0 = b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts [7 0 R] >>"
    cid = b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /W 9 0 R >>"
    content = shown_doi("10.1000/wrefs") + b"BT /F2 10 Tf 72 700 Td <004100420043> Tj ET\n"
    return (raw_pdf(content, {"F1": 5, "F2": 6}, [(HELVETICA, None), (type0, None), (cid, None),
                                                  (numbers, None), (w, None)]), "10.1000/wrefs")


def width_references_used():
    # A /W whose 10,000 entries each give CIDs from 0 on the widths of one
    # array of 10,000 numbers, by reference: the array is read once.
    w = b"[" + b"0 8 0 R " * 10_000 + b"]"
    numbers = b"[" + b" ".join(b"%d" % (500 + i % 7) for i in range(10_000)) + b"]"
    type0 = b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts [7 0 R] >>"
    cid = b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /W 9 0 R >>"
    content = shown_doi("10.1000/wrefsused") + b"BT /F2 10 Tf 72 700 Td <004100420043> Tj ET\n"
    return (raw_pdf(content, {"F1": 5, "F2": 6}, [(HELVETICA, None), (type0, None), (cid, None),
                                                  (numbers, None), (w, None)]), "10.1000/wrefsused")


def many_small_maps(length, fonts=500, ranges=1_100):
    # `fonts` fonts, each with a map of its own of `ranges` codespace
    # ranges of `length` bytes spread over every byte's values (some 18 KB
    # a map, in blocks of 100), each drawn with once.
    rng = random.Random(length * 1000 + fonts)
    names = {"F1": 5}
    content = shown_doi("10.1000/many%d" % length) + b"BT 72 700 Td "
    extra = [(HELVETICA, None)]
    maps = []
    for f in range(fonts):
        names["F%d" % (f + 2)] = 6 + f
        extra.append((TYPE0_MAP % (6 + fonts + f), None))
        lines = []
        for _ in range(ranges):
            lo = [rng.randrange(256) for _ in range(length)]
            hi = [min(255, v + rng.randrange(8)) for v in lo]
            lines.append(b"<%s><%s>\n" % (bytes(lo).hex().upper().encode(), bytes(hi).hex().upper().encode()))
        low, high = b"40" * length, b"7F" * length
        lines.append(b"<%s><%s>\n" % (low, high))
        maps.append((b"<< >>", in_blocks(lines, b"codespacerange")
                     + b"1 beginbfrange <%s> <%s> <0041> endbfrange\n" % (low, high)))
        content += b"/F%d 10 Tf <%s> Tj " % (f + 2, b"41" * length)
    return raw_pdf(content + b"ET\n", names, extra + maps), "10.1000/many%d" % length


def large_map(entries, length=3):
    # A map of `entries` bfchar entries of `length`-byte codes, in blocks of
    # 100, as a large CID font's map is written.
    cs = b"1 begincodespacerange <%s> <%s> endcodespacerange\n" % (b"00" * length, b"FF" * length)
    lines = [b"<%0*X> <%04X>\n" % (2 * length, 0x010000 + k * 3, 0x4E00 + k % 20_000) for k in range(entries)]
    return cs + in_blocks(lines, b"bfchar")


def padded_w(pad):
    # A few widths, with `pad` bytes of comments among them.
    line = b"% " + b"w" * 76 + b"\n"
    return b"[1 [500 600]\n" + line * (pad // len(line)) + b"3 [700]]"


def taking_turns(shared, switches, pad):
    # Two composite fonts drawn in turn `switches` times, with a map of
    # 150,000 entries: one map both refer to (`shared`), or a copy each.
    # Each font's /W is an object of its own holding a few numbers among
    # `pad` bytes of comments.
    name = "switching" if shared else "twocopies"
    cmap = large_map(150_000)
    def font(map_num, cid_num):
        return (b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode %d 0 R "
                b"/DescendantFonts [%d 0 R] >>" % (map_num, cid_num))
    cid = b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /W %d 0 R >>"
    # Objects from 5: Helvetica, the two fonts (6, 7), their CID fonts (8, 9),
    # their /W (10, 11), the maps (12, 13).
    second_map = 12 if shared else 13
    extra = [(HELVETICA, None), (font(12, 8), None), (font(second_map, 9), None), (cid % 10, None), (cid % 11, None),
             (padded_w(pad), None), (padded_w(pad), None), (b"<< >>", cmap)]
    if not shared:
        extra.append((b"<< >>", cmap))
    turn = b"/F2 10 Tf <010000010003> Tj /F3 10 Tf <010006010009> Tj\n"
    content = shown_doi("10.1000/%s" % name) + b"BT 72 700 Td " + turn * switches + b"ET\n"
    return raw_pdf(content, {"F1": 5, "F2": 6, "F3": 7}, extra), "10.1000/%s" % name


def widths_in_object_stream(fonts=300, pad=7_000_000):
    # `fonts` composite fonts, each drawn with once, whose small /W arrays
    # share one object stream, padded to near the cap on decoded data.
    names = {"F1": 5}
    extra = [(HELVETICA, None)]
    first_font = 6
    first_cid = first_font + fonts
    first_w = first_cid + fonts
    content = shown_doi("10.1000/ostream") + b"BT 72 700 Td "
    for f in range(fonts):
        names["F%d" % (f + 2)] = first_font + f
        extra.append((b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H "
                      b"/DescendantFonts [%d 0 R] >>" % (first_cid + f), None))
        content += b"/F%d 10 Tf <00410042> Tj " % (f + 2)
    for f in range(fonts):
        extra.append((b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /W %d 0 R >>" % (first_w + f), None))
    for f in range(fonts):
        extra.append((b"[1 [" + b" ".join(b"%d" % (400 + (f + i) % 300) for i in range(60)) + b"]]", None))
    packed = range(first_w, first_w + fonts)
    return (raw_pdf_streams([(content + b"ET\n", names)], extra, packed, pad), "10.1000/ostream")


def narrow_map_blocks(length, count, font):
    # narrow_map's ranges in blocks of 100, one range a line.
    lines = []
    for k in range(count):
        j, b = k & 255, (k >> 8) + 16 * font
        lo = [j, (j * 7) & 255, (j * 13) & 255][:length - 1] + [b & 255]
        hi = lo[:-1] + [min(255, lo[-1] + ((b >> 8) & 3))]
        lines.append(b"<%s><%s>\n" % (bytes(lo).hex().upper().encode(), bytes(hi).hex().upper().encode()))
    low, high = b"40" * length, b"7F" * length
    lines.append(b"<%s><%s>\n" % (low, high))
    return in_blocks(lines, b"codespacerange") + b"1 beginbfchar <%s> <0041> endbfchar\n" % low


def forty_maps(length=4):
    # Forty fonts, each drawn with once, each with a map of its own of
    # 200,000 ranges in blocks of 100.
    fonts = {"F1": 5}
    content = shown_doi("10.1000/forty%d" % length) + b"BT 72 700 Td "
    extra = [(HELVETICA, None)]
    for f in range(40):
        fonts["F%d" % (f + 2)] = 6 + f
        content += b"/F%d 10 Tf <%s> Tj " % (f + 2, b"40" * length * 10)
        extra.append((TYPE0_MAP % (46 + f), None))
    extra += [(b"<< >>", narrow_map_blocks(length, 200_000, f)) for f in range(40)]
    return raw_pdf(content + b"ET\n", fonts, extra), "10.1000/forty%d" % length


SPELLINGS = {"blocks3": lambda: crossing_blocks(3), "blocks4": lambda: crossing_blocks(4),
             "wrefs": width_references, "wrefsused": width_references_used,
             "many3": lambda: many_small_maps(3), "many4": lambda: many_small_maps(4),
             "switching": lambda: taking_turns(True, 4_000, 4_000_000),
             "twocopies": lambda: taking_turns(False, 200, 100),
             "ostream": widths_in_object_stream, "forty4": forty_maps}


def generate_spellings(out_dir, only=None):
    write_costly_pages(out_dir, "spelled", {k: v for k, v in SPELLINGS.items() if not only or k in only})


def generate_font_costs(out_dir):
    write_costly_pages(out_dir, "fonts", FONT_COSTS)


def generate_hostile(out_dir):
    write_costly_pages(out_dir, "hostile", HOSTILE)


def write_costly_pages(out_dir, prefix, pages):
    """Each of `pages` (kind -> function giving its bytes and its DOI) as
    OUT_DIR/prefix-kind.pdf, and its outcome added to expected.jsonl."""
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    for kind, make in pages.items():
        data, value = make()
        name = f"{prefix}-{kind}.pdf"
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        outcome = {"matched": identifier("doi", value, {"page": 1})}
        lines.append(json.dumps({"file": name, "kind": kind, "outcome": outcome}, separators=(",", ":")))
    with open(os.path.join(out_dir, "expected.jsonl"), "a") as f:
        f.write("\n".join(lines) + "\n")


def main(argv):
    if len(argv) >= 1 and argv[0] == "check":
        if len(argv) != 3:
            raise SystemExit(__doc__)
        return check(argv[1], argv[2])
    if len(argv) >= 1 and argv[0] == "hostile":
        if len(argv) != 2:
            raise SystemExit(__doc__)
        generate_hostile(argv[1])
        return 0
    if len(argv) >= 1 and argv[0] == "spellings":
        if len(argv) < 2:
            raise SystemExit(__doc__)
        generate_spellings(argv[1], argv[2:])
        return 0
    if len(argv) >= 1 and argv[0] == "font-costs":
        if len(argv) != 2:
            raise SystemExit(__doc__)
        generate_font_costs(argv[1])
        return 0
    if not argv or argv[0].startswith("-"):
        raise SystemExit(__doc__)
    out_dir, count, seed = argv[0], 40, 1
    rest = argv[1:]
    while rest:
        if rest[0] == "--count" and len(rest) > 1:
            count = int(rest[1])
        elif rest[0] == "--seed" and len(rest) > 1:
            seed = int(rest[1])
        else:
            raise SystemExit(__doc__)
        rest = rest[2:]
    generate(out_dir, count, seed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
