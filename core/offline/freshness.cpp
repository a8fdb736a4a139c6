/*
 * Decides whether a saved paper's text has changed at the service and acts on it. A ready bundle
 * that is due is compared by entity tag when both a link and a stored tag are at hand, otherwise
 * by the status and length from a one-character window. A change queues a refresh and leaves the
 * row alone; no change stamps checked_at, may store a newly learned tag, and may queue a PDF
 * retry. The stamp written here therefore means the text was found current, not merely looked at.
 */
#include "core/offline/freshness.h"

#include "core/api/fetchers.h"
#include "core/app/jobs.h"
#include "core/base/text.h"
#include "core/store/bundles.h"

namespace mo::offline {

namespace {

// Sets checked_at (and the learned tag, when one was learned) and nothing
// else of the row.
store::StoreResult<Unit> mark_checked(store::LibraryStore& store, int64_t paper_id,
                                      int64_t checked_at,
                                      const std::optional<std::string>& learned_tag,
                                      int64_t now) {
  return store.with([&](sql::Connection& c) -> store::StoreResult<Unit> {
    // A missing tag is bound as NULL, and COALESCE then keeps the stored one, so a check that
    // learned nothing does not erase it.
    MO_TRY_ASSIGN(auto st, c.prepare("UPDATE bundles SET checked_at = ?2, transcript_etag = "
                                     "COALESCE(?3, transcript_etag), updated_at = ?4 WHERE "
                                     "paper_id = ?1"));
    MO_TRY(st.bind_all(paper_id, checked_at, learned_tag, now));
    MO_TRY(st.run());
    return Unit{};
  });
}

bool is_signed_out(const api::ApiError& e) {
  return e.kind == api::ApiError::Kind::SignedOut || e.kind == api::ApiError::Kind::NoCredentials;
}

// Reasons a later attempt may get past: the download or its link failed.
bool pdf_worth_retrying(const store::BundleRow& b) {
  return b.pdf_status == "none" && b.pdf_reason &&
         (b.pdf_reason->starts_with("fetch_failed") || b.pdf_reason->starts_with("link_failed"));
}

}  // namespace

std::string_view freshness_outcome_text(FreshnessOutcome o) {
  switch (o) {
    case FreshnessOutcome::NotSaved: return "not_saved";
    case FreshnessOutcome::NotDue: return "not_due";
    case FreshnessOutcome::Unchanged: return "unchanged";
    case FreshnessOutcome::RefreshQueued: return "refresh_queued";
  }
  return "not_saved";
}

OfflineResult<FreshnessOutcome> check_paper_freshness(app::OfflineLibrary& library,
                                                      int64_t paper_id, std::stop_token stop) {
  const int64_t now = library.clock->unix_now();
  MO_TRY_ASSIGN(std::optional<store::BundleRow> found, store::get_bundle(*library.store, paper_id));
  if (!found || found->state != store::BundleState::Ready) return FreshnessOutcome::NotSaved;
  const store::BundleRow& b = *found;
  // Saturating, as the daily check does: a checked_at far in the past or
  // future must not wrap round into "checked a moment ago".
  if (b.checked_at && text::sat_sub(now, *b.checked_at) < library.settings.recheck_interval_s)
    return FreshnessOutcome::NotDue;

  api::ApiClient& client = *library.api;
  enum class Text { Undecided, Unchanged, Changed };
  Text text = Text::Undecided;
  std::optional<std::string> untagged_source;  // the source's address, to learn its tag

  auto link = api::get_download_link(client, paper_id, "md", stop);
  // Other link failures are not fatal: the text stays Undecided and the window below settles it.
  if (!link && is_signed_out(link.error())) return fail(link.error());
  if (link) {
    if (b.transcript_etag) {
      auto check = library.fetcher->check_etag(link->url, b.transcript_etag, stop);
      // A failed tag check also leaves Undecided and falls through to the window.
      if (check) text = check->not_modified ? Text::Unchanged : Text::Changed;
    } else {
      untagged_source = link->url;
    }
  }

  if (text == Text::Undecided) {
    MO_TRY_ASSIGN(api::TranscriptPage window,
                  api::fetch_transcript_page(client, paper_id, 0, 1, stop));
    // A bundle with no recorded status counts as changed. Lengths are compared only for succeeded
    // text: a stored 40,000 against a window's 40,120 queues a refresh.
    bool changed = !b.transcript_status || *b.transcript_status != window.status;
    if (!changed && window.status == "succeeded")
      changed = window.total_chars != b.transcript_total_chars;
    text = changed ? Text::Changed : Text::Unchanged;
  }

  if (text == Text::Changed) {
    // checked_at stays, so the next check looks again whatever the interval.
    MO_TRY(app::enqueue_job(library, app::Job::refresh_paper(paper_id)));
    return FreshnessOutcome::RefreshQueued;
  }

  std::optional<std::string> learned;
  if (untagged_source) {
    // Asked without a tag, to learn the current one for next time. A failure here is ignored, as
    // the verdict already stands.
    auto check = library.fetcher->check_etag(*untagged_source, std::nullopt, stop);
    if (check && check->etag) learned = check->etag;
  }
  MO_TRY(mark_checked(*library.store, paper_id, now, learned, now));
  // The PDF is retried only when the text is current; on a change the refresh is queued alone.
  if (pdf_worth_retrying(b)) MO_TRY(app::enqueue_job(library, app::Job::retry_pdf(paper_id)));
  return FreshnessOutcome::Unchanged;
}

}  // namespace mo::offline
