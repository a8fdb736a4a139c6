#include "shell/platform/downloads.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <system_error>

#include "shell/platform/web_engine.h"

namespace mo::shell::platform {

namespace {

constexpr const char* kHooksKey = "mo-download-hooks";
constexpr const char* kRecordKey = "mo-download-record";

// What one download carries from its start to its end: its own reserved
// path, so its end releases exactly that one.
struct DownloadRecord {
  std::shared_ptr<DownloadHooks> hooks;
  std::string url;
  std::optional<std::filesystem::path> path;
  bool failed = false;
};

DownloadRecord* record_of(WebKitDownload* download) {
  return static_cast<DownloadRecord*>(g_object_get_data(G_OBJECT(download), kRecordKey));
}

gboolean decide_destination_cb(WebKitDownload* download, gchar* suggested, gpointer) {
  DownloadRecord* record = record_of(download);
  if (!record || !record->hooks->on_requested) return FALSE;
  std::filesystem::path path = record->hooks->on_requested(record->url, suggested ? suggested : "");
  record->path = path;
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, path.c_str());
  return TRUE;
}

void failed_cb(WebKitDownload* download, GError*, gpointer) {
  if (DownloadRecord* record = record_of(download)) record->failed = true;
}

// The engine ends a body that the connection cut short of the length the
// server stated as if it were whole. Only a body sent as is can be measured
// against that length: a decoded one differs from it either way.
bool cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  const guint64 stated = webkit_uri_response_get_content_length(response);
  if (stated == 0) return false;
  if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
    const char* encoding = soup_message_headers_get_one(headers, "Content-Encoding");
    if (encoding && g_ascii_strcasecmp(encoding, "identity") != 0) return false;
  }
  return webkit_download_get_received_data_length(download) < stated;
}

// The engine always ends a download with "finished", after "failed" when it
// failed. A file cut short is a failed download, and is not left behind
// looking whole.
void finished_cb(WebKitDownload* download, gpointer) {
  DownloadRecord* record = record_of(download);
  if (!record || !record->hooks->on_finished) return;
  if (!record->failed && cut_short(download)) {
    record->failed = true;
    if (record->path) {
      std::error_code ec;
      std::filesystem::remove(*record->path, ec);
    }
  }
  record->hooks->on_finished(record->url, record->path, !record->failed);
}

void download_started_cb(WebKitWebContext* context, WebKitDownload* download, gpointer) {
  auto* hooks = static_cast<std::shared_ptr<DownloadHooks>*>(g_object_get_data(G_OBJECT(context), kHooksKey));
  if (!hooks) return;
  auto* record = new DownloadRecord{*hooks, {}, std::nullopt, false};
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    if (const char* uri = webkit_uri_request_get_uri(request)) record->url = uri;
  g_object_set_data_full(G_OBJECT(download), kRecordKey, record,
                         [](gpointer p) { delete static_cast<DownloadRecord*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination_cb), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(failed_cb), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(finished_cb), nullptr);
}

}  // namespace

void watch_downloads(WebEngine& engine, DownloadHooks hooks) {
  WebKitWebContext* context = engine.context();
  g_object_set_data_full(G_OBJECT(context), kHooksKey,
                         new std::shared_ptr<DownloadHooks>(std::make_shared<DownloadHooks>(std::move(hooks))),
                         [](gpointer p) { delete static_cast<std::shared_ptr<DownloadHooks>*>(p); });
  g_signal_connect(context, "download-started", G_CALLBACK(download_started_cb), nullptr);
}

}  // namespace mo::shell::platform
