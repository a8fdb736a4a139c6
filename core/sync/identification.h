// The seam through which the import pass reads PDFs: the program's own
// identifier (identify_pdf_file, reading through mo-pdf-reader) in the
// program, a stand-in in tests that must not depend on what a PDF holds.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/result.h"
#include "core/sync/identify.h"
#include "core/pdf/read_limits.h"

namespace mo::sync {

class PdfIdentifier {
 public:
  virtual ~PdfIdentifier() = default;
  // Identifies the PDF at `path` within the limits, parsing it with
  // `reader`; an error text when the file could not be looked at at all.
  // Blocks.
  virtual Result<PdfIdentification, std::string> identify_pdf_file(
      const std::filesystem::path& path, const pdf::PdfLimits& limits,
      const pdf::PdfReaderProgram& reader) = 0;
};

// The program's own identification.
class ProgramPdfIdentifier final : public PdfIdentifier {
 public:
  Result<PdfIdentification, std::string> identify_pdf_file(
      const std::filesystem::path& path, const pdf::PdfLimits& limits,
      const pdf::PdfReaderProgram& reader) override {
    auto r = sync::identify_pdf_file(path, limits, reader);
    if (!r) return fail(r.error().display());
    return std::move(*r);
  }
};

}  // namespace mo::sync
