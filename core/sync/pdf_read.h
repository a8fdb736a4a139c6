// Reading a PDF of a linked folder for identification: the limits every read
// works within.
#pragma once

#include <chrono>
#include <cstdint>

namespace mo::sync {

// The limits of PDF identification; one record fixed at start-up in the
// sync settings.
struct PdfLimits {
  std::chrono::milliseconds timeout{10'000};     // how long a read may take
  uint64_t max_pdf_bytes = 67'108'864;           // largest PDF whose content is read
  uint64_t max_page_text_bytes = 65'536;         // text kept from one page
  uint64_t max_decompressed_bytes = 8'388'608;   // decoded stream data: one page's content, one font's CMap
  uint32_t max_pages = 2;                        // pages whose text is read, from the first
};

}  // namespace mo::sync
