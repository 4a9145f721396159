// Test fixtures for partition directories: the 100-section example
// directory, fragment comparison and printing, directory image files, and
// a loop block device that is detached on every path.
#ifndef PARTKIT_TESTS_SUPPORT_DIRECTORY_FIXTURES_H_
#define PARTKIT_TESTS_SUPPORT_DIRECTORY_FIXTURES_H_

#include <stdint.h>
#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

#include "partkit/directory/directory.h"

inline bool operator==(const fragment &a, const fragment &b) {
  return a.first_section == b.first_section &&
         a.section_count == b.section_count;
}

// Lets GoogleTest print fragments as {first_section, section_count}.
void PrintTo(const fragment &f, std::ostream *os);

namespace partkit_test {

using Fragments = std::vector<fragment>;

// example_directory is the directory of a 100-section device with
// partition 1 on sections 1..10, partition 2 on 11..13 and partition 3 on
// 20..24 and 30..34, built with init_directory and set_partition (1, then 3,
// then 2) and not yet written (crc "UUUU").  Its free list is {14,6},
// {25,5}, {35,65}.
partition_directory example_directory();

// entry_fragments returns the fragments of partition table entry j, read
// through the public accessors.  An entry that points outside the fragment
// array fails the current test and gives an empty list.
Fragments entry_fragments(const partition_directory &dir, uint32_t j);

// expect_rebuilt_directory checks what every edit leaves in its result:
// header "PDIR", crc "UUUU", 512 and 1404 in their fields, reserved bytes
// zero, the fragment array compact from the free list on in table order
// (entry 0 first, empty entries at the running position or all zero after a
// delete), n_fragments its length, and zero bytes behind it.
void expect_rebuilt_directory(const partition_directory &dir);

// write_directory_image makes path a zero-filled file of size bytes (at
// least 49152) and stores dir at byte 32768 with write_directory, which puts
// the real CRC into dir.  Failures fail the current test.
void write_directory_image(const std::string &path, partition_directory *dir,
                           off_t size);

// find_program looks name up in the usual system directories and returns
// its path, or "" when it is not there.
std::string find_program(const std::string &name);

// LoopDevice attaches a file to a free loop block device with
// `losetup --find --show` and detaches it again when it goes out of scope.
// When losetup is missing or fails, the current test fails (never skips) and
// path() is empty.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string &file);
  ~LoopDevice();
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string losetup_;
  std::string path_;
};

}  // namespace partkit_test

#endif  // PARTKIT_TESTS_SUPPORT_DIRECTORY_FIXTURES_H_
