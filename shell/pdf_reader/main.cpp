// mo-pdf-reader: reads one PDF for identification in a process of its own,
// so that a hostile file can crash or exhaust only this helper. The program
// starts it for each read with the PDF on standard input (a sealed memory
// file) and the limits as arguments; it writes one answer on standard
// output and nothing anywhere else.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/pdf/read.h"

namespace {

using mo::pdf::PdfLimits;
using mo::pdf::PdfReadResult;
using mo::pdf::ReadFailure;

constexpr size_t kReaderStack = 16'777'216;  // parsing nested objects recurses deeply

struct Args {
  pid_t parent = 0;
  PdfLimits limits;
  uint64_t address_space = 0;
};

std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  bool seen[6] = {};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    auto v = mo::text::parse_u64_strict(argv[i + 1]);
    if (!v) return std::nullopt;
    if (key == "--parent") {
      a.parent = static_cast<pid_t>(*v);
      seen[0] = true;
    } else if (key == "--timeout-ms") {
      a.limits.timeout = std::chrono::milliseconds(*v);
      seen[1] = true;
    } else if (key == "--max-page-text-bytes") {
      a.limits.max_page_text_bytes = *v;
      seen[2] = true;
    } else if (key == "--max-decompressed-bytes") {
      a.limits.max_decompressed_bytes = *v;
      seen[3] = true;
    } else if (key == "--max-pages") {
      a.limits.max_pages = static_cast<uint32_t>(std::min<uint64_t>(*v, UINT32_MAX));
      seen[4] = true;
    } else if (key == "--address-space") {
      a.address_space = *v;
      seen[5] = true;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 != 1) return std::nullopt;
  for (bool s : seen)
    if (!s) return std::nullopt;
  return a;
}

bool set_limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit r{soft, hard};
  return ::setrlimit(resource, &r) == 0;
}

bool set_own_limits(const Args& a) {
  auto seconds = static_cast<rlim_t>((a.limits.timeout.count() + 999) / 1000 + 1);
  return set_limit(RLIMIT_AS, a.address_space, a.address_space) &&
         set_limit(RLIMIT_CPU, seconds, seconds + 1) &&
         set_limit(RLIMIT_FSIZE, 0, 0) && set_limit(RLIMIT_CORE, 0, 0);
}

bool read_all(int fd, std::string& out) {
  // The whole file in one block when its size is known (the memory file
  // the program hands over): grown by copies, it would pass through blocks
  // of twice its size.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Job {
  std::string bytes;
  PdfLimits limits;
  PdfReadResult result = mo::fail(ReadFailure::Malformed);
};

void* reader_thread(void* p) {
  // Named from inside: naming another thread writes its name through
  // /proc, and every /proc entry the helper leaves makes reaping it cost
  // the program more than the read itself on a busy machine.
  ::pthread_setname_np(::pthread_self(), "mo-pdf-parse");
  auto* job = static_cast<Job*>(p);
  job->result = mo::pdf::pdf_reader_thread(std::move(job->bytes), job->limits);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  if (!args) return 2;
  // Die with the program that asked; when it is already gone, stop here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != args->parent) return 3;
  if (!set_own_limits(*args)) return 4;
  // Running out of memory ends the read without an answer, which the
  // program takes as a malformed PDF; one malloc arena keeps the address
  // space for the PDF itself.
  std::set_new_handler([] { ::_exit(5); });
  ::mallopt(M_ARENA_MAX, 1);
  // Blocks of a mebibyte or more are mapped on their own and unmapped when
  // freed, whatever was freed before: otherwise the allocator takes such
  // sizes into its heap once one has been freed, and a map's data, read and
  // let go of font after font, stays resident there.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  Job job;
  job.limits = args->limits;
  if (!read_all(0, job.bytes)) return 6;

  pthread_attr_t attr;
  pthread_t thread;
  bool started = ::pthread_attr_init(&attr) == 0 && ::pthread_attr_setstacksize(&attr, kReaderStack) == 0 &&
                 ::pthread_create(&thread, &attr, reader_thread, &job) == 0;
  if (!started) {
    job.result = mo::fail(ReadFailure::Io);
  } else {
    ::pthread_join(thread, nullptr);
  }
  return write_all(1, mo::pdf::encode_pdf_answer(job.result)) ? 0 : 7;
}
