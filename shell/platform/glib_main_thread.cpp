/*
 * Queues work from other threads onto GLib's default main context. The constructing thread counts
 * as the main one, so it must be the thread that runs that context.
 */
#include "shell/platform/glib_main_thread.h"

#include <glib.h>

namespace mo::shell::platform {

namespace {

// Shares the closed flag, so work still queued after the GlibMainThread is gone can read it.
struct Posted {
  std::function<void()> fn;
  std::shared_ptr<std::atomic<bool>> closed;
};

gboolean run_posted_cb(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  if (!p->closed->load()) p->fn();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, so skipped work is freed too.
void free_posted_cb(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

GlibMainThread::GlibMainThread() : owner_(std::this_thread::get_id()) {}

GlibMainThread::~GlibMainThread() { close(); }

bool GlibMainThread::on_main_thread() const { return std::this_thread::get_id() == owner_; }

void GlibMainThread::post(std::function<void()> fn) {
  if (closed_->load()) return;
  // The flag is read again on the main thread before the work runs.
  auto* p = new Posted{std::move(fn), closed_};
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where busier sources could hold the work back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted_cb, p, free_posted_cb);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void GlibMainThread::close() { closed_->store(true); }

}  // namespace mo::shell::platform
