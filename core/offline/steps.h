// The ten steps of a paper save, each run by the step loop with the save's
// context: the record steps (meta, insights, references, citations,
// evidence), the text and figures, the PDF, the full-text index and the
// manifest. Each writes its files through the bundle writer and gives
// nothing or the error that ends the save.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/offline/errors.h"
#include "core/offline/save.h"

namespace mo::offline {

OfflineResult<Unit> meta_step(SaveContext& ctx);
OfflineResult<Unit> transcript_step(SaveContext& ctx);
OfflineResult<Unit> figures_step(SaveContext& ctx);
OfflineResult<Unit> pdf_step(SaveContext& ctx);
OfflineResult<Unit> insights_step(SaveContext& ctx);
OfflineResult<Unit> references_step(SaveContext& ctx);
OfflineResult<Unit> citations_step(SaveContext& ctx);
OfflineResult<Unit> evidence_step(SaveContext& ctx);
OfflineResult<Unit> index_step(SaveContext& ctx);
OfflineResult<Unit> manifest_step(SaveContext& ctx);

// Runs the step named `step` (one of kSaveSteps).
OfflineResult<Unit> run_save_step(SaveContext& ctx, std::string_view step);

// Limits of the steps that are not the library's settings.
inline constexpr int kTranscriptWindowsPerRun = 200;
inline constexpr int kReferencePageLimit = 200;
inline constexpr int kReferencePages = 10;

// Every byte but ASCII letters, digits and "-._~" as "%XY" (upper-case hex):
// a figure name as one segment of the image request path.
std::string percent_encode_segment(std::string_view text);

// `name`, or the first of name-2, name-3, … (the number before the last
// full stop, unless that stop opens the name) not yet in `taken`; the name
// given out is added to `taken`.
std::string figure_unique_name(const std::string& name, std::set<std::string>& taken);

// Drops the saved PDF (row and file) and records "none" with `reason`; the
// record is written when the step is recorded.
OfflineResult<Unit> clear_bundle_pdf(SaveContext& ctx, std::string reason);

// The text with the query and fragment of every http(s) address cut off:
// PDF links are signed, and a reason or error text that quotes one must
// not carry its signature into the store, the manifest or the page.
std::string strip_url_queries(std::string_view text);

}  // namespace mo::offline
