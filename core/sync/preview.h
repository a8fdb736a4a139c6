// Looking at a folder before it is linked: one scan of it, then each PDF the
// scan found identified in turn, every piece of work on the blocking pool so
// the caller's thread never walks, hashes or parses. How the results are
// counted and reported belongs to the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <system_error>

#include "core/base/result.h"
#include "core/base/runtime.h"
#include "core/sync/identify.h"
#include "core/pdf/read_limits.h"
#include "core/sync/scan.h"

namespace mo::sync {

// A task that gave no output: the pool no longer takes work, the task ended
// abnormally, or the caller stopped waiting.
struct TaskFailed {
  std::string text;
  bool operator==(const TaskFailed&) const = default;
};

template <class T>
using TaskOutput = Result<T, TaskFailed>;

using PreviewScanOutput = TaskOutput<Result<FolderScan, std::error_code>>;
using PreviewIdentifyOutput = TaskOutput<Result<PdfIdentification, FileError>>;

// Scans `folder` with no known files, so every PDF is hashed and new.
OneShot<PreviewScanOutput> preview_scan_blocking(BlockingPool& pool, std::filesystem::path folder,
                                                 ScanLimits limits);

// Identifies the PDF at `full_path` (the folder joined with a scanned path).
OneShot<PreviewIdentifyOutput> preview_identify_blocking(BlockingPool& pool, std::filesystem::path full_path,
                                                         pdf::PdfLimits limits, pdf::PdfReaderProgram reader = {});

// The preview's order of work: the scan, awaited; then, when it succeeded,
// each of its `files` in path order, one identification awaited before the
// next is started, handed to `each` as it completes. A successful scan is
// handed to `scanned` before the first identification starts. Returns the
// scan's output. A stop request ends the wait for the current task and skips
// the rest (the scan's output is then TaskFailed).
PreviewScanOutput run_preview_tasks(
    BlockingPool& pool, const std::filesystem::path& folder, const ScanLimits& scan_limits,
    const pdf::PdfLimits& pdf_limits, const pdf::PdfReaderProgram& reader, std::stop_token stop,
    const std::function<void(const ScannedFile&, const PreviewIdentifyOutput&)>& each,
    const std::function<void(const FolderScan&)>& scanned = {});

}  // namespace mo::sync
