// The import requests: batches of identifiers posted one at a time, a batch
// the service cannot process narrowed down to the identifier at fault, a
// batch cut to the room the service reports, and each reply item applied to
// every PDF that carries its identifier.
#include <deque>

#include <fmt/format.h>

#include "core/api/client.h"
#include "core/base/text.h"
#include "core/engine/import_requests.h"

namespace mo::engine {

// The quota text carries no figures; the numbers stay in `quota` for the caller, which cuts the
// batch by them.
std::string ImportError::display() const {
  switch (kind) {
    case Kind::Quota: return "import refused: no room left in the import allowance";
    case Kind::Refused: return fmt::format("import refused (HTTP {}): {}", status, detail);
    case Kind::Api: return api.display();
  }
  return api.display();
}

std::string import_request_body(const std::vector<std::string>& identifiers) {
  json::OrderedJson body = json::OrderedJson::object();
  body["identifiers"] = identifiers;
  return json::to_compact(body);
}

// Only 200 counts as success. A 429 becomes a quota error, any other status a refusal carrying the
// detail read from the body, and a failed send or an unreadable reply an API error.
// `send_import_batch` chooses its next step by that kind.
Result<api::ImportsReply, ImportError> post_import_batch(api::ApiClient& client,
                                                         int64_t project_id,
                                                         const std::vector<std::string>& batch,
                                                         std::stop_token stop) {
  api::ApiRequest request;
  request.method = api::HttpMethod::Post;
  request.path = fmt::format("/projects/{}/imports", project_id);
  request.json_body = import_request_body(batch);
  // A 429 here is an answer about the allowance, and the caller needs its body to cut or stop the
  // batch, so it must come back at once.
  request.retry_on_429 = false;
  request.retry_on_503 = true;
  auto resp = api::api_send(client, request, stop);
  if (!resp) return fail(ImportError::from_api(resp.error()));
  if (resp->status == 200) {
    auto reply = api::parse_imports_reply(resp->body, request.path);
    if (!reply) return fail(ImportError::from_api(reply.error()));
    return std::move(*reply);
  }
  if (resp->status == 429) {
    // A body that does not read is a quota that says nothing.
    auto quota = api::parse_quota(resp->body);
    return fail(ImportError::quota_refused(quota ? std::move(*quota) : api::Quota{}));
  }
  return fail(ImportError::refused(resp->status, api::error_detail_from_body(resp->body)));
}

// Runs once per PDF, so the counters it raises count PDFs: an added identifier carried by two
// files raises `added` by 2, while the caller raises `sent` by 1 for it. Any status other than the
// two named is treated as a failure, and that branch leaves the record's `sent` mark as it was.
void apply_import_item(store::LibraryStore& store, Clock& clock, int64_t link_id,
                       std::string_view path, const api::ImportItem& item, UpReport& report) {
  if (item.status == "added") {
    ++report.added;
    update_pdf_entry(store, clock, link_id, path, [&](sync::PdfRecord& r) {
      r.state = sync::PdfState::Queued;
      r.sent = true;
      r.waiting = false;
      r.paper_id = item.paper_id;
    });
  } else if (item.status == "already_in_library") {
    ++report.already_in_library;
    update_pdf_entry(store, clock, link_id, path, [&](sync::PdfRecord& r) {
      r.state = sync::PdfState::Added;
      r.sent = true;
      r.waiting = false;
      r.paper_id = item.paper_id;
    });
  } else {
    ++report.failed;
    update_pdf_entry(store, clock, link_id, path, [&](sync::PdfRecord& r) {
      r.state = sync::PdfState::Failed;
      r.waiting = false;
      r.detail = item.error.value_or("the import failed");
    });
  }
}

// The lookup is exact, so the identifiers must be spelled as the keys of `paths`; one without an
// entry is skipped. The report counts PDFs, not identifiers.
void mark_pdfs_waiting(store::LibraryStore& store, Clock& clock, int64_t link_id,
                       const std::vector<std::string>& identifiers, const IdentifierPaths& paths,
                       UpReport& report) {
  for (const std::string& ident : identifiers) {
    auto it = paths.find(ident);
    if (it == paths.end()) continue;
    for (const std::string& path : it->second) {
      update_pdf_entry(store, clock, link_id, path, [](sync::PdfRecord& r) { r.waiting = true; });
      ++report.waiting_for_allowance;
    }
  }
}

namespace {

// The PDFs of the first identifier (in map order) equal to `ident` ignoring
// ASCII case.
const std::vector<std::string>* paths_of(const IdentifierPaths& paths, std::string_view ident) {
  // The exact lookup comes first, so a key differing only in case never wins over an identical
  // one. The linear search runs only when the reply spells the identifier in another case.
  if (auto it = paths.find(std::string(ident)); it != paths.end()) return &it->second;
  for (const auto& [key, list] : paths)
    if (text::iequals_ascii(key, ident)) return &list;
  return nullptr;
}

void append(std::vector<std::string>& to, std::vector<std::string> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// Works through a queue of batches. A sent batch has its reply applied, a batch over the allowance
// is cut or set aside, and one refused with 422 is halved and put back in front. Any other error
// ends the call: what earlier batches wrote stays, but the identifiers gathered in `not_sent` are
// not returned.
StageResult<std::vector<std::string>> send_import_batch(app::Core& core,
                                                        const store::SyncLink& link,
                                                        const std::vector<std::string>& identifiers,
                                                        const IdentifierPaths& paths,
                                                        api::Allowance& allowance,
                                                        UpReport& report, std::stop_token stop) {
  const app::SyncContext& ctx = *core.sync;
  store::LibraryStore& store = *ctx.store;
  Clock& clock = *ctx.clock;
  // A chunk of 0 would keep the loop below from advancing, hence at least 1. With a chunk of 2,
  // five identifiers give batches of 2, 2 and 1.
  const size_t size = std::max<uint64_t>(ctx.settings.import_chunk, 1);

  std::deque<std::vector<std::string>> queue;
  for (size_t i = 0; i < identifiers.size(); i += size)
    queue.emplace_back(identifiers.begin() + static_cast<ptrdiff_t>(i),
                       identifiers.begin() + static_cast<ptrdiff_t>(std::min(i + size, identifiers.size())));
  std::vector<std::string> not_sent;
  bool stop_mark = false;

  while (!queue.empty()) {
    std::vector<std::string> batch = std::move(queue.front());
    queue.pop_front();
    // Once there is no room, the remaining batches are moved to `not_sent` without a request. This
    // comes before the stop check, so a stop requested from here on no longer loses the list.
    if (stop_mark) {
      append(not_sent, std::move(batch));
      continue;
    }
    if (stop.stop_requested()) return fail(StageError::stopped());

    auto sent = post_import_batch(*ctx.api, link.project_id, batch, stop);
    if (sent) {
      allowance = sent->allowance;
      save_allowance_info(core, link.id, allowance);
      report.sent += batch.size();
      for (const api::ImportItem& item : sent->imports)
        if (const auto* list = paths_of(paths, item.identifier))
          for (const std::string& path : *list)
            apply_import_item(store, clock, link.id, path, item, report);
      continue;
    }

    ImportError& e = sent.error();
    if (e.kind == ImportError::Kind::Quota) {
      // Without a remaining figure there is no size to cut to, so the whole batch is set aside and
      // `allowance` stays as it was.
      if (!e.quota.remaining) {
        append(not_sent, std::move(batch));
        stop_mark = true;
        continue;
      }
      // Only the figures the refusal gave replace the known ones.
      if (e.quota.limit) allowance.limit = *e.quota.limit;
      if (e.quota.used) allowance.used = *e.quota.used;
      allowance.remaining = *e.quota.remaining;
      if (e.quota.oldest_drops_out_at) allowance.oldest_drops_out_at = e.quota.oldest_drops_out_at;
      save_allowance_info(core, link.id, allowance);
      const int64_t room = *e.quota.remaining;
      // With room 3 and a batch of 10, the last 7 are set aside and the first 3 go again. The
      // retried batch is strictly smaller, so this cannot repeat forever; a refusal with room for
      // the whole batch, or with none, stops instead. Testing `room > 0` first keeps a negative
      // figure from turning huge in the cast.
      if (room > 0 && static_cast<uint64_t>(room) < batch.size()) {
        std::vector<std::string> rest(batch.begin() + room, batch.end());
        batch.resize(static_cast<size_t>(room));
        append(not_sent, std::move(rest));
        queue.push_front(std::move(batch));
      } else {
        append(not_sent, std::move(batch));
        stop_mark = true;
      }
      continue;
    }
    if (e.kind == ImportError::Kind::Refused && e.status == 422) {
      // Halving isolates the identifier at fault: 5 split into 2 and 3, down to single ones. The
      // second half is pushed first so that the first half is sent next and the order holds.
      // Batches are never empty, so `front()` is valid; a single identifier without PDFs in
      // `paths` is dropped.
      if (batch.size() >= 2) {
        const auto half = static_cast<ptrdiff_t>(batch.size() / 2);
        queue.emplace_front(batch.begin() + half, batch.end());
        queue.emplace_front(batch.begin(), batch.begin() + half);
      } else if (const auto* list = paths_of(paths, batch.front())) {
        for (const std::string& path : *list) {
          mark_pdf_failed(store, clock, link.id, path, e.detail);
          ++report.failed;
        }
      }
      continue;
    }
    if (e.kind == ImportError::Kind::Refused && (e.status == 403 || e.status == 404))
      return fail(StageError::failed("the project cannot take imports: " + e.display()));
    if (e.kind == ImportError::Kind::Api) return fail(StageError::from_api(e.api));
    return fail(StageError::failed(e.display()));
  }
  return not_sent;
}

}  // namespace mo::engine
