// The PDF step: where the paper's PDF can be had, downloading it into the
// bundle, and recording why a paper has none.
#include <fmt/format.h>

#include <system_error>

#include "core/api/fetch.h"
#include "core/api/records.h"
#include "core/base/text.h"
#include "core/offline/paths.h"
#include "core/offline/step_io.h"
#include "core/offline/steps.h"

namespace mo::offline {

namespace {

constexpr std::string_view kPdfName = "paper.pdf";
// The download lands here first and becomes paper.pdf only once it is
// complete and starts like a PDF, so a cut-off transfer or an HTML error
// page never replaces (or poses as) the saved copy.
constexpr std::string_view kPdfPartName = "paper.pdf.tmp";

bool starts_like_pdf(const std::filesystem::path& file) {
  auto head = read_file_head(file, 5);
  return head && *head == "%PDF-";
}

}  // namespace

std::string strip_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    size_t scheme = 0;
    if (text::starts_with_ci(rest, "https://")) scheme = 8;
    else if (text::starts_with_ci(rest, "http://")) scheme = 7;
    if (scheme == 0) {
      out.push_back(text[i++]);
      continue;
    }
    // The address runs to the first blank or quoting character.
    size_t end = rest.find_first_of(" \t\r\n\"'<>`", scheme);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view address = rest.substr(0, end);
    out.append(address.substr(0, address.find_first_of("?#")));
    i += end;
  }
  return out;
}

OfflineResult<Unit> clear_bundle_pdf(SaveContext& ctx, std::string reason) {
  MO_TRY(remove_stale_bundle_file(ctx, kPdfName));
  ctx.bundle.pdf_status = "none";
  ctx.bundle.pdf_reason = strip_url_queries(reason);
  ctx.bundle.pdf_etag.reset();
  return Unit{};
}

OfflineResult<Unit> pdf_step(SaveContext& ctx) {
  const std::string link_path = fmt::format("/papers/{}/download", ctx.paper_id);
  auto link = api::api_get_json<api::DownloadLink>(*ctx.library.api, link_path, {},
                                                   api::deserialize_download_link, ctx.stop);
  if (!link) {
    const api::ApiError& e = link.error();
    if (e.kind == api::ApiError::Kind::SignedOut || e.kind == api::ApiError::Kind::NoCredentials)
      return fail(e);
    if (ctx.stop.stop_requested()) return fail(OfflineError::stopped());
    if (e.kind == api::ApiError::Kind::NotFound) return clear_bundle_pdf(ctx, "no_pdf_available");
    return clear_bundle_pdf(ctx, "link_failed: " + e.display());
  }

  MO_TRY_ASSIGN(std::filesystem::path target, offline_safe_join(ctx.bundle_dir, kPdfName));
  MO_TRY_ASSIGN(std::filesystem::path part, offline_safe_join(ctx.bundle_dir, kPdfPartName));
  MO_TRY_ASSIGN(std::optional<store::BundleFileRow> row,
                store::get_bundle_file(ctx.store(), ctx.paper_id, kPdfName));

  // The old file's bytes count as room: the new one replaces it.
  uint64_t existing = row && row->size > 0 ? static_cast<uint64_t>(row->size) : 0;
  MO_TRY_ASSIGN(uint64_t room, storage_room_left(ctx.target));
  const uint64_t pdf_max = ctx.library.settings.pdf_max_bytes;
  uint64_t limit = std::min(std::max<uint64_t>(text::sat_add(existing, room), 1), pdf_max);

  // Revalidate only a copy that is whole: a file whose size differs from its
  // row is not the one the tag describes, so a 304 must not bless it.
  std::optional<std::string> tag;
  if (ctx.bundle.pdf_etag && row) {
    auto size = regular_file_size(target);
    if (size && row->size >= 0 && *size == static_cast<uint64_t>(row->size))
      tag = ctx.bundle.pdf_etag;
  }

  remove_bundle_file(part);
  auto got = ctx.library.fetcher->fetch_to_file(link->url, part, tag, limit, ctx.stop);
  if (!got) {
    remove_bundle_file(part);
    // Stopped mid-transfer: the saved copy stays as it was, and the step
    // runs again next time.
    if (ctx.stop.stop_requested()) return fail(OfflineError::stopped());
    const api::FetchError& e = got.error();
    if (e.kind == api::FetchError::Kind::TooLarge) {
      if (limit < pdf_max) return fail(OfflineError::cap_exceeded(ctx.target.cap));
      return clear_bundle_pdf(ctx, "too_large");
    }
    return clear_bundle_pdf(ctx, "fetch_failed: " + e.display());
  }
  if (got->not_modified) {
    ctx.bundle.pdf_status = "ok";
    return Unit{};
  }
  if (!starts_like_pdf(part)) {
    remove_bundle_file(part);
    return clear_bundle_pdf(ctx, "not_a_pdf");
  }
  std::error_code ec;
  std::filesystem::rename(part, target, ec);
  if (ec) {
    remove_bundle_file(part);
    return fail(OfflineError::io(ec.message()));
  }
  MO_TRY(store::upsert_bundle_file(ctx.store(), ctx.paper_id, kPdfName, "pdf",
                                   static_cast<int64_t>(got->bytes), got->sha256));
  ctx.bundle.pdf_status = "ok";
  ctx.bundle.pdf_etag = got->etag;
  return Unit{};
}

}  // namespace mo::offline
