/*
 * Makes an ext4 image, attaches it to a loop device and mounts it, running shell commands for the
 * image and the device and system calls for the mounts. The constructor first moves the process
 * into a private mount namespace, and stops at the first step that fails, leaving the reason in
 * why_. device_ is set only while the disk is mounted, so it tells the other methods whether there
 * is anything to undo.
 */
#include "support/loop_disk.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace mo::testing {

namespace fs = std::filesystem;

namespace {

// What a command printed, and whether it ended well.
bool run(const std::string& command, std::string* out = nullptr) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  const int status = ::pclose(p);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // The trailing newline is gone by now, so the device path losetup prints can be passed to
  // mount() as it is.
  if (out) *out = text;
  return status == 0;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Mounts made from here on are this process's own.
bool own_mount_namespace(std::string& why) {
  static std::once_flag once;
  static bool done = false;
  static std::string failed;
  std::call_once(once, [] {
    // A new namespace starts with copies of the old mounts, which may still pass mount events on;
    // making them all private keeps the test's disk from showing up outside.
    done = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!done) failed = std::string("no mount namespace of its own: ") + std::strerror(errno);
  });
  why = failed;
  return done;
}

}  // namespace

LoopDisk::LoopDisk(const fs::path& image, const fs::path& at, const std::string& mkfs_options)
    : image_(image), at_(at) {
  if (!own_mount_namespace(why_)) return;
  std::string out;
  if (!run("truncate -s 32M " + quoted(image_), &out) ||
      !run("mkfs.ext4 -q -F " + mkfs_options + " " + quoted(image_), &out)) {
    why_ = "the image could not be made: " + out;
    return;
  }
  std::string device;
  if (attach_and_mount(device)) device_ = device;
}

LoopDisk::~LoopDisk() { unmount_and_detach(); }

bool LoopDisk::attach_and_mount(std::string& device) {
  std::string out;
  if (!run("losetup --find --show " + quoted(image_), &out) || !out.starts_with("/dev/loop")) {
    why_ = "no loop device: " + out;
    return false;
  }
  device = out;
  if (::mount(device.c_str(), at_.c_str(), "ext4", 0, nullptr) != 0) {
    why_ = std::string("the disk could not be mounted: ") + std::strerror(errno);
    // Without this the loop device would stay attached to the image after a failed mount.
    run("losetup -d " + device);
    device.clear();
    return false;
  }
  return true;
}

void LoopDisk::unmount_and_detach() {
  if (device_.empty()) return;
  ::umount2(at_.c_str(), MNT_DETACH);
  run("losetup -d " + device_);
  device_.clear();
}

bool LoopDisk::plug_in_again() {
  if (device_.empty()) return false;
  // Without MNT_DETACH this fails while a file on the disk is open; the disk then stays mounted
  // and device_ still names it. The destructor detaches lazily instead.
  if (::umount2(at_.c_str(), 0) != 0) {
    why_ = std::string("the disk could not be unmounted: ") + std::strerror(errno);
    return false;
  }
  // Attached anew while the old device still holds its number, so the
  // disk comes back under another one.
  std::string again;
  const bool back = attach_and_mount(again);
  run("losetup -d " + device_);
  // After a failed attach `again` is empty, so mounted() turns false; the old device has been let
  // go either way.
  device_ = again;
  return back;
}

uint64_t LoopDisk::device_number() const {
  struct stat st {};
  // 0 means that stat failed; with no disk mounted, this is the number of the file system holding
  // the folder itself.
  return ::stat(at_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
}

}  // namespace mo::testing
