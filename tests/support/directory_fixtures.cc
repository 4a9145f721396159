/*
 * Test helpers for partition directories: they build the example directory, read an entry's
 * fragments through the pdir accessors, check the byte layout that every edit must leave behind,
 * write directory images to files, and attach files to loop devices. Test failures are reported
 * through GoogleTest non-fatal failures, or through assertions that end only the helper that
 * raised them. LoopDevice runs losetup through run_process, once at construction to attach and
 * once at destruction to detach, and it detaches only when a device path was recorded.
 */
#include "tests/support/directory_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gtest/gtest.h"
#include "partkit/common/owners.h"
#include "tests/support/process.h"

void PrintTo(const fragment &f, std::ostream *os) {
  *os << "{" << f.first_section << "," << f.section_count << "}";
}

namespace partkit_test {

partition_directory example_directory() {
  // The calls alternate a and b as their first two arguments, so b, the second argument of the
  // third call, is what is returned. EXPECT_EQ is used because a fatal ASSERT can't appear in a
  // function that returns a value.
  partition_directory a, b;
  init_directory(&a, 100);
  const fragment p1[] = {{1, 10}};
  const fragment p3[] = {{20, 5}, {30, 5}};
  const fragment p2[] = {{11, 3}};
  EXPECT_EQ(set_partition(&a, &b, 1, p1, 1), 0);
  EXPECT_EQ(set_partition(&b, &a, 3, p3, 2), 0);
  EXPECT_EQ(set_partition(&a, &b, 2, p2, 1), 0);
  return b;
}

Fragments entry_fragments(const partition_directory &dir, uint32_t j) {
  partition_entry e;
  if (pdir_get_entry(&dir, j, &e) != 0) {
    ADD_FAILURE() << "no entry " << j;
    return {};
  }
  Fragments list;
  for (uint32_t k = 0; k < e.fragment_count; k++) {
    fragment f;
    // Fragment indexes run from first_fragment up to first_fragment + fragment_count - 1. Any read
    // the accessor refuses fails the test and discards the partial list.
    if (pdir_get_fragment(&dir, uint32_t{e.first_fragment} + k, &f) != 0) {
      ADD_FAILURE() << "entry " << j << " points outside the fragment array";
      return {};
    }
    list.push_back(f);
  }
  return list;
}

void expect_rebuilt_directory(const partition_directory &dir) {
  const uint8_t *d = dir.bytes;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(d), 8), "PDIRUUUU");
  pdir_header h;
  pdir_get_header(&dir, &h);
  EXPECT_EQ(h.max_partitions, PDIR_MAX_PARTITIONS);
  EXPECT_EQ(h.max_fragments, PDIR_MAX_FRAGMENTS);
  // Each of these header byte offsets must hold zero.
  for (size_t i : {8, 9, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31}) {
    EXPECT_EQ(d[i], 0) << "reserved byte " << i;
  }
  // r is the running position in the fragment array. Every entry that isn't all zero, and entry 0
  // in every case, must start at r. For example, an entry 0 with 3 fragments followed by an entry
  // with 1 must start at 0 and 3, leaving r = 4, which must equal n_fragments.
  uint32_t r = 0;
  for (uint32_t j = 0; j < PDIR_MAX_PARTITIONS; j++) {
    partition_entry e;
    pdir_get_entry(&dir, j, &e);
    bool cleared = e.partition_number == 0 && e.entry_type == 0 &&
                   e.first_fragment == 0 && e.fragment_count == 0;
    if (!cleared || j == 0) {
      EXPECT_EQ(e.first_fragment, r) << "entry " << j;
    }
    r += e.fragment_count;
  }
  EXPECT_EQ(h.n_fragments, r);
  // This is fatal so that the trailing scan below never starts from a position computed from an
  // out-of-range r.
  ASSERT_LE(r, PDIR_MAX_FRAGMENTS);
  // Scans from just past the last fragment to the end of the directory and reports only the first
  // nonzero byte, to keep the output short.
  for (size_t i = 5152 + 8 * size_t{r}; i < PDIR_SIZE; i++) {
    if (d[i] != 0) {
      ADD_FAILURE() << "byte " << i << " behind the last fragment is "
                    << int{d[i]};
      break;
    }
  }
}

// Because of O_TRUNC the file starts empty and ftruncate then extends it with zeros. A failed
// ASSERT here returns only from this helper, so callers go on unless they check HasFatalFailure.
void write_directory_image(const std::string &path, partition_directory *dir,
                           off_t size) {
  partkit::ScopedFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(fd.valid()) << path << ": " << strerror(errno);
  ASSERT_EQ(ftruncate(fd.get(), size), 0) << strerror(errno);
  ASSERT_EQ(write_directory(fd.get(), dir, PDIR_POSITION),
            static_cast<int>(PDIR_SIZE));
}

// Directories are tried in this order and the first executable match wins.
std::string find_program(const std::string &name) {
  for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return "";
}

// On every failure path, path_ stays empty, so the destructor does nothing.
LoopDevice::LoopDevice(const std::string &file)
    : losetup_(find_program("losetup")) {
  if (losetup_.empty()) {
    ADD_FAILURE() << "losetup is not installed (Debian package util-linux)";
    return;
  }
  ProcessResult r = run_process({losetup_, "--find", "--show", file});
  if (r.status != 0) {
    ADD_FAILURE() << "losetup --find --show " << file << " failed: " << r.err;
    return;
  }
  // With --show, losetup prints the device it chose; only its first line is kept.
  path_ = r.out.substr(0, r.out.find('\n'));
  // rfind starting at position 0 is a prefix test.
  if (path_.rfind("/dev/loop", 0) != 0) {
    ADD_FAILURE() << "losetup printed no loop device: " << r.out;
    path_.clear();
  }
}

LoopDevice::~LoopDevice() {
  if (path_.empty()) {
    return;
  }
  // The detach uses the same losetup path that was found at construction.
  ProcessResult r = run_process({losetup_, "--detach", path_});
  if (r.status != 0) {
    ADD_FAILURE() << "losetup --detach " << path_ << " failed: " << r.err;
  }
}

}  // namespace partkit_test
