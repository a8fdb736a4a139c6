// Reading a PDF of a linked folder for identification: its Info strings,
// its XMP packet and the text of its first pages, under a time limit.
//
// PDFs from users' folders can be broken, huge or hostile, so the parsing
// runs in a helper program, mo-pdf-reader, started for each read with
// limits on its memory and processor time and killed at the deadline. A
// crash, a limit reached or an answer cut short ends as `malformed`; the
// program itself is never at risk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/pdf/read_limits.h"

namespace mo::pdf {

// Why reading a PDF failed; the folder sync keeps it in the PDF's record.
enum class ReadFailure : uint8_t { Empty, TooLarge, NotPdf, Encrypted, Malformed, TimedOut, Io };

struct PageText {
  uint32_t page = 0;  // 1 for the first page in page-tree order
  std::string text;   // at most max_page_text_bytes, whole UTF-8 characters
  bool operator==(const PageText&) const = default;
};

struct PdfText {
  std::vector<std::string> info;    // the Info dictionary's direct strings, in stored order
  std::vector<PageText> pages;      // at most max_pages, in page order
  std::optional<std::string> xmp;   // the XMP packet as UTF-8
  bool operator==(const PdfText&) const = default;
};

using PdfReadResult = Result<PdfText, ReadFailure>;

// Reads a PDF's texts in the helper, waiting until `limits.timeout` has
// passed on the monotonic clock. Blocks the calling thread: call it from a
// blocking worker. Failures: not_pdf, encrypted, malformed (also a helper
// that crashes, hits a limit or answers badly), timed_out (the helper is
// killed), io (the helper cannot be started).
PdfReadResult read_pdf_with_timeout(std::string bytes, const PdfLimits& limits,
                                    const PdfReaderProgram& program = {});

// What the helper's reader thread does with the bytes: the header test, the
// load, the encryption test, then the Info strings, the XMP packet and the
// page texts, each of which degrades instead of failing.
PdfReadResult pdf_reader_thread(std::string bytes, const PdfLimits& limits);

// An Info string: UTF-16BE after a FE FF byte-order mark (an odd last byte
// dropped, a lone surrogate as U+FFFD), otherwise ISO-8859-1.
std::string decode_info_string(std::string_view bytes);

// The helper's answer on its standard output, and its strict reading:
// nullopt unless `answer` is exactly one whole answer.
std::string encode_pdf_answer(const PdfReadResult& result);
std::optional<PdfReadResult> decode_pdf_answer(std::string_view answer);
// The largest answer the parent reads for these limits.
uint64_t pdf_answer_cap(const PdfLimits& limits);

}  // namespace mo::pdf
