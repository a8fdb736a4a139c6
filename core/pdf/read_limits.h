// The limits every read of a PDF for identification works within, and the
// helper program that does the reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace mo::pdf {

// One record fixed at start-up in the sync settings.
struct PdfLimits {
  std::chrono::milliseconds timeout{10'000};     // how long a read may take
  uint64_t max_pdf_bytes = 67'108'864;           // largest PDF whose content is read
  uint64_t max_page_text_bytes = 65'536;         // text kept from one page
  uint64_t max_decompressed_bytes = 8'388'608;   // decoded stream data: one page's content, one font's CMap
  uint32_t max_pages = 2;                        // pages whose text is read, from the first
};

// The helper program that parses PDFs and what it may use. An empty path
// means "mo-pdf-reader" next to the running executable.
struct PdfReaderProgram {
  std::filesystem::path path;
  uint64_t address_space_bytes = 1'073'741'824;  // RLIMIT_AS of the helper
};

}  // namespace mo::pdf
