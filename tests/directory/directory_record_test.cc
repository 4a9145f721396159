// The directory record: CRC-32, reading and writing it at byte 32768 of a
// file and of a loop block device, printing it, and the field accessors.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/common/owners.h"
#include "partkit/directory/directory.h"
#include "tests/support/directory_fixtures.h"
#include "tests/support/process.h"

namespace partkit_test {
namespace {

using partkit::ScopedFd;

// Keeps exactly n bytes, embedded NULs included, so binary records compare in full.
std::string as_string(const void *p, size_t n) {
  return std::string(static_cast<const char *>(p), n);
}

// Runs f with standard output and standard error captured.
template <typename F>
void capture(F f, std::string *out, std::string *err) {
  // Both streams are flushed before the captures are collected, so buffered stdio output reaches
  // them.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  fflush(stdout);
  fflush(stderr);
  *err = testing::internal::GetCapturedStderr();
  *out = testing::internal::GetCapturedStdout();
}

uint32_t crc_of(const std::string &data) {
  // Resets the running CRC first, so earlier calls cannot change the result.
  pdir_crc32(nullptr, 0);
  return pdir_crc32(data.data(), data.size());
}

// Expected values from Python's zlib, e.g.
//   python3 -c 'import zlib; print(hex(zlib.crc32(b"123456789")))'
TEST(PdirCrc32, KnownAnswers) {
  // Every byte value 0..255 once, in order.
  std::string all_bytes;
  for (int i = 0; i < 256; i++) {
    all_bytes.push_back(static_cast<char>(i));
  }
  static const struct {
    std::string data;
    uint32_t crc;
  } kCases[] = {
      {"", 0x00000000u},
      {std::string(1, '\0'), 0xD202EF8Du},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {all_bytes, 0x29058C73u},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(crc_of(c.data), c.crc);
  }
}

TEST(PdirCrc32, RunningValueCarriesOverCallsUntilReset) {
  const std::string whole = "The quick brown fox jumps over the lazy dog";
  const uint32_t both = crc_of(whole + "123456789");
  // A null pointer resets the running value and returns 0 whatever the length. A zero length
  // returns the current value without changing it.
  EXPECT_EQ(pdir_crc32(nullptr, 12345), 0u);
  EXPECT_EQ(pdir_crc32("", 0), 0u);  // nothing since the reset
  pdir_crc32(whole.data(), 10);
  // The second part continues from the first 10 bytes and gives the CRC of the whole sentence.
  EXPECT_EQ(pdir_crc32(whole.data() + 10, whole.size() - 10), 0x414FA339u);
  // Without a reset the next call continues over both.
  EXPECT_EQ(pdir_crc32("123456789", 9), both);
  EXPECT_EQ(pdir_crc32("x", 0), both);
  EXPECT_EQ(pdir_crc32(nullptr, 0), 0u);
  EXPECT_EQ(pdir_crc32("123456789", 9), 0xCBF43926u);
}

class DirectoryFile : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a file in its own temporary directory and the example record.
    path_ = tmp_.file("raw");
    dir_ = example_directory();
  }
  ScopedFd open_file(int flags) {
    ScopedFd fd(open(path_.c_str(), flags));
    EXPECT_TRUE(fd.valid()) << strerror(errno);
    return fd;
  }
  std::string file_bytes(off_t at, size_t n) {
    // Reads the whole file, returns the n bytes at at, and records a non-fatal failure with an
    // empty result if the file is shorter.
    std::vector<unsigned char> all = read_file(path_);
    if (all.size() < static_cast<size_t>(at) + n) {
      ADD_FAILURE() << "file too short";
      return "";
    }
    return as_string(all.data() + at, n);
  }

  TempDir tmp_;
  std::string path_;
  partition_directory dir_;
};

// The CRC of a new 100-section directory, from Python's zlib over bytes
// 8..16383 of the record laid out by hand.
TEST_F(DirectoryFile, WriteStoresTheCrcOfBytes8To16383) {
  init_directory(&dir_, 100);
  // The CRC is stored in the caller's record too: dir_ is read back afterwards, and its bytes must
  // equal those at PDIR_POSITION in the file.
  write_directory_image(path_, &dir_, 1 << 20);
  pdir_header h;
  pdir_get_header(&dir_, &h);
  EXPECT_EQ(h.crc, 0xC07D81A2u);
  EXPECT_EQ(file_bytes(PDIR_POSITION, PDIR_SIZE),
            as_string(dir_.bytes, PDIR_SIZE));
}

TEST_F(DirectoryFile, WriteThenReadGivesTheSameBytes) {
  // The temporary descriptor only creates the 1 MiB file and is closed at the end of the
  // statement.
  ASSERT_EQ(ftruncate(open_file(O_RDWR | O_CREAT).get(), 1 << 20), 0);
  ScopedFd fd = open_file(O_RDWR);
  std::string out, err;
  int written = 0;
  capture([&] { written = write_directory(fd.get(), &dir_, 32768); }, &out,
          &err);
  // write_directory returns PDIR_SIZE bytes written; read_directory returns the position 32768 on
  // success.
  EXPECT_EQ(written, 16384);
  EXPECT_EQ(out + err, "");

  partition_directory back;
  memset(&back, 0xEE, sizeof back);
  int result = 0;
  capture([&] { result = read_directory(fd.get(), &back); }, &out, &err);
  EXPECT_EQ(result, 32768);
  EXPECT_EQ(out + err, "");
  EXPECT_EQ(as_string(back.bytes, PDIR_SIZE), as_string(dir_.bytes, PDIR_SIZE));

  // The offset is honoured; the home position is left alone.
  partition_directory other;
  init_directory(&other, 7);
  // read_directory takes no offset, while write_directory writes at the given one. The copy at
  // 32768 stays intact.
  EXPECT_EQ(write_directory(fd.get(), &other, 65536), 16384);
  EXPECT_EQ(file_bytes(65536, PDIR_SIZE), as_string(other.bytes, PDIR_SIZE));
  EXPECT_EQ(file_bytes(32768, PDIR_SIZE), as_string(dir_.bytes, PDIR_SIZE));
}

// A CRC-32 catches every change of a single byte; the magic is checked on
// its own and the crc field is compared, so every byte of the record counts.
TEST_F(DirectoryFile, EverySingleByteChangeIsRefusedSilently) {
  write_directory_image(path_, &dir_, 1 << 20);
  ScopedFd fd = open_file(O_RDWR);
  partition_directory back;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int accepted = 0;
  // Flips bit 0, then bit 7, of each byte and restores the byte before moving on. Any nonzero
  // return means a corrupted record was accepted.
  for (uint32_t i = 0; i < PDIR_SIZE; i++) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      uint8_t b = dir_.bytes[i] ^ mask;
      ASSERT_EQ(pwrite(fd.get(), &b, 1, PDIR_POSITION + i), 1);
      if (read_directory(fd.get(), &back) != 0) {
        ADD_FAILURE() << "accepted with byte " << i << " ^ " << int{mask};
        accepted++;
      }
    }
    ASSERT_EQ(pwrite(fd.get(), &dir_.bytes[i], 1, PDIR_POSITION + i), 1);
  }
  fflush(stdout);
  fflush(stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(accepted, 0);
  // After all the restorations the original record reads back again.
  EXPECT_EQ(read_directory(fd.get(), &back), 32768);
}

TEST_F(DirectoryFile, UnwrittenRecordIsRefused) {
  ASSERT_EQ(ftruncate(open_file(O_RDWR | O_CREAT).get(), 1 << 20), 0);
  ScopedFd fd = open_file(O_RDWR);
  // Stored as built in memory, crc still "UUUU".
  ASSERT_EQ(pwrite(fd.get(), dir_.bytes, PDIR_SIZE, PDIR_POSITION),
            static_cast<ssize_t>(PDIR_SIZE));
  partition_directory back;
  std::string out, err;
  int result = -1;
  capture([&] { result = read_directory(fd.get(), &back); }, &out, &err);
  // A record whose crc is still "UUUU" is refused with 0 and no message, yet back has been filled
  // with the bytes read.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out + err, "");
  EXPECT_EQ(as_string(back.bytes, 8), "PDIRUUUU");
}

TEST_F(DirectoryFile, ShortReadIsCheckedAsItStands) {
  write_directory_image(path_, &dir_, 1 << 20);
  // Cuts the file 100 bytes into the record, so the read is short.
  ASSERT_EQ(truncate(path_.c_str(), PDIR_POSITION + 100), 0);
  ScopedFd fd = open_file(O_RDONLY);
  partition_directory back;
  memset(&back, 0, sizeof back);
  std::string out, err;
  int result = -1;
  capture([&] { result = read_directory(fd.get(), &back); }, &out, &err);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out + err, "");
  EXPECT_EQ(as_string(back.bytes, 100), as_string(dir_.bytes, 100));
  // Bytes past the short read keep the memset value, and the record is still refused silently.
  EXPECT_EQ(back.bytes[100], 0);
}

TEST_F(DirectoryFile, ReadFailures) {
  write_directory_image(path_, &dir_, 1 << 20);
  int pipe_fds[2];
  // A pipe cannot seek, a write-only file fails the read, and -1 fails the seek. Each error goes
  // to stderr, returns 0 and leaves back as filled.
  ASSERT_EQ(pipe(pipe_fds), 0);
  ScopedFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  ScopedFd write_only = open_file(O_WRONLY);
  static const struct {
    const char *name;
    int fd;
    const char *err;
  } kCases[] = {
      {"seek fails", pipe_read.get(), "Error seeking flash position\n"},
      {"read fails", write_only.get(), "Error reading directory\n"},
      {"closed descriptor", -1, "Error seeking flash position\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    partition_directory back;
    memset(&back, 0xAB, sizeof back);
    std::string out, err;
    int result = -1;
    capture([&] { result = read_directory(c.fd, &back); }, &out, &err);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
    EXPECT_EQ(back.bytes[0], 0xAB);
  }
}

TEST_F(DirectoryFile, WriteFailures) {
  write_directory_image(path_, &dir_, 1 << 20);
  const std::string before = file_bytes(0, 1 << 20);
  int pipe_fds[2];
  // Write errors go to stdout, not stderr. The pipe is non-blocking, so the later read of the
  // empty pipe returns -1 instead of hanging.
  ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
  ScopedFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  ScopedFd read_only = open_file(O_RDONLY);
  ScopedFd read_write = open_file(O_RDWR);
  static const struct {
    const char *name;
    int fd;
    // An offset of -1 fails at the seek.
    int32_t offset;
    const char *out;
  } kCases[] = {
      {"seek fails", pipe_write.get(), 32768, "Error seeking flash position\n"},
      {"negative offset", read_write.get(), -1,
       "Error seeking flash position\n"},
      {"write fails", read_only.get(), 32768, "Error writing directory\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    partition_directory d;
    init_directory(&d, 50);
    std::string out, err;
    int result = 0;
    capture([&] { result = write_directory(c.fd, &d, c.offset); }, &out, &err);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, "");
    // The fresh CRC (from zlib, as above) is in the caller's record even so.
    pdir_header h;
    pdir_get_header(&d, &h);
    // The CRC is computed into d even though the write then fails.
    EXPECT_EQ(h.crc, 0x139D9F4Bu);
  }
  char byte;
  EXPECT_EQ(read(pipe_read.get(), &byte, 1), -1);
  // None of the failed writes reached the file.
  EXPECT_EQ(file_bytes(0, 1 << 20), before);
}

// The same round trip and refusals on a real block device.
TEST(DirectoryLoopDevice, WriteReadAndRefuseChanges) {
  TempDir tmp;
  const std::string backing = tmp.file("flash");
  {
    ScopedFd fd(open(backing.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_TRUE(fd.valid());
    // A 4 MiB backing file holds the record at 32768 with room to spare; an empty loop path means
    // the device could not be set up.
    ASSERT_EQ(ftruncate(fd.get(), 4 << 20), 0);
  }
  LoopDevice loop(backing);
  ASSERT_FALSE(loop.path().empty());
  ScopedFd fd(open(loop.path().c_str(), O_RDWR));
  ASSERT_TRUE(fd.valid()) << loop.path() << ": " << strerror(errno);

  partition_directory dir = example_directory();
  ASSERT_EQ(write_directory(fd.get(), &dir, 32768), 16384);
  // fsync pushes the write to the device before the read.
  ASSERT_EQ(fsync(fd.get()), 0);
  partition_directory back;
  ASSERT_EQ(read_directory(fd.get(), &back), 32768);
  EXPECT_EQ(as_string(back.bytes, PDIR_SIZE), as_string(dir.bytes, PDIR_SIZE));

  // Magic, crc field, reserved bytes, header fields, first and last entry,
  // first and last fragment, last byte.
  static const uint32_t kPositions[] = {
      0, 3, 4, 7, 8, 9, 12, 16, 31, 32, 41, 5151, 5152, 5160, 8000, 16383};
  for (uint32_t i : kPositions) {
    SCOPED_TRACE(i);
    uint8_t b = dir.bytes[i] ^ 0x10;
    ASSERT_EQ(pwrite(fd.get(), &b, 1, PDIR_POSITION + i), 1);
    // Each flipped byte must be refused, and the byte is restored before the next one.
    EXPECT_EQ(read_directory(fd.get(), &back), 0);
    ASSERT_EQ(pwrite(fd.get(), &dir.bytes[i], 1, PDIR_POSITION + i), 1);
  }
  EXPECT_EQ(read_directory(fd.get(), &back), 32768);
}

// Only stdout is returned; anything on stderr fails the test.
std::string printed(const char *title, const partition_directory &dir) {
  std::string out, err;
  capture([&] { print_directory(title, &dir); }, &out, &err);
  EXPECT_EQ(err, "");
  return out;
}

TEST(PrintDirectory, ExampleDirectory) {
  partition_directory dir = example_directory();
  // Each run prints as first-last, with last = first + count - 1, so {14,6} prints 14-19. Only
  // entries with fragments are printed.
  EXPECT_EQ(printed("TITLE", dir),
            "\n"
            "TITLE\n"
            "magic: 52494450  crc: 55555555  version: 1  n_fragments: 7\n"
            "free list:     14- 19   25- 29   35- 99  total: 76\n"
            "partition 1:    1- 10  total: 10\n"
            "partition 2:   11- 13  total: 3\n"
            "partition 3:   20- 24   30- 34  total: 10\n");
}

TEST(PrintDirectory, WrittenNewAndEmpty) {
  partition_directory dir;
  init_directory(&dir, 100);
  TempDir tmp;
  write_directory_image(tmp.file("raw"), &dir, 1 << 20);
  EXPECT_EQ(printed("new", dir),
            "\nnew\n"
            "magic: 52494450  crc: c07d81a2  version: 1  n_fragments: 1\n"
            "free list:      1- 99  total: 99\n");

  // A free list with no fragments; a partition with four-digit sections;
  // the crc printed without leading zeros.
  partition_directory a, b;
  init_directory(&a, 2000);
  const fragment all[] = {{1, 1999}};
  ASSERT_EQ(set_partition(&a, &b, 255, all, 1), 0);
  // Sets the crc field to 15, stored little-endian, so it prints as "f".
  memcpy(b.bytes + 4, "\x0f\x00\x00\x00", 4);
  EXPECT_EQ(printed("", b),
            "\n\n"
            "magic: 52494450  crc: f  version: 1  n_fragments: 1\n"
            "free list:    (empty)\n"
            "partition 255:    1-1999  total: 1999\n");
}

// Entries that point outside the fragment array print as empty; values far
// out of range print as they are, without overflow.
TEST(PrintDirectory, CraftedEntries) {
  partition_directory dir;
  init_directory(&dir, 100);
  // Entry 0 at 1400 with count 5 and entry 9 at 1403 with count 2 run past slot 1403 and print as
  // empty. Entry 400 uses slots 1..2, beyond n_fragments 1, and is printed anyway.
  const partition_entry outside_free = {0, 3, 1400, 5},
                        outside_part = {9, 2, 1403, 2},
                        last = {511, 2, 1403, 1}, wide = {400, 2, 1, 2};
  ASSERT_EQ(pdir_set_entry(&dir, 0, &outside_free), 0);
  ASSERT_EQ(pdir_set_entry(&dir, 9, &outside_part), 0);
  ASSERT_EQ(pdir_set_entry(&dir, 511, &last), 0);
  ASSERT_EQ(pdir_set_entry(&dir, 400, &wide), 0);
  const fragment f1 = {INT32_MAX, INT32_MAX}, f2 = {INT32_MIN, -1},
                 f1403 = {5, 1};
  ASSERT_EQ(pdir_set_fragment(&dir, 1, &f1), 0);
  ASSERT_EQ(pdir_set_fragment(&dir, 2, &f2), 0);
  ASSERT_EQ(pdir_set_fragment(&dir, 1403, &f1403), 0);
  // Ends and totals are computed wide: 2147483647 + 2147483647 - 1 = 4294967293, INT32_MIN - 1 - 1
  // = -2147483650, and the total is INT32_MAX + (-1).
  EXPECT_EQ(printed("T", dir),
            "\nT\n"
            "magic: 52494450  crc: 55555555  version: 1  n_fragments: 1\n"
            "free list:    (empty)\n"
            "partition 400:  2147483647-4294967293  -2147483648--2147483650"
            "  total: 2147483646\n"
            "partition 511:    5-  5  total: 1\n");
}

TEST(DirectoryAccessors, Bounds) {
  partition_directory dir = example_directory();
  const partition_directory copy = dir;
  partition_entry e = {1, 2, 3, 4};
  fragment f = {5, 6};
  // Refused indices return -1 and leave both the record and the output structs unchanged.
  EXPECT_EQ(pdir_get_entry(&dir, 512, &e), -1);
  EXPECT_EQ(pdir_set_entry(&dir, 512, &e), -1);
  EXPECT_EQ(pdir_get_fragment(&dir, 1404, &f), -1);
  EXPECT_EQ(pdir_set_fragment(&dir, 1404, &f), -1);
  EXPECT_EQ(pdir_get_entry(&dir, UINT32_MAX, &e), -1);
  EXPECT_EQ(pdir_get_fragment(&dir, UINT32_MAX, &f), -1);
  EXPECT_EQ(memcmp(&dir, &copy, sizeof dir), 0);
  EXPECT_EQ(e.partition_number, 1u);
  EXPECT_EQ(f.first_section, 5);

  // Round trip at the last entry and fragment, through the on-disk bytes.
  const partition_entry last_entry = {0xA1B2C3D4u, 0x0102, 0x0304, 0x0506};
  const fragment last_fragment = {-2, INT32_MAX};
  ASSERT_EQ(pdir_set_entry(&dir, 511, &last_entry), 0);
  ASSERT_EQ(pdir_set_fragment(&dir, 1403, &last_fragment), 0);
  // Entries are 10 little-endian bytes from byte 32, so entry 511 is at 32 + 5110. Fragments are 8
  // bytes from 5152, so fragment 1403 is at 16376 and ends the record.
  EXPECT_EQ(as_string(dir.bytes + 32 + 5110, 10),
            as_string("\xd4\xc3\xb2\xa1\x02\x01\x04\x03\x06\x05", 10));
  EXPECT_EQ(as_string(dir.bytes + 16376, 8),
            as_string("\xfe\xff\xff\xff\xff\xff\xff\x7f", 8));
  ASSERT_EQ(pdir_get_entry(&dir, 511, &e), 0);
  EXPECT_EQ(e.partition_number, 0xA1B2C3D4u);
  EXPECT_EQ(e.entry_type, 0x0102);
  EXPECT_EQ(e.first_fragment, 0x0304);
  EXPECT_EQ(e.fragment_count, 0x0506);
  ASSERT_EQ(pdir_get_fragment(&dir, 1403, &f), 0);
  EXPECT_EQ(f, last_fragment);
}

TEST(DirectoryAccessors, HeaderOfNewDirectory) {
  partition_directory dir;
  memset(&dir, 0xFF, sizeof dir);
  // init_directory returns its argument and fills every header field whatever the buffer held
  // before.
  EXPECT_EQ(init_directory(&dir, 100), &dir);
  pdir_header h;
  pdir_get_header(&dir, &h);
  EXPECT_EQ(h.magic, PDIR_MAGIC);
  EXPECT_EQ(h.crc, PDIR_UNWRITTEN_CRC);
  EXPECT_EQ(h.max_partitions, 512);
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.n_fragments, 1u);
  EXPECT_EQ(h.max_fragments, 1404u);
  // PDIR_UNWRITTEN_CRC is stored as the bytes "UUUU".
  EXPECT_EQ(as_string(dir.bytes, 8), "PDIRUUUU");
}

// pdir_first_section follows first_fragment alone, as the raw-device reader
// needs; it refuses positions outside the record.
TEST(DirectoryAccessors, FirstSection) {
  partition_directory dir = example_directory();
  const partition_entry beyond = {6, 2, 1404, 0}, at_end = {7, 2, 1403, 0};
  ASSERT_EQ(pdir_set_entry(&dir, 6, &beyond), 0);
  ASSERT_EQ(pdir_set_entry(&dir, 7, &at_end), 0);
  const fragment f1403 = {77, 1};
  ASSERT_EQ(pdir_set_fragment(&dir, 1403, &f1403), 0);
  static const struct {
    uint32_t number;
    int result;
    uint32_t section;
  } kCases[] = {
      // clang-format off
      {0, 0, 14}, {1, 0, 1}, {2, 0, 11}, {3, 0, 20}, {4, 0, 0}, {6, -1, 999},
      {7, 0, 77}, {511, 0, 0}, {512, -1, 999}, {UINT32_MAX, -1, 999},
      // clang-format on
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.number);
    uint32_t section = 999;
    EXPECT_EQ(pdir_first_section(&dir, c.number, &section), c.result);
    EXPECT_EQ(section, c.section);
  }
}

}  // namespace
}  // namespace partkit_test
