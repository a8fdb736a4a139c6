// Reading a saved paper back for the offline reader: the reader's reply
// record (SavedPaperView) and its JSON, the mo-offline addresses of its
// figures, the bundle's JSON files with signed storage links removed, and
// locating the saved PDF. Nothing here writes to the store or to disk.
//
// These take the pieces they read rather than the offline library's context:
// the store and the paper's bundle folder (which the caller computes with
// bundle_dir from `OfflineLibrary::offline_root`). They block on
// store and file work and belong on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/command_error.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/store/store.h"

namespace mo::offline {

// What the reader pages pass as the figure address base.
inline constexpr std::string_view kFigureUrlBase = "mo-offline://localhost/";

struct TranscriptView {
  std::optional<std::string> status;
  std::optional<std::string> reason;
  // paper.md, only for a transcript that "succeeded" and a file that reads as UTF-8.
  std::optional<std::string> markdown;
  bool operator==(const TranscriptView&) const = default;
};

struct FigureView {
  std::string path;  // the bundle file's rel_path as stored
  std::string url;   // where the mo-offline scheme serves it
  bool operator==(const FigureView&) const = default;
};

struct PdfAvailability {
  bool available = false;  // pdf_status is exactly "ok"
  std::optional<std::string> status;
  std::optional<std::string> reason;
  bool operator==(const PdfAvailability&) const = default;
};

struct NoteView {
  int64_t project_id = 0;
  std::string project_name;  // empty when the project has no row
  std::string title;
  std::string body_md;
  bool operator==(const NoteView&) const = default;
};

// One saved paper as the reader shows it. The JSON members hold null when
// their file is missing, unreadable or not JSON.
struct SavedPaperView {
  int64_t paper_id = 0;
  json::OrderedJson meta;
  TranscriptView transcript;
  std::vector<FigureView> figures;
  PdfAvailability pdf;
  json::OrderedJson insights;
  json::OrderedJson references;
  json::OrderedJson citations;
  json::OrderedJson evidence;
  std::vector<NoteView> notes;  // every note of every project holding the paper
};

// The reply object, keys in the reader's order; absent values as null,
// empty lists as [].
json::OrderedJson saved_paper_view_to_json(const SavedPaperView& view);

// `base` + "papers/{id}" + "/{piece}" for every piece of `rel_path` split at
// each slash (empty pieces kept). Each piece has every byte but A-Z, a-z,
// 0-9 and "-._~" written as "%XX" (upper-case hexadecimal), so a name with a
// "#", "?" or "%" reaches the scheme whole and decodes back to itself.
std::string figure_url(std::string_view base, int64_t paper_id, std::string_view rel_path);

// Builds the view of a ready bundle. The first failure ends it: a store error
// as library_read_error; no bundle row "not_found" ("That paper is not saved
// on this computer."); a bundle still saving or failed "not_available"
// ("That paper is not fully saved yet."). A missing or broken file is never
// an error: its member is null. Reads only; several may run at once.
Result<SavedPaperView, app::CommandError> offline_read_paper_blocking(
    store::LibraryStore& store, const std::filesystem::path& bundle_dir,
    std::string_view figure_base, int64_t paper_id);

// `name` (a bundle-relative path) under `bundle_dir`, parsed as one JSON
// document with signed storage links dropped. Never fails: a refused path,
// a missing, unreadable or non-regular file, or bad JSON all give nullopt.
std::optional<json::OrderedJson> read_bundle_json(const std::filesystem::path& bundle_dir,
                                                  std::string_view name);

// Replaces with null every string, at any depth, that starts with "http://"
// or "https://" (lower-case scheme only) and whose ASCII-lower-cased text
// holds "x-amz-signature", "x-amz-credential" or "awsaccesskeyid": such a
// link is expired by the time the reader shows it, and it carries a
// credential that has no business in the page. Member names are left alone.
void drop_signed_urls(json::OrderedJson& value);

// bundle_dir/paper.pdf when it exists as a regular file (links followed);
// nullopt otherwise. Neither the store nor the bundle's state is consulted.
// The caller hands the path to the system opener as an argument, never
// through a shell.
std::optional<std::filesystem::path> offline_open_pdf_blocking(
    const std::filesystem::path& bundle_dir);

}  // namespace mo::offline
