// The driver requests, each checked against the partition driver stand-in:
// request number, argument bytes, result and message for a successful call,
// a failed call and a negative descriptor.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/device/device.h"
#include "tests/support/driver/driver_standin.h"
#include "tests/support/process.h"

namespace {

namespace driver = partkit_test::driver;
using Bytes = std::vector<uint8_t>;

// A fixed static buffer keeps one address for the whole run, so the expected extent records can
// embed buffer_address() before any call is made.
uint8_t g_buffer[16];

// Returns the lowest `width` bytes of v, least significant first, and drops higher bits:
// le(0x0102, 4) gives {0x02, 0x01, 0x00, 0x00}.
Bytes le(uint64_t v, int width) {
  Bytes b;
  for (int i = 0; i < width; i++) {
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return b;
}

// Joins the parts in order; the expected argument records are built field by field with it.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// g_buffer's address as an integer, as it appears in the recorded arg of driver_request_15 and in
// the last eight bytes of the extent records.
uint64_t buffer_address() { return reinterpret_cast<uintptr_t>(g_buffer); }

// Runs f with standard error captured and returns what it wrote.
template <typename F>
std::string stderr_of(F f) {
  // The flush pushes anything f left in the stdio buffer into the capture before it is read back.
  testing::internal::CaptureStderr();
  f();
  fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

// Each test starts with cleared driver state and one empty file "vsf0" registered as a driver node
// and opened in fd_, so requests on fd_ are recorded and answered by the driver module rather than
// by the system. TearDown resets again so no answer or request reaches the next test.
class DriverRequestsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Reset comes before add_node so answers and failures set by an earlier test are gone.
    driver::reset();
    std::string node = dir_.file("vsf0");
    // The file's content plays no part; only add_node makes requests on it go to the driver.
    partkit_test::write_file(node, {});
    driver::add_node(node);
    fd_ = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    driver::reset();
  }

  partkit_test::TempDir dir_;
  int fd_ = -1;
};

// One row per wrapper. `call` runs it on a given descriptor; `number` is the request it must send.
// The remaining fields give the return value and stderr text in three runs: the driver answering
// `success`, the driver failing the request, and descriptor -1.
struct RequestCase {
  const char *name;
  int64_t (*call)(int fd);
  unsigned long number;
  Bytes record;        // the argument record; empty for a plain value
  unsigned long arg;   // the plain value, when there is no record
  // The answer set for the success run; its byte list comes back through the record, so
  // get_version16's {0xFE, 0xFF} reads as 0xFFFE.
  driver::Answer success;
  int64_t success_result;
  int64_t failure_result;
  const char *failure_message;
  int64_t negative_result;
  const char *negative_message;
  bool negative_calls;  // the operation does not test its descriptor
};

// Global because `call` is a plain function pointer, which only a capture-free lambda converts to;
// the lambda can still name a global.
raw_major_minor g_major_minor;

// Failure results differ by wrapper: erase_section and register_partition give 1, get_version32
// gives 0, the rest -1. Plain-value requests with a count return the driver's answer value, e.g.
// driver_request_2 returns 5. switch_extent sends 0x2345 and 0x0001 as {0x45, 0x23, 0x01, 0x00}
// but prints 74565, which is 0x12345.
const RequestCase kRequestCases[] = {
    {"erase_section", [](int fd) -> int64_t { return erase_section(fd, 0x80000001u); },
     0x6901, {}, 0x80000001ul, {0, EIO, {}}, 0, 1, "Error while erasing section\n",
     1, "", false},
    {"driver_request_2", [](int fd) -> int64_t { return driver_request_2(fd); },
     0x6902, {}, 0, {5, EIO, {}}, 5, -1, "", -1, "", false},
    {"driver_request_3", [](int fd) -> int64_t { return driver_request_3(fd, 7); },
     0x6903, {}, 7, {3, EIO, {}}, 3, -1, "", -1, "", false},
    {"get_version16", [](int fd) -> int64_t { return get_version16(fd); },
     0xC0086905, le(0, 2), 0, {0, EIO, {0xFE, 0xFF}}, 0xFFFE, -1,
     "Error while getting version number\n", -1, "", false},
    {"get_version64", [](int fd) -> int64_t { return get_version64(fd); },
     0xC0086907, le(0, 8), 0, {0, EIO, le(0x0102030405060708, 8)},
     0x0102030405060708, -1, "Error while getting version number\n", -1, "",
     false},
    {"get_raw_device",
     [](int fd) -> int64_t { return static_cast<int64_t>(get_raw_device(fd)); },
     0xC0086909, le(0, 8), 0, {0, EIO, le(0x800013, 8)}, 0x800013, -1,
     "Error while getting raw device\n", -1, "", false},
    {"driver_init", [](int fd) -> int64_t { return driver_init(fd, 0xFFFFFFFFu); },
     0x690A, {}, 0xFFFFFFFFul, {0, EIO, {}}, 0, -1, "Error while doing init\n",
     -1, "", false},
    {"get_version32", [](int fd) -> int64_t { return get_version32(fd); },
     0xC008690C, le(0, 4), 0, {0, EIO, le(0x89ABCDEF, 4)}, 0x89ABCDEF, 0,
     "Error while getting version number\n", 0, "", false},
    {"driver_request_15",
     [](int fd) -> int64_t { return driver_request_15(fd, g_buffer); },
     0xC008690F, {}, 0 /* g_buffer's address, checked below */, {9, EIO, {}}, 9,
     -1, "", -1, "", false},
    {"get_raw_major_minor",
     [](int fd) -> int64_t {
       // Set before every call so each run sends le(0xFFFFFFFE, 4), le(0xFFFFFFFD, 4); in the
       // success run the answer then overwrites both fields.
       g_major_minor = {-2, -3};
       return get_raw_major_minor(fd, &g_major_minor);
     },
     0xC0086910, cat({le(0xFFFFFFFE, 4), le(0xFFFFFFFD, 4)}), 0,
     {0, EIO, cat({le(7, 4), le(3, 4)})}, 0, -1,
     "Error while getting major/minor of raw device.\n", -1, "", false},
    {"register_partition",
     [](int fd) -> int64_t { return register_partition(fd, 300); }, 0x6911, {},
     300, {0, EIO, {}}, 0, 1, "Error while registering partition\n", 1, "",
     false},
    {"driver_request_18", [](int fd) -> int64_t { return driver_request_18(fd, 2); },
     0x6912, {}, 2, {4, EIO, {}}, 4, -1, "", -1, "", false},
    {"driver_request_21", [](int fd) -> int64_t { return driver_request_21(fd); },
     0x6915, {}, 0, {1, EIO, {}}, 1, -1, "", -1, "", false},
    {"driver_request_22", [](int fd) -> int64_t { return driver_request_22(fd); },
     0x6916, {}, 0, {2, EIO, {}}, 2, -1, "", -1, "", false},
    {"driver_request_23", [](int fd) -> int64_t { return driver_request_23(fd); },
     0x6917, {}, 0, {3, EIO, {}}, 3, -1, "", -1, "", false},
    // The record keeps the low 16 bits of each number; the message names the
    // full extent.
    {"switch_extent",
     [](int fd) -> int64_t { return switch_extent(fd, 0x12345, 0x7FFF0001); },
     0xC0086918, {0x45, 0x23, 0x01, 0x00}, 0, {0, EIO, {}}, 0, -1,
     "Error while trying to switch to extent 74565\n", -1, "", false},
    // The record keeps the low 8 bits of the extent.
    {"read_extent",
     [](int fd) -> int64_t {
       // The record byte is 0xA5, while the message prints the full 421, which is 0x1A5.
       return read_extent(fd, 0x1A5, 0x80000010u, 16, g_buffer);
     },
     0xC0086919,
     cat({{0xA5}, le(0x80000010u, 8), le(16, 8), le(buffer_address(), 8)}), 0,
     {0, EIO, {}}, 0, -1, "Error while reading data from extent 421\n", -1, "",
     false},
    {"write_extent",
     [](int fd) -> int64_t {
       // -2 goes into the record as 0xFE and is printed as -2, so the message treats the extent as
       // signed.
       return write_extent(fd, -2, 0xFFFFFFFFu, 3, g_buffer);
     },
     0xC008691A,
     cat({{0xFE}, le(0xFFFFFFFFu, 8), le(3, 8), le(buffer_address(), 8)}), 0,
     {0, EIO, {}}, 0, -1, "Error while writing data from extent -2\n", -1, "",
     false},
    {"driver_request_27",
     [](int fd) -> int64_t { return driver_request_27(fd, 0x1122334455667788u); },
     0x4004691B, {}, 0x1122334455667788ul, {6, EIO, {}}, 6, -1, "", -1, "",
     true},
    {"driver_request_28",
     [](int fd) -> int64_t { return driver_request_28(fd, -2, "abc", 1); },
     0xC008691C,
     cat({le(1, 4), le(0xFFFFFFFE, 4), {'a', 'b', 'c', 0, 0, 0, 0, 0}}), 0,
     {3, EIO, {}}, 3, -1, "", -1, "", true},
    {"reload_partition", [](int fd) -> int64_t { return reload_partition(fd, 4); },
     0x691D, {}, 4, {0, EIO, {}}, 0, -1, "Error while reloading partition\n", 1,
     "Invalid fd, not reloading partition\n", false},
    {"recheck_partitions", [](int fd) -> int64_t { return recheck_partitions(fd); },
     0x691E, {}, 0, {0, EIO, {}}, 0, -1, "Error while rechecking partitions\n",
     1, "Invalid fd, not rechecking partitions\n", false},
};

// For each row, exactly one request must be recorded with fd_, the row's number and record, and
// nothing may be printed.
TEST_F(DriverRequestsTest, EachRequestSucceeds) {
  for (const RequestCase &c : kRequestCases) {
    SCOPED_TRACE(c.name);
    // reset also drops the node registration, so the node is added again just as SetUp does.
    driver::reset();
    driver::add_node(dir_.file("vsf0"));
    driver::set_answer(c.number, c.success);
    int64_t result = 0;
    EXPECT_EQ(stderr_of([&] { result = c.call(fd_); }), "");
    EXPECT_EQ(result, c.success_result);
    ASSERT_EQ(driver::requests().size(), 1u);
    const driver::Request &r = driver::requests()[0];
    EXPECT_EQ(r.fd, fd_);
    EXPECT_EQ(r.number, c.number);
    EXPECT_EQ(r.record, c.record);
    // driver_request_15 passes g_buffer's address, which the constant table can't hold.
    if (c.number == 0xC008690F) {
      EXPECT_EQ(r.arg, buffer_address());
    } else if (c.record.empty()) {
      EXPECT_EQ(r.arg, c.arg);
    }
  }
}

// Only the recorded requests are cleared between rows; each row has its own request number, so
// earlier fail() marks affect no later row.
TEST_F(DriverRequestsTest, EachRequestFails) {
  for (const RequestCase &c : kRequestCases) {
    SCOPED_TRACE(c.name);
    driver::clear_requests();
    driver::fail(c.number);
    int64_t result = 0;
    EXPECT_EQ(stderr_of([&] { result = c.call(fd_); }), c.failure_message);
    EXPECT_EQ(result, c.failure_result);
    // A failed request is sent once, with no retry.
    ASSERT_EQ(driver::requests().size(), 1u);
    EXPECT_EQ(driver::requests()[0].number, c.number);
  }
}

TEST_F(DriverRequestsTest, EachRequestWithNegativeDescriptor) {
  for (const RequestCase &c : kRequestCases) {
    SCOPED_TRACE(c.name);
    driver::clear_requests();
    int64_t result = 0;
    // Only reload_partition and recheck_partitions explain the refusal; the other wrappers return
    // silently.
    EXPECT_EQ(stderr_of([&] { result = c.call(-1); }), c.negative_message);
    EXPECT_EQ(result, c.negative_result);
    // Only the two requests that don't test their descriptor reach ioctl.
    EXPECT_EQ(driver::requests().size(), c.negative_calls ? 1u : 0u);
  }
}

// The call's input {0, 0} is overwritten from the driver's answer. A minor of 0x12345 needs more
// than 16 bits, so it only survives if the full field is copied back.
TEST_F(DriverRequestsTest, RawMajorMinorIsFilledByTheDriver) {
  driver::answer_major_minor(259, 0x12345);
  raw_major_minor out = {0, 0};
  EXPECT_EQ(get_raw_major_minor(fd_, &out), 0);
  EXPECT_EQ(out.major, 259);
  EXPECT_EQ(out.minor, 0x12345);
}

// recheck_partitions counts any nonzero answer as failure: an answer of 1 prints the error and
// returns -1.
TEST_F(DriverRequestsTest, RecheckTreatsPositiveResultAsFailure) {
  driver::set_answer(0x691E, {1, EIO, {}});
  int result = 0;
  EXPECT_EQ(stderr_of([&] { result = recheck_partitions(fd_); }),
            "Error while rechecking partitions\n");
  EXPECT_EQ(result, -1);
}

// Counts of 0, -1 and INT32_MIN are turned down before any request, as the empty list at the end
// shows.
TEST_F(DriverRequestsTest, CountRequestsRefuseNumbersBelowOne) {
  for (int32_t n : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(driver_request_3(fd_, n), -1);
    EXPECT_EQ(driver_request_18(fd_, n), -1);
  }
  EXPECT_TRUE(driver::requests().empty());
}

// 0x500000 (5242880) bytes is the longest transfer that passes silently. One byte more prints the
// warning but still sends the request with all its data. The write prints the same "read" wording,
// so the warning appears twice.
TEST_F(DriverRequestsTest, LongExtentTransfersWarnButAreMade) {
  // Sized for the larger case so both lengths fit in one buffer.
  std::vector<uint8_t> big(0x500001);
  const std::string warning =
      "Error could not read 5242881 bytes at once from partition extent\n";
  static const struct {
    uint32_t length;
    bool warns;
  } kCases[] = {{0x500000, false}, {0x500001, true}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.length);
    driver::clear_requests();
    int r1 = 0, r2 = 0;
    std::string err = stderr_of([&] {
      r1 = read_extent(fd_, 1, 0, c.length, big.data());
      r2 = write_extent(fd_, 1, 0, c.length, big.data());
    });
    EXPECT_EQ(err, c.warns ? warning + warning : "");
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    ASSERT_EQ(driver::requests().size(), 2u);
    // Entry 1 is the write; its data holds every byte sent, c.length of them.
    EXPECT_EQ(driver::requests()[1].data.size(), c.length);
  }
  // With a negative descriptor the warning still comes, and no call.
  driver::clear_requests();
  // With -1 the length warning still comes first, then the descriptor check refuses the call.
  int result = 0;
  EXPECT_EQ(stderr_of([&] { result = read_extent(-1, 1, 0, 0x500001, big.data()); }),
            warning);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(driver::requests().empty());
  // A count above 2 GiB is printed as the unsigned number it is.
  EXPECT_EQ(stderr_of([&] { result = write_extent(-1, 1, 0, 0xFFFFFFFFu, nullptr); }),
            "Error could not read 4294967295 bytes at once from partition extent\n");
}

// The driver's answer holds five bytes, but only the four the caller asked for land in `in`.
TEST_F(DriverRequestsTest, ExtentDataPassesThroughTheCallersBuffer) {
  driver::set_answer(0xC0086919, {0, EIO, {1, 2, 3, 4, 5}});
  uint8_t in[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  ASSERT_EQ(read_extent(fd_, 0, 0, sizeof in, in), 0);
  EXPECT_EQ(Bytes(in, in + 4), (Bytes{1, 2, 3, 4}));
  const uint8_t out[3] = {9, 8, 7};
  ASSERT_EQ(write_extent(fd_, 0, 0, sizeof out, out), 0);
  ASSERT_EQ(driver::requests().size(), 2u);
  EXPECT_EQ(driver::requests()[1].data, (Bytes{9, 8, 7}));
}

// The name goes into eight bytes after two 4-byte fields: shorter names are zero-padded, and
// longer ones are cut to eight with no terminator. The fourth argument comes first, so (5, name,
// 6) gives le(6, 4), le(5, 4).
TEST_F(DriverRequestsTest, Request28NameIsAFixedEightByteField) {
  static const struct {
    const char *name;
    Bytes field;
  } kCases[] = {
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"abcdefg", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0}},
      {"abcdefgh", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
      {"abcdefghij", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    driver::clear_requests();
    EXPECT_EQ(driver_request_28(fd_, 5, c.name, 6), 0);
    ASSERT_EQ(driver::requests().size(), 1u);
    EXPECT_EQ(driver::requests()[0].record,
              cat({le(6, 4), le(5, 4), c.field}));
  }
}

TEST_F(DriverRequestsTest, RequestsOnOtherDescriptorsReachTheSystem) {
  // /dev/null is no driver node: the system answers the request itself.
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  int result = 0;
  EXPECT_EQ(stderr_of([&] { result = get_version16(null_fd); }),
            "Error while getting version number\n");
  EXPECT_EQ(result, -1);
  // /dev/null takes no ioctl requests, so the system's ENOTTY is left in errno and nothing is
  // recorded by the driver.
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_TRUE(driver::requests().empty());
  close(null_fd);
}

// A plain TEST has no fixture, so the driver is reset here. An empty request list then shows the
// call sends nothing; on Linux ENOSYS is 38.
TEST(UnsupportedRequestTest, AlwaysReturnsNegatedEnosys) {
  driver::reset();
  EXPECT_EQ(unsupported_request(), -38);
  EXPECT_TRUE(driver::requests().empty());
}

}  // namespace
