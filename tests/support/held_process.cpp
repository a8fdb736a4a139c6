/*
 * Spawns a program with its standard output on a pipe, gathers what it prints and reaps it. Both
 * waits pull output through read_some(), which appends to out_, so text read by one call stays
 * there for the next. A pid_ above 0 means a child not yet reaped; kill() and wait() set it back
 * to -1, so a later call cannot signal or wait for a reused process id.
 */
#include "support/held_process.h"

#include <fcntl.h>
#include <cerrno>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mo::testing {

HeldProcess::HeldProcess(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made by dup2 lacks
  // the flag and survives as its standard output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return;
  }
  pid_ = pid;
  fd_ = pipe_fds[0];
}

HeldProcess::~HeldProcess() {
  kill();
  if (fd_ >= 0) ::close(fd_);
}

bool HeldProcess::read_some(int ms) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, ms);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return true;  // nothing yet: not the end
  if (ready < 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

bool HeldProcess::wait_for_line(std::string_view line, std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  auto until = std::chrono::steady_clock::now() + limit;
  // Starts at the beginning of all output, so a line that came before this call counts too.
  size_t from = 0;
  for (;;) {
    // Whole lines only: a line still being written is looked at next time.
    for (size_t nl; (nl = out_.find('\n', from)) != std::string::npos; from = nl + 1)
      if (std::string_view(out_).substr(from, nl - from) == line) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!read_some(static_cast<int>(std::min<long>(left.count(), 100)))) return false;
  }
}

void HeldProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

int HeldProcess::wait() {
  if (pid_ <= 0) return -1;
  // Drains before reaping: a child blocked on a full pipe would never exit.
  while (fd_ >= 0 && read_some(1000)) {
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace mo::testing
