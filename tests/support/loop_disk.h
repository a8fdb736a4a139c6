// A small disk of the test's own: an image file formatted with mkfs.ext4
// (with the options given, "-I 128" for an old ext4 that keeps whole
// seconds and no birth times), attached to a loop device and mounted over a
// folder, in a mount namespace of the test process's own so that no other
// process sees it. It can be plugged in again, as a USB disk is: unmounted,
// attached to another loop device (so it comes back under another device
// number) and mounted again. Where the machine refuses (no loop devices, no
// right to mount, as on a fresh CI machine may be), mounted() is false and
// why() says why; the test then skips, and shows its rule through the file
// system view instead (core/sync/file_identity.h).
#pragma once

#include <filesystem>
#include <string>

namespace mo::testing {

class LoopDisk {
 public:
  LoopDisk(const std::filesystem::path& image, const std::filesystem::path& at, const std::string& mkfs_options);
  ~LoopDisk();
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  bool mounted() const { return !device_.empty(); }
  const std::string& why() const { return why_; }
  // Unmounted, attached anew to another loop device, mounted again; false
  // (with why()) when that fails.
  bool plug_in_again();
  // The device number files on it have now.
  uint64_t device_number() const;

 private:
  bool attach_and_mount(std::string& device);
  void unmount_and_detach();

  std::filesystem::path image_, at_;
  std::string device_;
  std::string why_;
};

}  // namespace mo::testing
