// Damaged and hostile images: blockverify always ends with 0, 1 or 255,
// never with a signal or a hang, and never with 0 once a hashed byte has
// changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "partkit/hash/hash.h"
#include "tests/support/image_builder.h"
#include "tests/support/process.h"

namespace partkit_test {
namespace {

// Fixture holding one intact image and a scratch directory; each test copies image_, damages the
// copy and hands it to check(), which runs the real program and insists it ends normally with 0, 1
// or 255 and prints nothing on standard output.
class Robustness : public testing::Test {
 protected:
  void SetUp() override {
    // 524288 + 3000 bytes over 16384-byte blocks gives 32 full blocks and a 3000-byte last block.
    // The first exclusion blanks 32 bytes every 262144; the second blanks 100 bytes every 20000
    // from 5000 up to 400000.
    spec_.size = 2 * 262144 + 3000;
    spec_.block_size = 16384;
    spec_.hash_algo = 0;
    spec_.hash_size = 64;
    spec_.exclusions = {{0, 32, 262144, ~0ull}, {5000, 100, 20000, 400000}};
    image_ = build_image(spec_);
  }
  // Runs blockverify on |image| and returns its status.
  int check(const Bytes &image) {
    std::string path = dir_.file("image");
    write_file(path, image);
    ProcessResult r = run_process({tool_path("blockverify"), path}, 60);
    EXPECT_EQ(0, r.signal);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 255)
        << r.status;
    EXPECT_EQ("", r.out);
    return r.status;
  }
  // Writes |value| little-endian over |width| bytes at header offset |field|; higher bits are
  // dropped, e.g. 0x10203 with width 2 stores 0x03 then 0x02.
  void put(Bytes &image, uint64_t field, uint64_t value, int width) {
    for (int i = 0; i < width; i++) {
      image[header_file_offset(spec_) + field + i] =
          static_cast<uint8_t>(value >> (8 * i));
    }
  }
  ImageSpec spec_;
  Bytes image_;
  TempDir dir_;
};

TEST_F(Robustness, TruncatedImagesNeverPass) {
  ASSERT_EQ(0, check(image_));
  // Cut points near the start of the file, the block size (16383/16384) and the 262144 exclusion
  // period; the loop then adds 14 lengths spaced 37813 apart from 500, and the last drops only the
  // final byte.
  std::vector<uint64_t> lengths = {0, 1, 35, 36, 0x60, 0x60 + 559, 0x60 + 560,
                                   16383, 16384, 262143, 262144, 262145};
  for (uint64_t n = 500; n < image_.size(); n += 37813) {
    lengths.push_back(n);
  }
  lengths.push_back(image_.size() - 1);
  for (uint64_t n : lengths) {
    SCOPED_TRACE(n);
    EXPECT_NE(0, check(Bytes(image_.begin(), image_.begin() + n)));
  }
}

TEST_F(Robustness, ExtremeHeaderFields) {
  static const struct {
    size_t field;
    int width;
    std::vector<uint64_t> values;
  } kFields[] = {
      {PARTKIT_HDR_HASH_COUNT, 8, {0, 1, 34, 35, 36, 1ull << 32, ~0ull, ~0ull / 64 + 1}},
      {PARTKIT_HDR_HASH_ALGO, 1, {1, 2, 3, 255}},
      {PARTKIT_HDR_HASH_SIZE, 2, {0, 1, 63, 65, 0xffff}},
      {PARTKIT_HDR_BLOCK_SIZE, 4, {0, 1, 21, 22, 23, 16383, 262144, 0xffffffff}},
      {PARTKIT_HDR_EXCLUSION_COUNT, 2, {0, 1, 0xffff}},
      {PARTKIT_HDR_EXCLUSION_SIZE, 2, {0, 1, 23, 25, 0xffff}},
      {PARTKIT_HDR_HASH_TABLE_POS, 4, {0, 1, 262111, 262112, 0xffffffff}},
      {PARTKIT_HDR_EXCLUSION_TABLE_OFFSET, 4, {0, 8, 262000, 0xffffffff}},
  };
  for (const auto &f : kFields) {
    for (uint64_t v : f.values) {
      SCOPED_TRACE("field " + std::to_string(f.field) + " = " + std::to_string(v));
      // A fresh copy per value, so only one field differs from the intact image at a time.
      Bytes image = image_;
      // Apart from a zero hash count, a value equal to the field's current one leaves the copy
      // unchanged, and then nothing is expected.
      put(image, f.field, v, f.width);
      if (f.field == PARTKIT_HDR_HASH_COUNT && v == 0) {
        // No block is described, so none is checked: the header's own
        // fields are not signed, which the signature check has to answer.
        EXPECT_EQ(0, check(image));
      } else if (image != image_) {
        // Header fields are hashed bytes of block 0.
        EXPECT_NE(0, check(image));
      }
    }
  }
}

TEST_F(Robustness, ExtremeExclusionEntries) {
  // Overwrite the last exclusion entry (5000, 100, 20000, 400000).
  const uint64_t entry = payload_to_file(
      exclusion_table_pos(spec_) + (table_exclusions(spec_).size() - 1) * 24);
  // Edge values: all-ones starts and ends, periods of zero and one, a zero length, and lengths
  // near 2^31 and 2^32.
  static const Exclusion kEntries[] = {
      {~0ull, ~0u, 0, 0},           {~0ull - 10, 100, 1, ~0ull},
      {0, ~0u, 1, ~0ull},           {1, 1, 1, ~0ull},
      {0, 0x7fffffff, 0xffffffff, ~0ull}, {16383, ~0u, 0, 0},
      {~0ull, 5, 7, ~0ull},         {123, 0, 1, ~0ull},
  };
  for (const Exclusion &x : kEntries) {
    SCOPED_TRACE(std::to_string(x.start) + "/" + std::to_string(x.length) + "/" +
                 std::to_string(x.period) + "/" + std::to_string(x.end));
    Bytes image = image_;
    // Each 24-byte entry holds start (8 bytes), length (4), period (4) and end (8), little-endian,
    // at offsets 0, 8, 12 and 16.
    for (int i = 0; i < 8; i++) {
      image[entry + i] = static_cast<uint8_t>(x.start >> (8 * i));
      image[entry + 16 + i] = static_cast<uint8_t>(x.end >> (8 * i));
    }
    for (int i = 0; i < 4; i++) {
      image[entry + 8 + i] = static_cast<uint8_t>(x.length >> (8 * i));
      image[entry + 12 + i] = static_cast<uint8_t>(x.period >> (8 * i));
    }
    EXPECT_NE(0, check(image));  // the table is hashed in block 0
  }
}

}  // namespace
}  // namespace partkit_test
