/*
 * Replaces the global operator new and delete so that a block's usable size joins a live total
 * when allocated and leaves it when freed, while a peak follows the highest total. To measure an
 * operation, call restart_heap_peak, run it, then subtract the returned bytes from heap_peak.
 */
#include "heap_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> g_heap_live{0};
std::atomic<size_t> g_heap_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t size = malloc_usable_size(p);
  size_t live = g_heap_live.fetch_add(size, std::memory_order_relaxed) + size;
  size_t peak = g_heap_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak: with live 500, if another thread has just stored 600, the loop
  // ends and 600 stays.
  while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
void counted_free(void* p) {
  if (!p) return;
  g_heap_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  return counted_alloc(n);
}
void* operator new[](size_t n) {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
  counted_free(p);
}

namespace mo::bench {

size_t restart_heap_peak() {
  const size_t live = g_heap_live.load();
  g_heap_peak.store(live);
  return live;
}

size_t heap_peak() {
  return g_heap_peak.load();
}

}  // namespace mo::bench
