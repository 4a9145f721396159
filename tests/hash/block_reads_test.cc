// What verify_block keeps between calls: the read-ahead over a run of blocks
// and the exclusion lookup.  Every check is held against a model of the
// plain path: read_block into one buffer, then the exclusion and block-number
// rule of the image builder, then the one-shot hash.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "partkit/hash/hash.h"
#include "tests/support/hash_owners.h"
#include "tests/support/image_builder.h"
#include "tests/support/process.h"

namespace {

// Positioned reads that start or end beyond g_fail_from fail with EIO; the
// stream reads of read_block go to the C library unchanged.
off64_t g_fail_from = -1;
int g_failed_preads = 0;

}  // namespace

extern "C" ssize_t pread64(int fd, void *buf, size_t n, off64_t pos) {
  using Fn = ssize_t (*)(int, void *, size_t, off64_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pread64"));
  if (g_fail_from >= 0 && pos + static_cast<off64_t>(n) > g_fail_from) {
    g_failed_preads++;
    errno = EIO;
    return -1;
  }
  return real(fd, buf, n, pos);
}

namespace partkit_test {
namespace {


// Model is the plain path: one block buffer that each read fills (a short
// read keeps its tail), prepared and hashed as the builder does.
struct Model {
  ImageSpec shape;
  Bytes table;  // the stored hashes
  Bytes buf;

  Model(const ImageSpec &s, const Bytes &image)
      : shape(s),
        table(read_payload(image, hash_table_pos(s),
                           hash_count(s) * s.hash_size)),
        buf(s.block_size) {}

  // check prepares the model buffer (holding block |index|) and returns the
  // expected result of verifying it.
  int check(uint64_t index) {
    reference_prepare(buf, index, table_exclusions(shape));
    Bytes hash = reference_hash(shape.hash_algo, shape.hash_size, buf);
    hash.resize(shape.hash_size);
    return memcmp(hash.data(), &table[index * shape.hash_size],
                  shape.hash_size) == 0
               ? 0
               : -1;
  }
};

class BlockReads : public testing::Test {
 protected:
  void TearDown() override { g_fail_from = -1; }

  // open_image writes |image| and loads a handle and header copy from it.
  void open_image(const Bytes &image) {
    path_ = dir_.file("image");
    write_file(path_, image);
    file_.reset(fopen(path_.c_str(), "rb"));
    ASSERT_TRUE(file_);
    handle_.reset(new_hash_handle(file_.get()));
    ASSERT_TRUE(handle_);
    header_.reset(get_hash_header(handle_.get(), file_.get()));
    ASSERT_TRUE(header_);
  }

  // run verifies |order| with verify_block and with the model, block by
  // block: same result, same prepared buffer, file position kept.
  void run(Model &model, const std::vector<uint64_t> &order) {
    const size_t size = model.shape.block_size;
    for (uint64_t index : order) {
      SCOPED_TRACE("block " + std::to_string(index));
      ASSERT_GE(read_block(model.buf.data(), size, index, file_.get()), 0);
      int expected = model.check(index);
      off_t before = ftello(file_.get());
      EXPECT_EQ(expected,
                verify_block(handle_.get(), header_.get(), file_.get(), index));
      EXPECT_EQ(before, ftello(file_.get()));
      EXPECT_EQ(0, memcmp(model.buf.data(), handle_->block_buf, size));
    }
  }

  TempDir dir_;
  std::string path_;
  File file_;
  Handle handle_;
  std::unique_ptr<uint8_t, decltype(&free)> header_{nullptr, free};
};

ImageSpec spec_with_blocks(uint32_t block_size) {
  ImageSpec shape;
  shape.size = 6 * 262144 + 3000;  // a short last block
  shape.block_size = block_size;
  shape.exclusions = {{0, 32, 262144, ~0ull}};
  return shape;
}

std::vector<uint64_t> ascending(uint64_t n) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < n; i++) {
    v.push_back(i);
  }
  return v;
}

TEST_F(BlockReads, AnyOrderReadsWhatTheBlockReadReads) {
  // 4 KiB and 32 KiB blocks come from the read-ahead, 64 KiB and 512 KiB
  // blocks are read one by one.
  for (uint32_t block_size : {4096u, 32768u, 65536u, 524288u}) {
    SCOPED_TRACE("block size " + std::to_string(block_size));
    ImageSpec shape = spec_with_blocks(block_size);
    Bytes image = build_image(shape);
    ASSERT_NO_FATAL_FAILURE(open_image(image));
    Model model(shape, image);
    // get_hash_header left block 0 in the buffer.
    ASSERT_GE(read_block(model.buf.data(), block_size, 0, file_.get()), 0);
    const uint64_t n = hash_count(shape);
    std::vector<uint64_t> forwards = ascending(n);
    std::vector<uint64_t> backwards(forwards.rbegin(), forwards.rend());
    std::vector<uint64_t> jumps = {n - 1, 0, 1, 2, 2, n / 2, n / 2 + 1, 1,
                                   n - 2, n - 1, n - 1, 0};
    run(model, ascending(n));
    run(model, backwards);
    run(model, jumps);
    run(model, ascending(n));
  }
}

TEST_F(BlockReads, ANewRunReadsTheFileAgain) {
  ImageSpec shape = spec_with_blocks(4096);
  Bytes image = build_image(shape);
  ASSERT_NO_FATAL_FAILURE(open_image(image));
  Model model(shape, image);
  const uint64_t n = hash_count(shape);
  run(model, ascending(n));
  // Another writer changes block 40 (beyond the hash table's blocks) between
  // two runs.
  FILE *w = fopen(path_.c_str(), "r+b");
  ASSERT_NE(nullptr, w);
  ASSERT_EQ(0, fseek(w, 40 * 4096 + 100, SEEK_SET));
  fputc(image[40 * 4096 + 100] ^ 1, w);
  fclose(w);
  run(model, ascending(n));
  EXPECT_EQ(-1, verify_block(handle_.get(), header_.get(), file_.get(), 40));
}

TEST_F(BlockReads, AFailingLargeReadFallsBackToTheBlockRead) {
  for (uint32_t block_size : {4096u, 524288u}) {
    SCOPED_TRACE("block size " + std::to_string(block_size));
    ImageSpec shape = spec_with_blocks(block_size);
    Bytes image = build_image(shape);
    ASSERT_NO_FATAL_FAILURE(open_image(image));
    Model model(shape, image);
    const uint64_t n = hash_count(shape);
    for (off64_t from : {off64_t{0}, off64_t{3 * 262144 + 5}}) {
      SCOPED_TRACE("positioned reads fail from " + std::to_string(from));
      g_fail_from = from;
      g_failed_preads = 0;
      testing::internal::CaptureStderr();
      run(model, ascending(n));
      fflush(stderr);
      EXPECT_EQ("", testing::internal::GetCapturedStderr());
      EXPECT_GT(g_failed_preads, 0);
      g_fail_from = -1;
    }
  }
}

TEST_F(BlockReads, FailedReadsAreReportedPerBlock) {
  ImageSpec shape = spec_with_blocks(4096);
  shape.size = 5 * 4096;
  Bytes image = build_image(shape);
  ASSERT_NO_FATAL_FAILURE(open_image(image));
  const uint64_t n = hash_count(shape);
  // Streams whose reads fail: a write-only stream and a directory.
  struct Stream {
    std::string path;
    const char *mode;
  };
  const Stream kStreams[] = {{path_, "ab"}, {dir_.path(), "rb"}};
  for (const Stream &s : kStreams) {
    SCOPED_TRACE(std::string(s.mode) + " " + s.path);
    File bad(fopen(s.path.c_str(), s.mode));
    ASSERT_TRUE(bad);
    Model model(shape, image);
    memcpy(model.buf.data(), handle_->block_buf, shape.block_size);
    std::string expected;
    std::vector<int> results;
    for (uint64_t i = 0; i < n; i++) {
      ASSERT_LT(read_block(model.buf.data(), shape.block_size, i, bad.get()),
                0);
      expected += "Failed to read block " + std::to_string(i) +
                  " from file: " + strerror(errno) + "\n";
      results.push_back(model.check(i));
    }
    testing::internal::CaptureStderr();
    for (uint64_t i = 0; i < n; i++) {
      EXPECT_EQ(results[i],
                verify_block(handle_.get(), header_.get(), bad.get(), i));
    }
    fflush(stderr);
    EXPECT_EQ(expected, testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, memcmp(model.buf.data(), handle_->block_buf, shape.block_size));
  }
}

// An exclusion table in no particular order: single ranges that overlap,
// repeat, cross into the next block, run past the end or hold no bytes;
// periodic entries of several kinds; positions near the top of the range.
std::vector<Exclusion> scrambled_exclusions() {
  return {
      {5 * 4096 + 100, 50, 0, 0},
      {2 * 4096 + 4000, 500, 0, 0},
      {5 * 4096 + 120, 10, 0, 0},
      {7 * 4096, 0, 0, 0},
      {1 * 4096 + 12, 10, 0, 0},
      {5 * 4096 + 100, 50, 0, 0},
      {~0ull - 10, 100, 0, 0},
      {3000, 20, 12295, 9 * 4096},
      {40 * 4096 + 5, 7, 0, 0},
      {100, 5000, 4096, 3 * 4096},
      {9 * 4096 - 1, 2, 0, 0},
      {20 * 4096, 300, 0, 0},
      {12, 10, 65536, ~0ull},
  };
}

TEST_F(BlockReads, ExclusionsInAnyTableOrder) {
  ImageSpec shape;
  shape.size = 48 * 4096 + 700;
  shape.block_size = 4096;
  shape.hash_algo = 0;
  shape.hash_size = 32;
  shape.exclusions = scrambled_exclusions();
  Bytes image = build_image(shape);
  ASSERT_NO_FATAL_FAILURE(open_image(image));
  Model model(shape, image);
  const uint64_t n = hash_count(shape);
  std::vector<uint64_t> order = ascending(n);
  order.insert(order.end(), {7, 5, 5, 2, 40, 0, n - 1, 1, 20, 3});
  run(model, order);
  // The same blocks from memory.
  for (uint64_t i : order) {
    SCOPED_TRACE("block " + std::to_string(i));
    Bytes block(shape.block_size, 0);
    size_t avail = image.size() - i * shape.block_size;
    memcpy(block.data(), &image[i * shape.block_size],
           avail < shape.block_size ? avail : shape.block_size);
    model.buf = block;
    int expected = model.check(i);
    EXPECT_EQ(expected, verify_block_buffer(handle_.get(), header_.get(),
                                            block.data(), i));
    EXPECT_EQ(0, memcmp(model.buf.data(), handle_->block_buf, shape.block_size));
  }
}

TEST(ExclusionLookup, ANewHandleIsNotTakenForTheOneBefore) {
  // Two images alike but for where their single exclusions lie: a handle
  // released and the next one built (often at the same addresses) must
  // each be checked with their own table, also when the next one goes on
  // with the block after the last one checked.
  ImageSpec a;
  a.size = 16 * 4096;
  a.block_size = 4096;
  ImageSpec b = a;
  b.seed = 2;
  for (uint64_t k = 0; k < 8; k++) {
    a.exclusions.push_back({k * 4096 + 1000, 64, 0, 0});
    b.exclusions.push_back({k * 4096 + 3000, 64, 0, 0});
  }
  const ImageSpec specs[] = {a, b};
  const Bytes images[] = {build_image(a), build_image(b)};
  for (uint64_t i = 0; i < 8; i++) {
    SCOPED_TRACE("block " + std::to_string(i));
    const Bytes &image = images[i % 2];
    hash_handle *raw = nullptr;
    ASSERT_EQ(0, hash_handle_from_image(image.data(), image.size(), &raw));
    Handle h(raw);
    const uint8_t *header = image.data() + header_file_offset(specs[i % 2]);
    EXPECT_EQ(0, verify_block_buffer(h.get(), header,
                                     image.data() + i * 4096, i));
  }
}

TEST_F(BlockReads, HashTableAcrossSectionsFromAFile) {
  // 10240 hashes of 64 bytes: the table runs through three sections and is
  // copied out of the file's mapping section by section.
  ImageSpec shape;
  shape.size = 40 * 262144;
  shape.block_size = 1024;
  shape.hash_algo = 0;
  shape.hash_size = 64;
  shape.exclusions = {{0, 32, 262144, ~0ull}};
  Bytes image = build_image(shape);
  ASSERT_NO_FATAL_FAILURE(open_image(image));
  const uint64_t n = hash_count(shape) * shape.hash_size;
  ASSERT_GT(payload_to_file(hash_table_pos(shape) + n), 2u * 262144);
  EXPECT_EQ(read_payload(image, hash_table_pos(shape), n),
            Bytes(handle_->hash_table, handle_->hash_table + n));
  Model model(shape, image);
  std::vector<uint64_t> order = {0, 1, 2, 3, 5000, 10239};
  run(model, order);
}

TEST_F(BlockReads, ARunThatReachedTheEndOfTheFileStartsAgain) {
  // The read-ahead from block 1 holds the rest of this small file.  A block
  // out of order, then the one after it, must read the file again, not an
  // emptied read-ahead that still says the file ends there (found by the
  // hash_file fuzzer: block 1 then failed after blocks 0..3 and 0).
  ImageSpec shape;
  shape.size = 8192;
  shape.block_size = 2048;
  Bytes image = build_image(shape);
  ASSERT_NO_FATAL_FAILURE(open_image(image));
  Model model(shape, image);
  const uint64_t n = hash_count(shape);
  run(model, ascending(n));
  run(model, {0, 1, 2, 3});
  run(model, {3, 0, 1, 1, 2, 3});
  for (uint64_t i = 0; i < n; i++) {
    EXPECT_EQ(0, verify_block(handle_.get(), header_.get(), file_.get(), i));
  }
}

}  // namespace
}  // namespace partkit_test
