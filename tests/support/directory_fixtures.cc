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
    if (pdir_get_fragment(&dir, uint32_t{e.first_fragment} + k, &f) != 0) {
      ADD_FAILURE() << "entry " << j << " points outside the fragment array";
      return {};
    }
    list.push_back(f);
  }
  return list;
}

void write_directory_image(const std::string &path, partition_directory *dir,
                           off_t size) {
  partkit::ScopedFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(fd.valid()) << path << ": " << strerror(errno);
  ASSERT_EQ(ftruncate(fd.get(), size), 0) << strerror(errno);
  ASSERT_EQ(write_directory(fd.get(), dir, PDIR_POSITION),
            static_cast<int>(PDIR_SIZE));
}

std::string find_program(const std::string &name) {
  for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return "";
}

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
  path_ = r.out.substr(0, r.out.find('\n'));
  if (path_.rfind("/dev/loop", 0) != 0) {
    ADD_FAILURE() << "losetup printed no loop device: " << r.out;
    path_.clear();
  }
}

LoopDevice::~LoopDevice() {
  if (path_.empty()) {
    return;
  }
  ProcessResult r = run_process({losetup_, "--detach", path_});
  if (r.status != 0) {
    ADD_FAILURE() << "losetup --detach " << path_ << " failed: " << r.err;
  }
}

}  // namespace partkit_test
