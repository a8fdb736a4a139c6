// A stand-in for the PDF identifier: it reads the file as the real one does
// (hash, size and time of the bytes it read) and answers from a table of
// contents, else by the file's name: a file that does not start "%PDF-" is
// not a PDF, a name that is an arXiv id gives that id, anything else none.
// Tests can rewrite the file just before it is read, and count the reads.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/sync/identification.h"

namespace mo::testing {

class FakeIdentifier final : public sync::PdfIdentifier {
 public:
  // A file whose bytes are exactly `bytes` gives `outcome`.
  void answer(std::string bytes, sync::IdOutcome outcome);
  // Runs with the file's path before it is read.
  void before_read(std::function<void(const std::filesystem::path&)> hook);
  // The paths read, relative to nothing (as given), in order.
  std::vector<std::filesystem::path> reads() const;
  size_t count() const;

  Result<sync::PdfIdentification, std::string> identify_pdf_file(
      const std::filesystem::path& path, const pdf::PdfLimits& limits,
      const pdf::PdfReaderProgram& reader) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, sync::IdOutcome> answers_;
  std::function<void(const std::filesystem::path&)> hook_;
  std::vector<std::filesystem::path> reads_;
};

}  // namespace mo::testing
