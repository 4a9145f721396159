// Device base name, node paths, partition devices and the disk and boot
// nodes.  Everything that touches a fixed system path runs in a private-root
// sandbox, one forked process per scenario, since the names and paths are
// cached for the life of a process.  Requests to the partition driver are
// answered by its stand-in.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/device/device.h"
#include "partkit/device/internal.h"
#include "tests/device/descriptors.h"
#include "tests/support/directory_fixtures.h"
#include "tests/support/driver/driver_standin.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"

namespace {

namespace driver = partkit_test::driver;
using partkit_test::Sandbox;

// Checks the library's device naming: the base name read from the name file, the node paths built
// from it, partition devices opened by number, the disk and boot nodes, and the raw device. Each
// scenario runs in a forked child with a private root laid out by Sandbox, because the library
// caches names for the life of a process. run_sandboxed turns any failure in the child into a
// failure here. open_driver_node registers /dev/vsf0 with the driver helpers and answer() sets
// their replies; request_numbers() then lists what the library asked for. stderr_of captures the
// library's messages so each case can compare them exactly.
constexpr unsigned long kRawDevice = 0xC0086909;
constexpr unsigned long kMajorMinor = 0xC0086910;

// The file the base name is read from. Every case either writes it or marks it absent, so the
// host's copy never leaks in.
const char kNameFile[] = "/etc/vesk/VESK_DEVICE";
// Printed when the name file holds 16 bytes or more. The tables show a 15-byte name is accepted
// and a 16-byte one is refused.
const char kTooLong[] =
    "Device name read from /etc/vesk/VESK_DEVICE is larger than buffer (16)\n";
// Printed when the major/minor query fails. It is compared verbatim and appears once per failed
// query.
const char kMajorMinorFailed[] =
    "Error while getting major/minor of raw device.\n";
// Printed once per failed raw-device query, so two failed queries print it twice.
const char kRawDeviceFailed[] = "Error while getting raw device\n";

// The scenario's assertions run in the child. Without this check on passed(), a failing child
// would go unnoticed by the parent test.
void run_sandboxed(const Sandbox &sb, const std::function<void()> &scenario) {
  partkit_test::SandboxResult r = sb.run(scenario);
  EXPECT_TRUE(r.passed());
}

// Returns everything f wrote to standard error. The flush comes before the capture ends so nothing
// f buffered is lost.
template <typename F>
std::string stderr_of(F f) {
  testing::internal::CaptureStderr();
  f();
  fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

// Maps null to "(null)" so null and non-null results compare and print alike. An expected "(null)"
// in the tables therefore means a null result.
std::string str(const char *s) { return s == nullptr ? "(null)" : s; }

// Takes a heap string from the library and gives it back as a value.
std::string take(char *s) {
  std::string v = str(s);
  free(s);
  return v;
}

// Reads at most 64 bytes from offset 0 without moving the descriptor's offset. The node contents
// laid out here are shorter than that and tell which node was opened.
std::string content_of(int fd) {
  char buf[64];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  return n < 0 ? "(unreadable)" : std::string(buf, static_cast<size_t>(n));
}

// The umask can only be read by setting it, so this sets 0 and at once restores the old mask.
mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// Request numbers as driver::requests() gives them. The disk-node tables compare this to the exact
// order and count of queries.
std::vector<unsigned long> request_numbers() {
  std::vector<unsigned long> v;
  for (const auto &r : driver::requests()) {
    v.push_back(r.number);
  }
  return v;
}

// Opens /dev/vsf0 of the sandbox and makes it a node of the driver.
int open_driver_node() {
  // Reset happens before anything else, so the requests compared afterwards are only those the
  // library makes in this scenario.
  driver::reset();
  driver::add_node("/dev/vsf0");
  int fd = open("/dev/vsf0", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << "open /dev/vsf0";
  return fd;
}

// ---------------------------------------------------------------------------
// The base name and the node paths.

TEST(DeviceNameTest, BaseNameFromTheNameFile) {
  // The name comes from the file only when /dev/<name>0 exists, otherwise it falls back to "vsf".
  // Bytes are taken as they are: "mmc\n" needs the node "/dev/mmc\n0". An empty file yields ""
  // only when /dev/0 exists.
  static const struct {
    const char *label;
    std::optional<std::string> file;  // none: no name file
    std::vector<std::string> nodes;   // files made under /dev
    const char *name;                 // null: no base name
    const char *err;
  } kCases[] = {
      {"no file", std::nullopt, {}, "vsf", ""},
      {"mmc with its node", "mmc", {"/dev/mmc0"}, "mmc", ""},
      {"mmc without its node", "mmc", {}, "vsf", ""},
      {"newline is part of the name", "mmc\n", {"/dev/mmc0"}, "vsf", ""},
      {"node named with the newline", "mmc\n", {"/dev/mmc\n0"}, "mmc\n", ""},
      {"15 bytes", "abcdefghijklmno", {"/dev/abcdefghijklmno0"},
       "abcdefghijklmno", ""},
      {"16 bytes", "abcdefghijklmnop", {"/dev/abcdefghijklmnop0"}, nullptr,
       kTooLong},
      {"40 bytes", std::string(40, 'x'), {}, nullptr, kTooLong},
      {"empty file", "", {}, "vsf", ""},
      {"empty file and /dev/0", "", {"/dev/0"}, "", ""},
  };
  // Each case builds its own sandbox and so gets its own process with an empty name cache.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.label);
    Sandbox sb;
    if (c.file) {
      sb.file(kNameFile, *c.file);
    } else {
      sb.absent(kNameFile);
    }
    // Node files are empty: only their existence decides whether the name is used.
    for (const auto &node : c.nodes) {
      sb.file(node, "");
    }
    run_sandboxed(sb, [&] {
      const char *name = nullptr;
      EXPECT_EQ(stderr_of([&] { name = get_device_name(); }), c.err);
      EXPECT_EQ(str(name), str(c.name));
      // Paths are "/dev/" + name followed by "0", "disk" or "boot". For example, "mmc" gives
      // /dev/mmc0, /dev/mmcdisk and /dev/mmcboot.
      if (c.name != nullptr) {
        std::string base = std::string("/dev/") + c.name;
        EXPECT_EQ(str(get_device_path()), base + "0");
        EXPECT_EQ(str(get_disk_node_path()), base + "disk");
        EXPECT_EQ(str(get_boot_node_path()), base + "boot");
        return;
      }
      // No name is handed out, and every later call reads the file again.
      std::string err = stderr_of([&] {
        // Each of these five calls reads the name file again and prints the message again. That is
        // why the expected text is c.err repeated five times.
        EXPECT_EQ(get_device_name(), nullptr);
        EXPECT_EQ(get_device_path(), nullptr);
        EXPECT_EQ(get_disk_node_path(), nullptr);
        EXPECT_EQ(get_boot_node_path(), nullptr);
        char buffer[8] = "kept";
        // With no base name, the formatter returns -1 and leaves the caller's buffer untouched.
        EXPECT_EQ(format_partition_path(buffer, sizeof buffer, 1), -1);
        EXPECT_STREQ(buffer, "kept");
      });
      EXPECT_EQ(err, std::string(c.err) + c.err + c.err + c.err + c.err);
    });
  }
}

// A name file that could not be opened or read, or held too long a name,
// is read again by the next call.
TEST(DeviceNameTest, FailuresLeaveTheNameEmptyForTheNextCall) {
  // A directory opens but fails to read (Is a directory). A socket fails to open with ENXIO, which
  // prints "No such device or address". The too-long case holds 19 bytes.
  static const struct {
    const char *label;
    bool directory;  // the name file is a directory: open works, read fails
    bool socket;     // the name file is a socket: open fails
    const char *content;
    const char *err;
  } kCases[] = {
      {"read fails", true, false, nullptr,
       "Failed to read from /etc/vesk/VESK_DEVICE: Is a directory\n"},
      {"open fails", false, true, nullptr,
       "Failed to open /etc/vesk/VESK_DEVICE: No such device or address\n"},
      {"too long", false, false, "0123456789abcdefXYZ", kTooLong},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.label);
    Sandbox sb;
    // The node exists so that the good name written later is accepted rather than replaced by the
    // "vsf" fallback.
    sb.file("/dev/mmc0", "");
    if (c.directory) {
      sb.dir(kNameFile);
    } else if (c.content != nullptr) {
      sb.file(kNameFile, c.content);
    } else {
      // In the socket case only the parent directory is laid out; the socket itself is made in the
      // child.
      sb.dir("/etc/vesk");
    }
    run_sandboxed(sb, [&] {
      int sock = -1;
      if (c.socket) {
        // Binding creates the socket's filesystem entry at the name file path.
        sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kNameFile);
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr),
                  0);
      }
      const char *name = nullptr;
      EXPECT_EQ(stderr_of([&] { name = get_device_name(); }), c.err);
      EXPECT_EQ(name, nullptr);
      if (sock >= 0) {
        close(sock);
      }
      // Put a good name file in place: the next call reads it.
      if (c.directory) {
        ASSERT_EQ(rmdir(kNameFile), 0);
      } else {
        unlink(kNameFile);
      }
      // Written without a newline, since a trailing newline would become part of the name.
      partkit_test::write_file(kNameFile, {'m', 'm', 'c'});
      // An empty stderr and the name "mmc" show that the earlier failure cached nothing.
      EXPECT_EQ(stderr_of([&] { name = get_device_name(); }), "");
      EXPECT_EQ(str(name), "mmc");
    });
  }
}

TEST(DeviceNameTest, NameAndPathsAreCachedOnce) {
  // After the first calls the name file is replaced and the node removed. Neither change should be
  // seen, because the values are cached.
  Sandbox sb;
  sb.file(kNameFile, "mmc").file("/dev/mmc0", "");
  run_sandboxed(sb, [] {
    const char *name = get_device_name();
    const char *path = get_device_path();
    const char *disk = get_disk_node_path();
    const char *boot = get_boot_node_path();
    ASSERT_EQ(str(name), "mmc");
    // Neither a new name file nor a vanished node is seen any more.
    partkit_test::write_file(kNameFile, {'e', 'm', 'm', 'c'});
    unlink("/dev/mmc0");
    // The same pointers come back, not just equal strings: the cached storage is reused.
    EXPECT_EQ(get_device_name(), name);
    EXPECT_EQ(get_device_path(), path);
    EXPECT_EQ(get_disk_node_path(), disk);
    EXPECT_EQ(get_boot_node_path(), boot);
    EXPECT_EQ(str(path), "/dev/mmc0");
    EXPECT_EQ(str(disk), "/dev/mmcdisk");
    EXPECT_EQ(str(boot), "/dev/mmcboot");
  });
}

TEST(DeviceNameTest, FormatPartitionPath) {
  Sandbox sb;
  // With no name file the base name is "vsf".
  sb.absent(kNameFile);
  run_sandboxed(sb, [] {
    char buffer[32];
    // "/dev/vsf17" is 10 characters. The returned length leaves out the terminating null.
    EXPECT_EQ(format_partition_path(buffer, sizeof buffer, 17), 10);
    EXPECT_STREQ(buffer, "/dev/vsf17");
    // The number is formatted as signed, so -1 gives "/dev/vsf-1".
    EXPECT_EQ(format_partition_path(buffer, sizeof buffer, -1), 10);
    EXPECT_STREQ(buffer, "/dev/vsf-1");
    // The length is that of the whole path; the buffer holds what fits.
    EXPECT_EQ(format_partition_path(buffer, 8, 123), 11);
    // Size 8 holds 7 characters and the null. The return value of 11 is the length of the whole
    // path "/dev/vsf123".
    EXPECT_STREQ(buffer, "/dev/vs");
  });
}

// ---------------------------------------------------------------------------
// Partition devices.

TEST(PartitionDeviceTest, OpensByNumber) {
  // Minors 0 to 256 are opened and 257 or more is refused with a message. Unsigned values such as
  // 0x80000000 are refused as well, not wrapped to a negative number. A missing node gives -1 with
  // no message.
  static const struct {
    const char *name_file;  // null: none, base name "vsf"
    uint32_t n;
    const char *opened;  // content of the node opened; null: -1
    const char *err;
  } kCases[] = {
      {nullptr, 3, "three", ""},
      {nullptr, 0, "zero", ""},
      {nullptr, 256, "two-five-six", ""},
      {nullptr, 4, nullptr, ""},  // no such node
      {nullptr, 257, nullptr, "Error minor number out of range\n"},
      {nullptr, UINT32_MAX, nullptr, "Error minor number out of range\n"},
      {nullptr, 0x80000000u, nullptr, "Error minor number out of range\n"},
      // "/dev/abcdefghi1" fills the 15 characters a path may have.
      {"abcdefghi", 1, "nine-one", ""},
      // "/dev/abcdefghi12" does not fit: cut, it would name partition 1.
      {"abcdefghi", 12, nullptr, ""},
      {"abcdefghi", 256, nullptr, ""},
      // No base name: nothing is opened.
      {"0123456789abcdef", 0, nullptr, kTooLong},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << str(c.name_file) << " " << c.n);
    Sandbox sb;
    if (c.name_file != nullptr) {
      sb.file(kNameFile, c.name_file);
    } else {
      sb.absent(kNameFile);
    }
    // /dev/abcdefghi12 and /dev/0123456789abcdef0 exist, so their cases fail for the path length
    // and the missing base name, not for a missing file.
    sb.file("/dev/vsf0", "zero")
        .file("/dev/vsf3", "three")
        .file("/dev/vsf256", "two-five-six")
        .file("/dev/abcdefghi0", "nine-zero")
        .file("/dev/abcdefghi1", "nine-one")
        .file("/dev/abcdefghi12", "nine-twelve")
        .file("/dev/0123456789abcdef0", "sixteen");
    run_sandboxed(sb, [&] {
      // Counted in the child before and after. A failed open must not leave a descriptor behind.
      int before = partkit_test::count_open_descriptors();
      int fd = -2;
      EXPECT_EQ(stderr_of([&] { fd = open_partition_device(c.n); }), c.err);
      if (c.opened == nullptr) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(partkit_test::count_open_descriptors(), before);
        return;
      }
      ASSERT_GE(fd, 0);
      EXPECT_EQ(content_of(fd), c.opened);
      // Partitions are opened read-only.
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
      close(fd);
    });
  }
}

// vsfsys_minor returns the minor of /dev/vsfsys whether it is a char or block node and whatever
// its major, or -1 if it is absent. The partition opened is /dev/vsf<minor>, with the same range
// check: 0x12345 is refused, while minor 7 with no /dev/vsf7 gives -1 silently.
TEST(PartitionDeviceTest, VsfsysMinorNamesThePartition) {
  static const struct {
    const char *label;
    bool node;
    mode_t type;
    unsigned major_number, minor_number;
    int minor_result;
    const char *opened;  // content of the partition opened; null: -1
    const char *err;
  } kCases[] = {
      {"char node", true, S_IFCHR, 240, 5, 5, "five", ""},
      {"block node", true, S_IFBLK, 8, 256, 256, "two-five-six", ""},
      {"minor above 255", true, S_IFCHR, 240, 0x12345, 0x12345, nullptr,
       "Error minor number out of range\n"},
      {"minor of no node", true, S_IFCHR, 4095, 7, 7, nullptr, ""},
      {"no /dev/vsfsys", false, 0, 0, 0, -1, nullptr, ""},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.label);
    Sandbox sb;
    sb.absent(kNameFile)
        .file("/dev/vsf5", "five")
        .file("/dev/vsf256", "two-five-six");
    if (c.node) {
      // The node is given type bits plus mode 0600 and the case's device numbers.
      sb.device("/dev/vsfsys", c.type | 0600,
                makedev(c.major_number, c.minor_number));
    }
    run_sandboxed(sb, [&] {
      EXPECT_EQ(vsfsys_minor(), c.minor_result);
      int fd = -2;
      EXPECT_EQ(stderr_of([&] { fd = open_vsfsys_partition(); }), c.err);
      if (c.opened == nullptr) {
        EXPECT_EQ(fd, -1);
        return;
      }
      ASSERT_GE(fd, 0);
      EXPECT_EQ(content_of(fd), c.opened);
      close(fd);
    });
  }
}

// ---------------------------------------------------------------------------
// The disk node.

// The raw-device naming table.
TEST(RawDiskNameTest, ConventionalNames) {
  // Majors 8 and 65 give 16 minors per disk: 8:19 is disk b, part 3; 65 starts at q, so 65:159 is
  // sdz15 and 65:160 has no name. Majors 3, 22 and 62 give 64 minors per disk: 3:65 is hdb1 and
  // 62:70 is flb6. Minor 0 of a disk gets no number, and unlisted majors name nothing.
  static const struct {
    uint32_t major_number, minor_number;
    const char *name;  // null: no conventional name
  } kCases[] = {
      {8, 0, "/dev/sda"},      {8, 19, "/dev/sdb3"},    {8, 255, "/dev/sdp15"},
      {3, 0, "/dev/hda"},      {3, 65, "/dev/hdb1"},    {3, 63, "/dev/hda63"},
      {22, 0, "/dev/hdc"},     {22, 64, "/dev/hdd"},    {22, 127, "/dev/hdd63"},
      {65, 16, "/dev/sdr"},    {65, 0, "/dev/sdq"},     {65, 159, "/dev/sdz15"},
      {62, 0, "/dev/fla"},     {62, 70, "/dev/flb6"},
      {65, 160, nullptr},      {7, 0, nullptr},         {0, 0, nullptr},
      {259, 1, nullptr},       {0xFFF, 0xFFFFF, nullptr},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.major_number << ":" << c.minor_number);
    // Builds the value the driver would report as the raw device for major:minor.
    uint64_t raw = driver::raw_device_value(c.major_number, c.minor_number);
    EXPECT_EQ(take(partkit::device::format_raw_disk_name(raw)), str(c.name));
  }
  // Only the low 32 bits of the major count, and all bits set (a failed
  // query) names nothing.
  EXPECT_EQ(take(partkit::device::format_raw_disk_name(
                (uint64_t{1} << 52) | driver::raw_device_value(8, 1))),
            "/dev/sda1");
  // Compared directly: the result must be a null pointer.
  EXPECT_EQ(partkit::device::format_raw_disk_name(UINT64_MAX), nullptr);
}

// What lies at the disk node path before and after.
enum class Node { kNone, kFile, kBlock, kDir };

// rdev is kept only for block nodes and is 0 otherwise, which is why the tables expect 0 for other
// kinds.
struct NodeState {
  Node kind = Node::kNone;
  dev_t rdev = 0;
};

// lstat does not follow a symlink. A missing path is kNone, and anything that is neither a block
// node nor a directory counts as kFile.
NodeState node_state(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    return {};
  }
  if (S_ISBLK(st.st_mode)) {
    return {Node::kBlock, st.st_rdev};
  }
  return {S_ISDIR(st.st_mode) ? Node::kDir : Node::kFile, 0};
}

// Lays out what is at path before the scenario runs. kNone lays out nothing, so the path is
// missing.
void lay_out_node(Sandbox &sb, const char *path, Node kind, dev_t rdev) {
  switch (kind) {
    case Node::kNone:
      break;
    case Node::kFile:
      sb.file(path, "not a node");
      break;
    case Node::kBlock:
      sb.device(path, S_IFBLK | 0600, rdev);
      break;
    case Node::kDir:
      // A directory that holds something can't be unlinked, so no node can
      // be made in its place.
      sb.file(std::string(path) + "/keep", "");
      break;
  }
}

// How the driver stand-in answers requests 16 and 9.
struct DriverAnswers {
  bool major_minor_fails;
  int32_t major_number, minor_number;  // request 16
  bool raw_fails;
  uint64_t raw;  // request 9
};

// Each query is set either to fail or to answer with the given values.
void answer(const DriverAnswers &a) {
  if (a.major_minor_fails) {
    driver::fail(kMajorMinor);
  } else {
    driver::answer_major_minor(a.major_number, a.minor_number);
  }
  if (a.raw_fails) {
    driver::fail(kRawDevice);
  } else {
    driver::answer_raw_device(a.raw);
  }
}

TEST(DiskNodeTest, ValidVsfdisk) {
  // The raw value for 8:19, whose conventional name is /dev/sdb3.
  const uint64_t sdb3 = driver::raw_device_value(8, 19);
  // An existing block node is returned with no queries. Without a descriptor, the fallback is
  // /dev/vsf0. Otherwise major/minor is asked first and the raw device after it fails. A raw value
  // of 0 is asked twice and leaves the old file removed. When no node can be made, the
  // conventional name from the raw value is returned, or /dev/vsf0.
  const struct {
    const char *label;
    Node before;
    dev_t before_rdev;
    bool with_fd;
    DriverAnswers answers;
    const char *path;
    const char *err;
    std::vector<unsigned long> requests;
    Node after;
    dev_t after_rdev;
  } kCases[] = {
      {"block node present", Node::kBlock, makedev(7, 200), true,
       {false, 1, 1, false, 0}, "/dev/vsfdisk", "", {}, Node::kBlock,
       makedev(7, 200)},
      {"block node present, no fd", Node::kBlock, makedev(7, 200), false,
       {false, 1, 1, false, 0}, "/dev/vsfdisk", "", {}, Node::kBlock,
       makedev(7, 200)},
      {"nothing, no fd", Node::kNone, 0, false, {false, 1, 1, false, 0},
       "/dev/vsf0", "", {}, Node::kNone, 0},
      {"file, no fd", Node::kFile, 0, false, {false, 1, 1, false, 0},
       "/dev/vsf0", "", {}, Node::kFile, 0},
      {"file replaced from major/minor", Node::kFile, 0, true,
       {false, 7, 123, false, 0}, "/dev/vsfdisk", "", {kMajorMinor},
       Node::kBlock, makedev(7, 123)},
      {"made from the raw device number", Node::kNone, 0, true,
       {true, 0, 0, false, sdb3}, "/dev/vsfdisk", kMajorMinorFailed,
       {kMajorMinor, kRawDevice}, Node::kBlock, makedev(8, 19)},
      {"no raw device", Node::kFile, 0, true, {true, 0, 0, false, 0},
       "/dev/vsf0", kMajorMinorFailed, {kMajorMinor, kRawDevice, kRawDevice},
       Node::kNone, 0},
      {"driver can't tell", Node::kNone, 0, true, {true, 0, 0, true, 0},
       "/dev/vsf0",
       "Error while getting major/minor of raw device.\n"
       "Error while getting raw device\n"
       "Error while getting raw device\n",
       {kMajorMinor, kRawDevice, kRawDevice}, Node::kNone, 0},
      {"node can't be made: conventional name", Node::kDir, 0, true,
       {false, 7, 123, false, sdb3}, "/dev/sdb3", "", {kMajorMinor, kRawDevice},
       Node::kDir, 0},
      {"node can't be made: no conventional name", Node::kDir, 0, true,
       {false, 7, 123, false, driver::raw_device_value(65, 160)}, "/dev/vsf0",
       "", {kMajorMinor, kRawDevice}, Node::kDir, 0},
      {"node can't be made: no raw device", Node::kDir, 0, true,
       {false, 7, 123, false, 0}, "/dev/vsf0", "", {kMajorMinor, kRawDevice},
       Node::kDir, 0},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.label);
    Sandbox sb;
    sb.absent(kNameFile).file("/dev/vsf0", "");
    lay_out_node(sb, "/dev/vsfdisk", c.before, c.before_rdev);
    run_sandboxed(sb, [&] {
      int fd = open_driver_node();
      answer(c.answers);
      // A known mask of 022. A node left at 0640 would show that the mask cut the 0660 mode
      // checked below.
      umask(022);
      std::string path;
      EXPECT_EQ(stderr_of([&] { path = take(valid_vsfdisk(c.with_fd ? fd : -1)); }),
                c.err);
      // take frees the returned path. Its "(null)" form is compared like a real path.
      EXPECT_EQ(path, c.path);
      EXPECT_EQ(request_numbers(), c.requests);
      NodeState after = node_state("/dev/vsfdisk");
      EXPECT_EQ(after.kind, c.after);
      EXPECT_EQ(after.rdev, c.after_rdev);
      // The caller's file-creation mask is left as it was.
      EXPECT_EQ(current_umask(), 022u);
      // Only a node the library made is checked: mode 0660, owner 0, group 6.
      if (after.kind == Node::kBlock && c.before != Node::kBlock) {
        struct stat st;
        ASSERT_EQ(stat("/dev/vsfdisk", &st), 0);
        EXPECT_EQ(st.st_mode, S_IFBLK | 0660);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 6u);
      }
      close(fd);
    });
  }
}

TEST(DiskNodeTest, WithoutBaseNameNothingIsMade) {
  // The name file holds 16 bytes, so there is no base name. With a descriptor, a known raw value
  // still yields its conventional name. A raw value of 0 reads the name file a second time, which
  // prints the message twice.
  static const struct {
    bool with_fd;
    uint64_t raw;
    const char *path;
    std::string err;
  } kCases[] = {
      {false, 0, "(null)", kTooLong},
      {true, driver::raw_device_value(8, 0), "/dev/sda", kTooLong},
      {true, 0, "(null)", std::string(kTooLong) + kTooLong},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.with_fd);
    Sandbox sb;
    sb.file(kNameFile, "0123456789abcdef").file("/dev/vsf0", "");
    run_sandboxed(sb, [&] {
      int fd = open_driver_node();
      driver::answer_raw_device(c.raw);
      std::string path;
      EXPECT_EQ(stderr_of([&] { path = take(valid_vsfdisk(c.with_fd ? fd : -1)); }),
                c.err);
      EXPECT_EQ(path, c.path);
      // Only the conventional name was asked for.
      EXPECT_EQ(request_numbers(),
                c.with_fd ? std::vector<unsigned long>{kRawDevice}
                          : std::vector<unsigned long>{});
      // No node appears at /dev/disk either.
      EXPECT_EQ(node_state("/dev/disk").kind, Node::kNone);
      close(fd);
    });
  }
}

// ---------------------------------------------------------------------------
// The boot node.

const char kBootProgram[] = "/config/bin/create_vesk_boot_device";
// The boot program appends here. The sandbox marks it absent, so boot_log() says "(not run)"
// unless the program ran.
const char kBootLog[] = "/tmp/boot-node-log";

// The boot-node program: it logs its argument (and whether the node path was
// still taken), then makes the node from "major:minor" in hex, or fails.
std::string boot_program(const char *ending) {
  // "taken" or "free" records whether /dev/vsfboot still existed when the library ran the program.
  return std::string(
             "#!/bin/sh\n"
             "if [ -e /dev/vsfboot ]; then taken=taken; else taken=free; fi\n"
             "echo \"$1 $taken\" >> ") +
         kBootLog + "\n" + ending;
}
// "${1%:*}" keeps what is before the colon and "${1#*:}" what is after it. The 0x prefix makes
// mknod read them as hex, so "8:10" makes block node 8,16. A failed mknod exits 9.
const char kMakeNode[] =
    "mknod /dev/vsfboot b 0x${1%:*} 0x${1#*:} || exit 9\nexit 0\n";
// kFail exits 3 without a node; kMakeNothing exits 0 but makes no node.
const char kFail[] = "exit 3\n";
const char kMakeNothing[] = "exit 0\n";

std::string boot_log() {
  if (access(kBootLog, F_OK) != 0) {
    return "(not run)";
  }
  auto bytes = partkit_test::read_file(kBootLog);
  return std::string(bytes.begin(), bytes.end());
}

TEST(BootNodeTest, ValidVsfboot) {
  // The program gets "major:minor" in lower-case hex, quoted: 8:16 becomes "8:10".
  const char *issue =
      "valid_vsfboot: Issue during system call "
      "/config/bin/create_vesk_boot_device \"8:10\"\n";
  const struct {
    const char *label;
    Node before;
    bool with_fd;
    DriverAnswers answers;
    const char *program_ending;
    const char *path;
    std::string err;
    const char *log;
    Node after;
    dev_t after_rdev;
  } kCases[] = {
      {"block node present", Node::kBlock, true, {false, 8, 16, false, 0},
       kMakeNode, "/dev/vsfboot", "", "(not run)", Node::kBlock,
       makedev(7, 9)},
      {"nothing, no fd", Node::kNone, false, {false, 8, 16, false, 0},
       kMakeNode, "(null)", "", "(not run)", Node::kNone, 0},
      {"file replaced", Node::kFile, true, {false, 8, 16, false, 0}, kMakeNode,
       "/dev/vsfboot", "", "8:10 free\n", Node::kBlock, makedev(8, 16)},
      {"hex in lower case", Node::kNone, true,
       {false, 0xAB, 0xABCDE, false, 0}, kMakeNode, "/dev/vsfboot", "",
       "ab:abcde free\n", Node::kBlock, makedev(0xAB, 0xABCDE)},
      {"from the raw device number", Node::kNone, true,
       {true, 0, 0, false, driver::raw_device_value(3, 0x41)}, kMakeNode,
       "/dev/vsfboot", kMajorMinorFailed, "3:41 free\n", Node::kBlock,
       makedev(3, 0x41)},
      {"program fails", Node::kFile, true, {false, 8, 16, false, 0}, kFail,
       "(null)", issue, "8:10 free\n", Node::kNone, 0},
      {"program makes no node", Node::kNone, true, {false, 8, 16, false, 0},
       kMakeNothing, "(null)", "", "8:10 free\n", Node::kNone, 0},
      {"no raw device", Node::kNone, true, {true, 0, 0, false, 0}, kMakeNode,
       "(null)", kMajorMinorFailed, "(not run)", Node::kNone, 0},
      {"driver can't tell", Node::kNone, true, {true, 0, 0, true, 0}, kMakeNode,
       "(null)", std::string(kMajorMinorFailed) + kRawDeviceFailed,
       "(not run)", Node::kNone, 0},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.label);
    Sandbox sb;
    sb.absent(kNameFile)
        .file("/dev/vsf0", "")
        .file(kBootProgram, boot_program(c.program_ending), 0755)
        .absent(kBootLog);
    // Nodes laid out beforehand use 7:9, so a kept node is told apart from one the program made
    // from 8:16.
    lay_out_node(sb, "/dev/vsfboot", c.before, makedev(7, 9));
    run_sandboxed(sb, [&] {
      int fd = open_driver_node();
      answer(c.answers);
      std::string path;
      EXPECT_EQ(stderr_of([&] { path = take(valid_vsfboot(c.with_fd ? fd : -1)); }),
                c.err);
      EXPECT_EQ(path, c.path);
      EXPECT_EQ(boot_log(), c.log);
      NodeState after = node_state("/dev/vsfboot");
      EXPECT_EQ(after.kind, c.after);
      EXPECT_EQ(after.rdev, c.after_rdev);
      close(fd);
    });
  }
}

TEST(BootNodeTest, WithoutBaseNameNoCommandRuns) {
  Sandbox sb;
  sb.file(kNameFile, "0123456789abcdef")
      .file("/dev/vsf0", "")
      .file(kBootProgram, boot_program(kMakeNode), 0755)
      .absent(kBootLog);
  run_sandboxed(sb, [] {
    int fd = open_driver_node();
    driver::answer_major_minor(8, 16);
    std::string path;
    // The base name is checked before any driver request or program run.
    EXPECT_EQ(stderr_of([&] { path = take(valid_vsfboot(fd)); }), kTooLong);
    EXPECT_EQ(path, "(null)");
    EXPECT_EQ(boot_log(), "(not run)");
    EXPECT_TRUE(driver::requests().empty());
    close(fd);
  });
}

// ---------------------------------------------------------------------------
// The raw device.

TEST(RawDeviceTest, OpensTheDiskNodeReadWrite) {
  // A loop device over 64 KiB of 0x5A bytes. The driver answers with its major:minor, and the node
  // made for it must reach the same data.
  partkit_test::TempDir dir;
  partkit_test::write_file(dir.file("disk.img"),
                           std::vector<unsigned char>(64 * 1024, 0x5A));
  partkit_test::LoopDevice loop(dir.file("disk.img"));
  ASSERT_FALSE(loop.path().empty());
  struct stat loop_st;
  ASSERT_EQ(stat(loop.path().c_str(), &loop_st), 0);
  const dev_t rdev = loop_st.st_rdev;
  Sandbox sb;
  sb.absent(kNameFile).file("/dev/vsf0", "");
  // rdev is captured by value, since the scenario runs in the forked child.
  run_sandboxed(sb, [rdev] {
    int fd = open_driver_node();
    // The driver names the loop device; the node is made for it.
    driver::answer_major_minor(static_cast<int32_t>(major(rdev)),
                               static_cast<int32_t>(minor(rdev)));
    int raw = -2;
    EXPECT_EQ(stderr_of([&] { raw = open_raw_device(fd); }), "");
    ASSERT_GE(raw, 0);
    // The raw device is opened read-write, unlike partitions.
    EXPECT_EQ(fcntl(raw, F_GETFL) & O_ACCMODE, O_RDWR);
    struct stat st;
    ASSERT_EQ(fstat(raw, &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, rdev);
    uint8_t byte = 0;
    // Byte 4096 lies inside the backing file, so reading 0x5A proves the data comes through the
    // node.
    EXPECT_EQ(pread(raw, &byte, 1, 4096), 1);
    EXPECT_EQ(byte, 0x5A);
    close(raw);
    close(fd);
  });
}

TEST(RawDeviceTest, FailsWhenThePathCantBeOpened) {
  // Without a descriptor, the open falls back to /dev/vsf0, which this sandbox does not lay out. A
  // 16-byte name file gives no path at all.
  static const struct {
    const char *name_file;
    std::string err;
  } kCases[] = {
      {nullptr, "Error while opening /dev/vsf0\n"},
      // No base name: no path, nothing opened.
      {"0123456789abcdef", kTooLong},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(str(c.name_file));
    Sandbox sb;
    if (c.name_file != nullptr) {
      sb.file(kNameFile, c.name_file);
    } else {
      sb.absent(kNameFile);
    }
    run_sandboxed(sb, [&] {
      // A failed open must leave the descriptor count unchanged.
      int before = partkit_test::count_open_descriptors();
      int raw = -2;
      EXPECT_EQ(stderr_of([&] { raw = open_raw_device(-1); }), c.err);
      EXPECT_EQ(raw, -1);
      EXPECT_EQ(partkit_test::count_open_descriptors(), before);
    });
  }
}

}  // namespace
