/*
 * Attaches a loop device with the losetup tool, keeping its path and device number, and counts the
 * process's open descriptors by listing /proc/self/fd. path_ is set before the block-device check,
 * so a device that was attached but fails the check is still detached by the destructor; rdev_
 * then stays 0.
 */
#include "tests/device/loop_device.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "tests/support/process.h"

namespace partkit_test {

LoopDevice::LoopDevice(const std::string &image) : owner_(getpid()) {
  ProcessResult r =
      run_process({"/usr/sbin/losetup", "--find", "--show", image});
  if (r.status != 0) {
    ADD_FAILURE() << "losetup --find --show " << image << " failed ("
                  << r.status << "): " << r.err;
    return;
  }
  // losetup --show prints the device path followed by a newline; only the first line is kept.
  std::string path = r.out.substr(0, r.out.find('\n'));
  // From here on the device is ours to detach, whatever else fails.
  path_ = path;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    ADD_FAILURE() << "losetup gave " << path << ", which is no block device";
    return;
  }
  rdev_ = st.st_rdev;
}

LoopDevice::~LoopDevice() {
  if (path_.empty() || getpid() != owner_) {
    return;
  }
  ProcessResult r = run_process({"/usr/sbin/losetup", "--detach", path_});
  EXPECT_EQ(r.status, 0) << "losetup --detach " << path_ << ": " << r.err;
}

unsigned LoopDevice::major_number() const { return major(rdev_); }
unsigned LoopDevice::minor_number() const { return minor(rdev_); }

int count_open_descriptors() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "opendir /proc/self/fd";
    return -1;
  }
  int count = 0;
  while (const dirent *e = readdir(dir)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] != '.') {
      count++;
    }
  }
  closedir(dir);
  return count - 1;
}

}  // namespace partkit_test
