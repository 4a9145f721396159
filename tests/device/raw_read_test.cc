// The raw read helpers and the heap helpers, on ordinary files and pipes.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/device/device.h"
#include "tests/support/process.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Output {
  std::string out;
  std::string err;
};

// Both streams are captured because the helpers use both: end-of-file and seek messages go to
// stdout, read errors to stderr.
template <typename F>
Output output_of(F f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  fflush(stdout);
  fflush(stderr);
  Output o;
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

// Bytes vary with position, so a copy from the wrong offset shows: positions 0, 1 and 2 hold 0, 7
// and 14.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) {
    b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  }
  return b;
}

class RawReadTest : public testing::Test {
 protected:
  // A file of `size` pattern bytes, open read-only in fd_.
  void make_file(size_t size) {
    data_ = pattern(size);
    partkit_test::write_file(dir_.file("raw"), data_);
    fd_ = open(dir_.file("raw").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  partkit_test::TempDir dir_;
  Bytes data_;
  int fd_ = -1;
};

TEST_F(RawReadTest, ReadExactAt) {
  make_file(100);
  static const struct {
    uint64_t offset;
    uint64_t length;
    int result;
  } kCases[] = {
      {10, 20, 0},  {0, 100, 0}, {90, 10, 0}, {90, 11, -1},
      {100, 1, -1}, {100, 0, 0}, {5000, 0, 0},
      // An offset beyond any file position can't be sought.
      {UINT64_MAX, 0, -1}, {uint64_t{1} << 63, 1, -1},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    Bytes buf(c.length, 0xEE);
    int result = 0;
    Output o = output_of(
        [&] { result = read_exact_at(fd_, buf.data(), c.offset, c.length); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    // The offset is clamped to the file's 100 bytes, so zero-length rows such as {5000, 0} compare
    // two empty ranges rather than slicing past data_.
    if (c.result == 0) {
      EXPECT_EQ(buf, Bytes(data_.begin() + static_cast<long>(std::min<uint64_t>(c.offset, 100)),
                           data_.begin() + static_cast<long>(std::min<uint64_t>(c.offset, 100) + c.length)));
    }
  }
  // A negative descriptor fails even for a single byte at offset 0.
  uint8_t b;
  EXPECT_EQ(read_exact_at(-1, &b, 0, 1), -1);
}

TEST_F(RawReadTest, ReadExactWithNothingToReadLeavesThePosition) {
  make_file(10);
  uint8_t b = 0;
  for (int32_t length : {0, -1, INT32_MIN}) {
    EXPECT_EQ(read_exact(fd_, &b, length), 0);
  }
  // Lengths of zero or below return 0 without reading, so the position stays at 0.
  EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), 0);
  // Not even the descriptor is looked at.
  EXPECT_EQ(read_exact(-1, &b, 0), 0);
}

TEST_F(RawReadTest, ReadExactEndOfFileAndFailure) {
  make_file(10);
  Bytes buf(11);
  int result = 0;
  Output o = output_of([&] { result = read_exact(fd_, buf.data(), 11); });
  EXPECT_EQ(result, -1);
  // Running out of file is reported on stdout, unlike the read error below, which goes to stderr.
  EXPECT_EQ(o.out, "Error: Unexpected end of file\n");
  EXPECT_EQ(o.err, "");

  o = output_of([&] { result = read_exact(-1, buf.data(), 1); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error while reading data\n");
}

// 300000 bytes is more than a pipe holds at once, so the writer runs on its own thread, blocking
// until read_exact drains the pipe, and read_exact must join many short reads.
TEST_F(RawReadTest, ReadExactGathersPieces) {
  // A pipe hands out at most what it holds, so the reader gets pieces.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const Bytes sent = pattern(300000);
  std::thread writer([&] {
    size_t done = 0;
    while (done < sent.size()) {
      size_t piece = std::min<size_t>(4096, sent.size() - done);
      ssize_t n = write(p[1], sent.data() + done, piece);
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    close(p[1]);
  });
  Bytes got(sent.size());
  // read_exact takes its length as int32_t, hence the cast.
  EXPECT_EQ(read_exact(p[0], got.data(), static_cast<int32_t>(got.size())), 0);
  writer.join();
  close(p[0]);
  EXPECT_EQ(got, sent);
}

TEST_F(RawReadTest, ReadSection) {
  // Two full sections plus 100 bytes: sections 0 and 1 read whole, section 2 ends after 100 bytes,
  // and section 3 starts past the end.
  make_file(2 * PARTKIT_RAW_SECTION_SIZE + 100);
  Bytes buf(PARTKIT_RAW_SECTION_SIZE);
  for (uint64_t s : {0, 1}) {
    SCOPED_TRACE(s);
    ASSERT_EQ(read_section(fd_, buf.data(), s), 0);
    EXPECT_EQ(buf, Bytes(data_.begin() + static_cast<long>(s * PARTKIT_RAW_SECTION_SIZE),
                         data_.begin() + static_cast<long>((s + 1) * PARTKIT_RAW_SECTION_SIZE)));
  }
  static const struct {
    uint64_t section;
    const char *out;
  } kFailures[] = {
      // The device ends inside the section.
      {2, "Error: Unexpected end of file\n"},
      {3, "Error: Unexpected end of file\n"},
      // Positions that don't fit a file offset, or that wrap around.
      {uint64_t{1} << 45, "Error while seeking flash position\n"},
      {uint64_t{1} << 46, "Error while seeking flash position\n"},
      {UINT64_MAX, "Error while seeking flash position\n"},
  };
  for (const auto &c : kFailures) {
    SCOPED_TRACE(c.section);
    int result = 0;
    Output o = output_of([&] { result = read_section(fd_, buf.data(), c.section); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
  // A pipe can't be sought.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int result = 0;
  // lseek fails on a pipe, so the seek message comes before any read.
  Output o = output_of([&] { result = read_section(p[0], buf.data(), 0); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(o.out, "Error while seeking flash position\n");
  close(p[0]);
  close(p[1]);
}

// The copy keeps embedded zero bytes. A null source gives n zero bytes instead.
TEST(HeapHelpersTest, DupBytes) {
  const uint8_t source[] = {'a', 0, 'b', 0xFF};
  auto *copy = static_cast<uint8_t *>(dup_bytes(source, sizeof source));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Bytes(copy, copy + 4), Bytes(source, source + 4));
  free(copy);

  auto *zeros = static_cast<uint8_t *>(dup_bytes(nullptr, 5));
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(Bytes(zeros, zeros + 5), Bytes(5, 0));
  free(zeros);
}

// Each byte becomes two lowercase hex digits, keeping a leading zero, e.g. 0x0A gives "0a".
TEST(HeapHelpersTest, BytesToHex) {
  static const struct {
    Bytes data;
    const char *hex;
  } kCases[] = {
      {{0x61, 0x62, 0x63}, "616263"},
      {{0x00, 0xFF, 0x0A, 0xB0}, "00ff0ab0"},
      {{0x00}, "00"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.hex);
    char *hex = bytes_to_hex(c.data.data(), c.data.size());
    ASSERT_NE(hex, nullptr);
    EXPECT_STREQ(hex, c.hex);
    free(hex);
  }
  // No string comes back for zero length, null data, or a length of 2^63, where 2n is 2^64 and
  // wraps to 0 in 64 bits.
  const uint8_t one = 1;
  EXPECT_EQ(bytes_to_hex(&one, 0), nullptr);
  EXPECT_EQ(bytes_to_hex(nullptr, 3), nullptr);
  // 2n + 1 would overflow.
  EXPECT_EQ(bytes_to_hex(&one, UINT64_MAX / 2 + 1), nullptr);
}

}  // namespace
