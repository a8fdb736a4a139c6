#include "shell/platform/downloads.h"

#include <webkit2/webkit2.h>

#include <memory>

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

// The engine always ends a download with "finished", after "failed" when it failed.
void finished_cb(WebKitDownload* download, gpointer) {
  DownloadRecord* record = record_of(download);
  if (!record || !record->hooks->on_finished) return;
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
