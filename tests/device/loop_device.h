// A loop block device attached over an image file for the length of a test,
// so that the device code reads a real block device.
#ifndef PARTKIT_TESTS_DEVICE_LOOP_DEVICE_H_
#define PARTKIT_TESTS_DEVICE_LOOP_DEVICE_H_

#include <sys/types.h>

#include <string>

namespace partkit_test {

// LoopDevice attaches the first free loop device over `image` with
// "losetup --find --show" and detaches it when it goes out of scope.  A
// failed attach fails the current test; attached() then is false.  The
// destructor runs only in the process that attached it (a forked sandbox
// child ends with _exit() and leaves the device to its parent).
class LoopDevice {
 public:
  explicit LoopDevice(const std::string &image);
  ~LoopDevice();
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;

  bool attached() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  dev_t rdev() const { return rdev_; }
  unsigned major_number() const;
  unsigned minor_number() const;

 private:
  std::string path_;
  dev_t rdev_ = 0;
  pid_t owner_ = 0;
};

// count_open_descriptors returns the number of descriptors open in the
// calling process (the entries of /proc/self/fd, less the one used to list
// them).
int count_open_descriptors();

}  // namespace partkit_test

#endif  // PARTKIT_TESTS_DEVICE_LOOP_DEVICE_H_
