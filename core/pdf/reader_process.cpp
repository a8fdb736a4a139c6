// Starting mo-pdf-reader for one read and waiting for its answer until the
// deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "core/pdf/read.h"

namespace mo::pdf {
namespace {

// One read runs in a straight line: the PDF's bytes go into a sealed memory file, a pipe is made
// for the answer, and the helper is spawned with the two as its standard input and output. The
// parent then polls the pipe until end of file, the size cap or the deadline. After a successful
// spawn each return goes through kill_and_reap first, so no process is left behind. Fd closes the
// descriptors on the early returns.
constexpr const char* kReaderName = "mo-pdf-reader";

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // `o` gives up its descriptor before reset() closes the old one, so assigning an Fd to itself
  // keeps it open.
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::filesystem::path reader_path(const PdfReaderProgram& program) {
  if (!program.path.empty()) return program.path;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};  // nothing to start: the read fails as io
  return self.parent_path() / kReaderName;
}

// The PDF's bytes in a sealed memory file: the helper reads them from its
// standard input and can change nothing.
Fd sealed_memfd(std::string_view bytes) {
  Fd fd(::memfd_create("mo-pdf", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return {};
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing counts as a failure, or the loop could spin forever; a short write just
    // goes round again.
    if (n <= 0) return {};
    done += static_cast<size_t>(n);
  }
  // Sealing has to follow the writing, and F_SEAL_SEAL fixes the set of seals.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return {};
  // The helper's descriptor shares this file offset, which writing left at the end: without the
  // rewind it would read end of file at once.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return {};
  return fd;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = ::posix_spawnattr_init(&attr_) == 0 && ok_;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // stdin from `in`, stdout into `out`, stderr to /dev/null, nothing else
  // inherited; signals as a fresh process has them.
  bool prepare(int in, int out) {
    if (!ok_) return false;
    sigset_t none;
    sigset_t all;
    // A signal mask and ignored signals outlast an exec, so both are reset; the two sets take
    // effect only through the flags set last.
    sigemptyset(&none);
    sigfillset(&all);
    // The child runs these in the order added, so closing from 3 up must come after the copies to
    // 0 and 1.
    return ::posix_spawn_file_actions_adddup2(&actions_, in, 0) == 0 &&
           ::posix_spawn_file_actions_adddup2(&actions_, out, 1) == 0 &&
           ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
           ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
           ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
           ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
           ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// The pid stays taken until waitpid collects it, so killing a helper that has already exited hits
// no other process. Call it once per pid.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> reader_arguments(const std::filesystem::path& path, const PdfLimits& limits,
                                          const PdfReaderProgram& program) {
  return {path.string(),
          "--parent", std::to_string(::getpid()),
          "--timeout-ms", std::to_string(limits.timeout.count()),
          "--max-page-text-bytes", std::to_string(limits.max_page_text_bytes),
          "--max-decompressed-bytes", std::to_string(limits.max_decompressed_bytes),
          "--max-pages", std::to_string(limits.max_pages),
          "--address-space", std::to_string(program.address_space_bytes)};
}

}  // namespace

PdfReadResult read_pdf_with_timeout(std::string bytes, const PdfLimits& limits,
                                    const PdfReaderProgram& program) {
  using Clock = std::chrono::steady_clock;
  // Taken before the copy and the spawn, so their time counts against the timeout.
  const Clock::time_point deadline = Clock::now() + limits.timeout;

  Fd input = sealed_memfd(bytes);
  std::string().swap(bytes);  // the helper has its copy
  if (!input) return fail(ReadFailure::Io);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(ReadFailure::Io);
  Fd answer_out(pipe_fds[0]);
  Fd answer_in(pipe_fds[1]);

  SpawnSetup setup;
  if (!setup.prepare(input.get(), answer_in.get())) return fail(ReadFailure::Io);
  const std::filesystem::path path = reader_path(program);
  std::vector<std::string> args = reader_arguments(path, limits, program);
  std::vector<char*> argv;
  // argv points into the strings of `args`, which must stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* no_environment[] = {nullptr};

  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), no_environment) != 0) {
    return fail(ReadFailure::Io);
  }
  input.reset();
  answer_in.reset();  // so the helper's end is the only writer left

  const uint64_t cap = pdf_answer_cap(limits);
  std::string answer;
  char buf[65536];
  while (true) {
    // Rounded up: with 0.4 ms left the wait is 1 ms, where truncating would give 0 and time out
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill_and_reap(pid);
      return fail(ReadFailure::TimedOut);
    }
    pollfd p{answer_out.get(), POLLIN, 0};
    // Capped to fit poll's int: 2,500,000 ms left takes three waits, each turn working out the
    // rest anew.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)));
    if (ready < 0 && errno != EINTR) {
      kill_and_reap(pid);
      return fail(ReadFailure::Malformed);
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(answer_out.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the helper closed its end: finished, or ended without a whole answer
    answer.append(buf, static_cast<size_t>(n));
    // Tested after appending, so `answer` passes the cap by one buffer at most.
    if (answer.size() > cap) {
      kill_and_reap(pid);
      return fail(ReadFailure::Malformed);
    }
  }
  // Its output is closed, so it is exiting; make sure, and reap it.
  kill_and_reap(pid);
  // A decoded answer may itself be a failure, such as encrypted, and is returned as it is; only an
  // unreadable one becomes malformed here.
  auto result = decode_pdf_answer(answer);
  if (!result) return fail(ReadFailure::Malformed);
  return std::move(*result);
}

}  // namespace mo::pdf
