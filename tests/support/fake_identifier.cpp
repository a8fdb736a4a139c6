/*
 * Identifies a file from its bytes and name without parsing it. Each call records the path, runs
 * the test's hook, reads the file and picks an outcome: the scripted answer for those bytes, else
 * a rule on how the file starts and what it is called. The mutex is held only for the bookkeeping,
 * not during the hook or the read.
 */
#include "support/fake_identifier.h"

#include <sys/stat.h>

#include "core/base/crypto.h"
#include "core/sync/ids.h"
#include "core/sync/scan.h"
#include "support/temp_dir.h"

namespace mo::testing {

void FakeIdentifier::answer(std::string bytes, sync::IdOutcome outcome) {
  std::lock_guard g(mu_);
  answers_.insert_or_assign(std::move(bytes), std::move(outcome));
}

void FakeIdentifier::before_read(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard g(mu_);
  hook_ = std::move(hook);
}

std::vector<std::filesystem::path> FakeIdentifier::reads() const {
  std::lock_guard g(mu_);
  return reads_;
}

size_t FakeIdentifier::count() const {
  std::lock_guard g(mu_);
  return reads_.size();
}

Result<sync::PdfIdentification, std::string> FakeIdentifier::identify_pdf_file(
    const std::filesystem::path& path, const pdf::PdfLimits&, const pdf::PdfReaderProgram&) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard g(mu_);
    reads_.push_back(path);
    // Copied so that it can run unlocked: the hook may then call answer or reads on this object.
    hook = hook_;
  }
  if (hook) hook(path);
  // Comes after the hook, so size and time belong to the rewritten file, and a file the hook
  // deleted fails here.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::string("cannot open ") + path.string());
  std::string bytes = read_file(path);
  sync::PdfIdentification out;
  out.sha256 = crypto::sha256_hex(bytes);
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime = sync::file_time_nanos(st.st_mtim);
  {
    std::lock_guard g(mu_);
    if (auto it = answers_.find(bytes); it != answers_.end()) {
      out.outcome = it->second;
      return out;
    }
  }
  // Reached only without a scripted answer, so a test can script a match even for bytes lacking
  // this header. In the next test stem() drops the last extension: "2401.00001.pdf" is tried as
  // "2401.00001".
  if (!bytes.starts_with("%PDF-")) {
    out.outcome = sync::IdOutcome::could_not_read(sync::ReadFailure::NotPdf);
  } else if (auto id = sync::normalize_arxiv_id(path.stem().string())) {
    out.outcome = sync::IdOutcome::matched({sync::IdKind::Arxiv, *id, sync::IdSource::file_name()});
  } else {
    out.outcome = sync::IdOutcome::unidentified();
  }
  return out;
}

}  // namespace mo::testing
