/*
 * Scans a folder and identifies its PDFs on a blocking pool while the calling thread waits. Each
 * job delivers its answer through a one-shot cell, so a result has two layers: whether the task
 * ran to an answer, and inside it what the scan or the reading itself returned. run_preview_tasks
 * submits one file at a time, the next after the previous answer was handed to the callback, which
 * keeps the callbacks in scan order.
 */
#include "core/sync/preview.h"

#include <exception>
#include <utility>

namespace mo::sync {

namespace {

// Runs `work` once on the pool. The cell is always set: with the work's
// output, or with TaskFailed when the pool refuses the work or the work
// throws, so nobody waits for an answer that cannot come.
template <class T, class F>
OneShot<TaskOutput<T>> spawn_task(BlockingPool& pool, F work) {
  OneShot<TaskOutput<T>> cell;
  bool queued = pool.submit([cell, work = std::move(work)]() mutable {
    try {
      cell.set(TaskOutput<T>(work()));
    } catch (const std::exception& e) {
      cell.set(fail(TaskFailed{e.what()}));
    } catch (...) {
      cell.set(fail(TaskFailed{"the task ended abnormally"}));
    }
  });
  if (!queued) cell.set(fail(TaskFailed{"the blocking pool is shutting down"}));
  return cell;
}

template <class T>
TaskOutput<T> await(const OneShot<TaskOutput<T>>& cell, std::stop_token stop) {
  // A stop ends the wait, not the work: the job gets no stop token and may still run on the pool,
  // so its closure must own its arguments.
  if (auto out = cell.wait(stop)) return std::move(*out);
  return fail(TaskFailed{"stopped"});
}

}  // namespace

OneShot<PreviewScanOutput> preview_scan_blocking(BlockingPool& pool, std::filesystem::path folder,
                                                 ScanLimits limits) {
  return spawn_task<Result<FolderScan, std::error_code>>(
      pool, [folder = std::move(folder), limits] { return scan_folder(folder, limits, {}); });
}

OneShot<PreviewIdentifyOutput> preview_identify_blocking(BlockingPool& pool, std::filesystem::path full_path,
                                                         pdf::PdfLimits limits, pdf::PdfReaderProgram reader) {
  return spawn_task<Result<PdfIdentification, FileError>>(
      pool, [path = std::move(full_path), limits, reader = std::move(reader)] {
        return identify_pdf_file(path, limits, reader);
      });
}

PreviewScanOutput run_preview_tasks(
    BlockingPool& pool, const std::filesystem::path& folder, const ScanLimits& scan_limits,
    const pdf::PdfLimits& pdf_limits, const pdf::PdfReaderProgram& reader, std::stop_token stop,
    const std::function<void(const ScannedFile&, const PreviewIdentifyOutput&)>& each,
    const std::function<void(const FolderScan&)>& scanned) {
  PreviewScanOutput scan = await(preview_scan_blocking(pool, folder, scan_limits), stop);
  // Either layer ends the run here, a failed task or a failed scan, before any callback.
  if (!scan || !*scan) return scan;
  if (scanned) scanned(**scan);
  for (const ScannedFile& file : (*scan)->files) {
    if (stop.stop_requested()) return fail(TaskFailed{"stopped"});
    auto out = await(preview_identify_blocking(pool, folder / file.path, pdf_limits, reader), stop);
    // A task that failed without a stop goes to the callback as that file's result, and the loop
    // moves on.
    if (!out && stop.stop_requested()) return fail(TaskFailed{"stopped"});
    each(file, out);
  }
  return scan;
}

}  // namespace mo::sync
