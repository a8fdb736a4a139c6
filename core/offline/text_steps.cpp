// The transcript step (the paper's text, window by window, into the working
// file "paper.md.src", resumable) and the figures step (each figure the text
// links to downloaded once, the links rewritten to the saved files).
#include <fmt/format.h>

#include <map>
#include <utility>

#include "core/base/form.h"
#include "core/api/client.h"
#include "core/api/records.h"
#include "core/base/crypto.h"
#include "core/base/text.h"
#include "core/offline/markdown.h"
#include "core/offline/paths.h"
#include "core/offline/step_io.h"
#include "core/offline/steps.h"

namespace mo::offline {

namespace {

using app::OfflineStage;
using json::SortedJson;

constexpr std::string_view kSourceName = "paper.md.src";

uint64_t as_count(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

// Removes, file and row, every saved figure not in `keep`: those an earlier
// save kept that the text no longer links to (or that the service no longer
// has). A paper whose text is not available keeps no figures and no
// "figures.json" either, also when a refresh finds its text withdrawn.
OfflineResult<Unit> drop_figures(SaveContext& ctx, const std::set<std::string>& keep,
                                 bool with_list = true) {
  MO_TRY_ASSIGN(std::vector<store::BundleFileRow> rows,
                store::list_bundle_files(ctx.store(), ctx.paper_id));
  for (const auto& r : rows) {
    bool stale = r.kind == "figure" && !keep.contains(r.rel_path);
    if (stale || (with_list && r.rel_path == "figures.json"))
      MO_TRY(remove_stale_bundle_file(ctx, r.rel_path));
  }
  return Unit{};
}

}  // namespace

std::string percent_encode_segment(std::string_view text) {
  return text::percent_encode(text, text::kUrlUnreserved);
}

std::string figure_unique_name(const std::string& name, std::set<std::string>& taken) {
  if (taken.insert(name).second) return name;
  size_t dot = name.rfind('.');
  bool has_ext = dot != std::string::npos && dot != 0;
  for (uint64_t n = 2;; ++n) {
    std::string candidate = has_ext ? fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot))
                                    : fmt::format("{}-{}", name, n);
    if (taken.insert(candidate).second) return candidate;
  }
}

OfflineResult<Unit> transcript_step(SaveContext& ctx) {
  store::BundleRow& b = ctx.bundle;
  MO_TRY_ASSIGN(std::filesystem::path source, offline_safe_join(ctx.bundle_dir, kSourceName));

  // Resume only from a working file that holds exactly the recorded number
  // of characters: a window appended whose offset was never recorded (a
  // stop between the two) makes it longer, and then the text starts again.
  int64_t offset = 0;
  if (b.transcript_next_offset > 0) {
    auto held = read_file_bytes(source);
    if (held && text::is_valid_utf8(*held) &&
        text::utf8_char_count(*held) == static_cast<uint64_t>(b.transcript_next_offset))
      offset = b.transcript_next_offset;
  }
  if (offset == 0) {
    remove_bundle_file(source);
    b.transcript_next_offset = 0;
  }
  MO_TRY_ASSIGN(AppendFile out, AppendFile::open(source));

  const std::string path = fmt::format("/papers/{}/transcript", ctx.paper_id);
  const std::string window = std::to_string(ctx.library.settings.transcript_window_chars);
  std::optional<int64_t> last_total;  // the last total_chars a window of this run gave
  for (int request = 0; request < kTranscriptWindowsPerRun; ++request) {
    api::Query query{{"offset", std::to_string(offset)}, {"limit", window}};
    MO_TRY_ASSIGN(api::TranscriptPage page,
                  api::api_get_json<api::TranscriptPage>(*ctx.library.api, path, query,
                                                         api::deserialize_transcript_page,
                                                         ctx.stop));
    if (page.total_chars) last_total = page.total_chars;

    if (page.status != "succeeded") {
      out.close();
      remove_bundle_file(source);
      b.transcript_next_offset = 0;
      if (offset > 0) {
        MO_TRY(save_bundle(ctx));
        return fail(api::ApiError::unexpected(
            path, "the transcript changed while it was being downloaded"));
      }
      // The service has no text to give (restricted, still being prepared,
      // failed): the paper is saved without it and the reader says why.
      b.transcript_status = page.status;
      b.transcript_reason = page.reason;
      b.transcript_source_url = page.source_url;
      b.transcript_total_chars = page.total_chars;
      b.transcript_sha256.reset();
      MO_TRY(remove_stale_bundle_file(ctx, "paper.md"));
      MO_TRY(remove_stale_bundle_file(ctx, kSourceName));
      return Unit{};
    }

    std::string_view markdown = page.markdown ? std::string_view(*page.markdown) : "";
    MO_TRY(check_storage_cap(ctx.target, markdown.size()));
    MO_TRY(out.append(markdown));

    if (page.next_offset) {
      if (*page.next_offset <= offset)
        return fail(api::ApiError::unexpected(
            path, fmt::format("the transcript did not advance past offset {}", offset)));
      offset = *page.next_offset;
      b.transcript_next_offset = offset;
      MO_TRY(save_bundle(ctx));
      send_save_progress(ctx, OfflineStage::Transcript, as_count(offset),
                         last_total ? as_count(*last_total) : 0);
      continue;
    }

    out.close();
    auto whole = read_file_bytes(source);
    if (!whole) return fail(OfflineError::io(fmt::format("{} could not be read", kSourceName)));
    auto chars = static_cast<int64_t>(text::utf8_char_count(text::to_valid_utf8(*whole)));
    b.transcript_status = "succeeded";
    b.transcript_reason.reset();
    b.transcript_source_url.reset();
    b.transcript_total_chars = last_total ? *last_total : chars;
    b.transcript_sha256 = crypto::sha256_hex(*whole);
    b.transcript_etag.reset();
    b.transcript_next_offset = 0;
    send_save_progress(ctx, OfflineStage::Transcript, as_count(chars), as_count(chars));
    return Unit{};
  }
  return fail(api::ApiError::unexpected(path, "too many transcript windows"));
}

OfflineResult<Unit> figures_step(SaveContext& ctx) {
  store::BundleRow& b = ctx.bundle;
  if (b.transcript_status != "succeeded") return drop_figures(ctx, {});
  MO_TRY_ASSIGN(std::filesystem::path source, offline_safe_join(ctx.bundle_dir, kSourceName));
  auto bytes = read_file_bytes(source);
  if (!bytes) {
    // Without its working file the text has to be downloaded again.
    drop_transcript_step(b.steps_done);
    MO_TRY(save_bundle(ctx));
    return fail(OfflineError::io("the transcript source file is missing"));
  }
  const std::string text = text::to_valid_utf8(*bytes);
  const std::vector<ImageLink> links = find_markdown_images(text);

  // Plan in text order, so the first link to a clashing name keeps it
  // unsuffixed; download in name order.
  std::map<std::string, std::string> plan;
  std::set<std::string> taken;
  for (const ImageLink& link : links) {
    auto name = figure_name_from_link(link.target, ctx.paper_id);
    if (!name || !is_plain_path_component(*name) || plan.contains(*name)) continue;
    plan.emplace(*name, figure_unique_name(figure_file_name(*name), taken));
  }

  const uint64_t figure_max = ctx.library.settings.figure_max_bytes;
  std::map<std::string, std::string> saved;
  uint64_t k = 0;
  for (const auto& [name, file] : plan) {
    ++k;
    const std::string rel = "figures/" + file;
    bool on_disk = false;
    MO_TRY_ASSIGN(std::optional<store::BundleFileRow> row,
                  store::get_bundle_file(ctx.store(), ctx.paper_id, rel));
    if (row) {
      MO_TRY_ASSIGN(std::filesystem::path target, offline_safe_join(ctx.bundle_dir, rel));
      auto size = regular_file_size(target);
      on_disk = size && row->size >= 0 && *size == static_cast<uint64_t>(row->size);
    }
    if (!on_disk) {
      MO_TRY_ASSIGN(uint64_t room, storage_room_left(ctx.target));
      uint64_t limit = std::min(std::max<uint64_t>(room, 1), figure_max);
      std::string path =
          fmt::format("/papers/{}/images/{}", ctx.paper_id, percent_encode_segment(name));
      auto reply = api::api_send_checked(*ctx.library.api, path, {}, limit, ctx.stop);
      if (!reply) {
        const api::ApiError& e = reply.error();
        if (e.kind == api::ApiError::Kind::NotFound) continue;
        if (e.kind == api::ApiError::Kind::TooLarge) {
          // Cut off below the figure limit: the cap, not the figure, is the reason.
          if (limit < figure_max) return fail(OfflineError::cap_exceeded(ctx.target.cap));
          continue;
        }
        return fail(e);
      }
      MO_TRY(write_bundle_file(ctx.target, rel, "figure", reply->body));
    }
    saved.emplace(name, file);
    send_save_progress(ctx, OfflineStage::Figures, k, plan.size());
  }

  std::vector<TextEdit> edits;
  SortedJson moves = SortedJson::array();
  std::set<std::pair<std::string, std::string>> listed;
  for (const ImageLink& link : links) {
    auto name = figure_name_from_link(link.target, ctx.paper_id);
    if (!name) continue;
    auto it = saved.find(*name);
    if (it == saved.end()) continue;
    std::string to = "figures/" + it->second;
    if (listed.emplace(link.target, to).second)
      moves.push_back(SortedJson{{"from", link.target}, {"to", to}});
    edits.push_back(TextEdit{link.start, link.end, std::move(to)});
  }
  MO_TRY(write_bundle_file(ctx.target, "paper.md", "transcript", apply_text_edits(text, edits)));
  MO_TRY(write_bundle_json(ctx.target, "figures.json", "figures", moves));

  std::set<std::string> keep;
  for (const auto& [name, file] : saved) keep.insert("figures/" + file);
  MO_TRY(drop_figures(ctx, keep, /*with_list=*/false));
  remove_bundle_file(source);
  return Unit{};
}

}  // namespace mo::offline
