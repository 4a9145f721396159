// obtain_from_raw_device end to end: an image with a real partition
// directory at byte 0x8000 and known opening records is attached to a loop
// device; in the sandbox the driver stand-in names that loop device, so the
// library makes a real block node for it and reads through it.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/device/device.h"
#include "partkit/directory/directory.h"
#include "tests/device/descriptors.h"
#include "tests/support/directory_fixtures.h"
#include "tests/support/driver/driver_standin.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"

namespace {

namespace driver = partkit_test::driver;
using Bytes = std::vector<uint8_t>;
using partkit_test::Sandbox;

constexpr off_t kSection = PARTKIT_RAW_SECTION_SIZE;
constexpr unsigned long kMajorMinor = 0xC0086910;

// The two fields of the opening record of section s: 16 bytes (kind 1) and
// 64 bytes (kind 0), each starting with 0x00 0xFF so that zero bytes and
// leading zeros show.
Bytes kind1_field(int s) {
  Bytes b(16);
  for (size_t i = 0; i < b.size(); i++) {
    b[i] = static_cast<uint8_t>(i < 2 ? (i == 0 ? 0x00 : 0xFF) : s * 16 + i);
  }
  return b;
}

Bytes kind0_field(int s) {
  Bytes b(64);
  for (size_t i = 0; i < b.size(); i++) {
    b[i] = static_cast<uint8_t>(i < 2 ? (i == 0 ? 0x00 : 0xFF) : s * 3 + i * 5);
  }
  return b;
}

std::string hex(const Bytes &b) {
  std::string out;
  char two[3];
  for (uint8_t v : b) {
    snprintf(two, sizeof two, "%02x", v);
    out += two;
  }
  return out;
}

// An image of `size` bytes with `dir` at byte 0x8000 and the opening records
// of `sections` in place (header bytes 0..31 carry the section number).
void write_image(const std::string &path, partition_directory dir, off_t size,
                 const std::vector<int> &sections) {
  partkit_test::write_directory_image(path, &dir, size);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int s : sections) {
    Bytes head(0x9C, 0);
    head[0] = static_cast<uint8_t>(s);
    Bytes k1 = kind1_field(s), k0 = kind0_field(s);
    std::copy(k1.begin(), k1.end(), head.begin() + 0x4C);
    std::copy(k0.begin(), k0.end(), head.begin() + 0x5C);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), s * kSection),
              static_cast<ssize_t>(head.size()));
  }
  close(fd);
}

// The directory of an 8-section device: partition 1 on sections 2..3,
// partition 2 on 5 and 7, partition 3 defined empty; free list 1, 4, 6.
partition_directory eight_section_directory() {
  partition_directory dir;
  init_directory(&dir, 8);
  const fragment p1[] = {{2, 2}};
  const fragment p2[] = {{5, 1}, {7, 1}};
  EXPECT_EQ(set_partition(&dir, &dir, 1, p1, 1), 0);
  EXPECT_EQ(set_partition(&dir, &dir, 2, p2, 2), 0);
  EXPECT_EQ(set_partition(&dir, &dir, 3, nullptr, 0), 0);
  return dir;
}

struct Output {
  std::string out;
  std::string err;
};

// Runs obtain_from_raw_device in a sandbox whose driver names the loop
// device, and hands the scenario the result with what was printed; the
// descriptor count is checked to be the same before and after.
class ObtainTest : public testing::Test {
 protected:
  void attach(const partition_directory &dir, off_t size,
              const std::vector<int> &sections) {
    image_ = tmp_.file("flash.img");
    write_image(image_, dir, size, sections);
    loop_ = std::make_unique<partkit_test::LoopDevice>(image_);
    ASSERT_FALSE(loop_->path().empty());
    struct stat st;
    ASSERT_EQ(stat(loop_->path().c_str(), &st), 0);
    rdev_ = st.st_rdev;
  }

  // `setup` lays out more of the sandbox; `driver_setup` answers in it.
  void run(int partition, int kind,
           const std::function<void(void *, const Output &)> &check,
           const std::function<void(Sandbox &)> &setup = nullptr,
           const std::function<void()> &driver_setup = nullptr) {
    Sandbox sb;
    sb.absent("/etc/vesk/VESK_DEVICE").file("/dev/vsf0", "");
    if (setup) {
      setup(sb);
    }
    const dev_t rdev = rdev_;
    partkit_test::SandboxResult r = sb.run([&] {
      driver::reset();
      if (access("/dev/vsf0", F_OK) == 0) {
        driver::add_node("/dev/vsf0");
      }
      driver::answer_major_minor(static_cast<int32_t>(major(rdev)),
                                 static_cast<int32_t>(minor(rdev)));
      if (driver_setup) {
        driver_setup();
      }
      const int before = partkit_test::count_open_descriptors();
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      void *result = obtain_from_raw_device(partition, kind);
      fflush(stdout);
      fflush(stderr);
      Output o;
      o.err = testing::internal::GetCapturedStderr();
      o.out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(partkit_test::count_open_descriptors(), before)
          << "a descriptor was left open";
      check(result, o);
      free(result);
    });
    EXPECT_TRUE(r.passed());
  }

  partkit_test::TempDir tmp_;
  std::string image_;
  std::unique_ptr<partkit_test::LoopDevice> loop_;
  dev_t rdev_ = 0;
};

TEST_F(ObtainTest, ReadsTheFieldsOfThePartitionsFirstSection) {
  attach(eight_section_directory(), 8 * kSection, {1, 2, 5, 7});
  static const struct {
    int partition;
    int section;  // whose record is returned
  } kCases[] = {
      {1, 2},
      {2, 5},
      // An empty entry names the array position the rebuild had reached
      // there: behind partition 2's fragments, a zero fragment, section 0.
      {3, 0},
      {4, 0},
      {511, 0},
      // The free list starts with section 1.
      {0, 1},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.partition);
    const Bytes k1 = c.section == 0 ? Bytes(16, 0) : kind1_field(c.section);
    const Bytes k0 = c.section == 0 ? Bytes(64, 0) : kind0_field(c.section);
    run(c.partition, 1, [&](void *result, const Output &o) {
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.out, "");
      ASSERT_NE(result, nullptr);
      auto *bytes = static_cast<uint8_t *>(result);
      EXPECT_EQ(Bytes(bytes, bytes + 16), k1);
      // A real block node was made for the loop device.
      struct stat st;
      ASSERT_EQ(stat("/dev/vsfdisk", &st), 0);
      EXPECT_TRUE(S_ISBLK(st.st_mode));
      ASSERT_EQ(driver::requests().size(), 1u);
      EXPECT_EQ(driver::requests()[0].number, kMajorMinor);
    });
    run(c.partition, 0, [&](void *result, const Output &o) {
      EXPECT_EQ(o.err, "");
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(std::string(static_cast<char *>(result)), hex(k0));
      EXPECT_EQ(strlen(static_cast<char *>(result)), 128u);
    });
  }
}

TEST_F(ObtainTest, EmptyEntryOfANewDirectoryReadsTheFreeListStart) {
  partition_directory dir;
  init_directory(&dir, 8);
  attach(dir, 8 * kSection, {1});
  run(7, 1, [](void *result, const Output &o) {
    EXPECT_EQ(o.err, "");
    ASSERT_NE(result, nullptr);
    auto *bytes = static_cast<uint8_t *>(result);
    EXPECT_EQ(Bytes(bytes, bytes + 16), kind1_field(1));
  });
}

TEST_F(ObtainTest, OtherKindsReadEverythingAndGiveNothing) {
  attach(eight_section_directory(), 8 * kSection, {2});
  for (int kind : {2, -1}) {
    SCOPED_TRACE(kind);
    run(1, kind, [](void *result, const Output &o) {
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(o.err, "obtain_from_raw_device: Information not yet implemented\n");
      EXPECT_EQ(o.out, "");
      // Both devices were opened: the disk node was made.
      EXPECT_EQ(access("/dev/vsfdisk", F_OK), 0);
    });
  }
}

TEST_F(ObtainTest, RefusesNumbersOutsideThePartitionTable) {
  attach(eight_section_directory(), 8 * kSection, {2});
  for (int partition : {512, -1, 100000}) {
    SCOPED_TRACE(partition);
    run(partition, 1, [partition](void *result, const Output &o) {
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(o.err, "obtain_from_raw_device: Error: partition " +
                           std::to_string(partition) + " out of range\n");
      // Nothing was opened or asked.
      EXPECT_TRUE(driver::requests().empty());
      EXPECT_NE(access("/dev/vsfdisk", F_OK), 0);
    });
  }
}

TEST_F(ObtainTest, RefusesAFirstFragmentBeyondTheArray) {
  partition_directory dir = eight_section_directory();
  partition_entry e = {};
  ASSERT_EQ(pdir_get_entry(&dir, 1, &e), 0);
  e.first_fragment = 1404;
  ASSERT_EQ(pdir_set_entry(&dir, 1, &e), 0);
  ASSERT_EQ(pdir_get_entry(&dir, 2, &e), 0);
  e.first_fragment = 1403;
  ASSERT_EQ(pdir_set_entry(&dir, 2, &e), 0);
  attach(dir, 8 * kSection, {2});
  run(1, 1, [](void *result, const Output &o) {
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(o.err,
              "obtain_from_raw_device: Error: first fragment 1404 of "
              "partition 1 out of range\n");
  });
  // The last fragment of the array (all zero: section 0) is still read.
  run(2, 1, [](void *result, const Output &o) {
    EXPECT_EQ(o.err, "");
    ASSERT_NE(result, nullptr);
    auto *bytes = static_cast<uint8_t *>(result);
    EXPECT_EQ(Bytes(bytes, bytes + 16), Bytes(16, 0));
  });
}

TEST_F(ObtainTest, RefusesADirectoryWithABadCrc) {
  attach(eight_section_directory(), 8 * kSection, {2});
  {
    // One byte of the partition table changed behind the CRC's back.
    int fd = open(image_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint8_t changed = 0x7E;
    ASSERT_EQ(pwrite(fd, &changed, 1, 0x8000 + 100), 1);
    close(fd);
  }
  run(1, 1, [](void *result, const Output &o) {
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(o.err,
              "obtain_from_raw_device: Error: Could not read directory from "
              "raw device.\n");
    EXPECT_EQ(o.out, "");
  });
}

TEST_F(ObtainTest, DeviceEndingInsideTheFirstSection) {
  partition_directory dir;
  init_directory(&dir, 3);
  const fragment p1[] = {{2, 1}};
  ASSERT_EQ(set_partition(&dir, &dir, 1, p1, 1), 0);
  attach(dir, 2 * kSection + 0x1000, {2});
  run(1, 1, [](void *result, const Output &o) {
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(o.out, "Error: Unexpected end of file\n");
    EXPECT_EQ(o.err,
              "obtain_from_raw_device: Error reading first section of the "
              "partition\n");
  });
}

TEST_F(ObtainTest, FailsBeforeTheDirectory) {
  attach(eight_section_directory(), 8 * kSection, {2});
  static const struct {
    const char *label;
    const char *name_file;  // null: none
    bool device_node;       // /dev/vsf0 present
    bool raw_unopenable;    // no disk node can be made, and the disk the
                            // driver names is not there
    std::string err;
  } kCases[] = {
      {"no base name", "0123456789abcdef", true, false,
       "Device name read from /etc/vesk/VESK_DEVICE is larger than buffer "
       "(16)\nFailed to get vesk device name\n"},
      {"no partition device", nullptr, false, false,
       "Unable to open /dev/vsf0\n"},
      {"raw device can't be opened", nullptr, true, true,
       "Error while opening /dev/sdb3\n"
       "obtain_from_raw_device: Error open device found\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.label);
    run(
        1, 1,
        [&](void *result, const Output &o) {
          EXPECT_EQ(result, nullptr);
          EXPECT_EQ(o.err, c.err);
          EXPECT_EQ(o.out, "");
        },
        [&](Sandbox &sb) {
          if (c.name_file != nullptr) {
            sb.file("/etc/vesk/VESK_DEVICE", c.name_file);
          }
          if (!c.device_node) {
            sb.absent("/dev/vsf0");
          }
          if (c.raw_unopenable) {
            // A directory that holds something can't be replaced by a node.
            sb.file("/dev/vsfdisk/keep", "");
          }
        },
        [&] {
          if (c.raw_unopenable) {
            driver::answer_raw_device(driver::raw_device_value(8, 19));
          }
        });
  }
}

}  // namespace
