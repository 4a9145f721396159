// Hashing a block: known answers for every algorithm, the result codes and
// their messages, the exclusion rules and the block-number rule.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "partkit/hash/hash.h"
#include "tests/support/image_builder.h"

namespace partkit_test {
namespace {

// Tests hash_block and verify_block_data on hand-built inputs. These cover digests of "abc" for
// each algorithm and size, the result codes and stderr messages for bad sizes and unknown
// algorithms, and the byte-by-byte table comparison in verification. They also cover the exclusion
// rules that zero parts of a block before hashing, and the rule that writes the block number into
// the block. The helpers build a zero header holding only the algorithm byte, a hash_header_info
// for 24-byte exclusion records, and a little-endian exclusion table. hash_block prepares the
// block in place, so the tests inspect the buffer after the call and compare it with
// reference_prepare and reference_hash from the image builder.
Bytes header_with_algo(uint8_t algo) {
  Bytes header(PARTKIT_HASH_HEADER_SIZE);
  header[PARTKIT_HDR_HASH_ALGO] = algo;
  return header;
}

hash_header_info info_for(uint32_t block_size, uint16_t hash_size,
                          uint16_t exclusion_count = 0) {
  hash_header_info info{};
  info.block_size = block_size;
  info.hash_size = hash_size;
  info.exclusion_count = exclusion_count;
  // 24 matches the record layout written by exclusion_table.
  info.exclusion_size = 24;
  return info;
}

// Each record is 24 bytes: start as 64 bits at 0, length as 32 bits at 8, period as 32 bits at 12
// and end as 64 bits at 16, all little-endian. The extra byte keeps the buffer non-empty when
// there are no exclusions, so data() points at memory.
Bytes exclusion_table(const std::vector<Exclusion> &exclusions) {
  Bytes out(exclusions.size() * 24 + 1);
  for (size_t i = 0; i < exclusions.size(); i++) {
    for (int b = 0; b < 8; b++) {
      out[i * 24 + b] = static_cast<uint8_t>(exclusions[i].start >> (8 * b));
      out[i * 24 + 16 + b] = static_cast<uint8_t>(exclusions[i].end >> (8 * b));
    }
    for (int b = 0; b < 4; b++) {
      out[i * 24 + 8 + b] = static_cast<uint8_t>(exclusions[i].length >> (8 * b));
      out[i * 24 + 12 + b] = static_cast<uint8_t>(exclusions[i].period >> (8 * b));
    }
  }
  return out;
}

// Published digests of "abc": RFC 7693 appendix A (BLAKE2b-512), FIPS 180-2
// (SHA-256), FIPS 202 examples (SHA3-512); BLAKE2b-256 as `b2sum -l 256`
// prints it.
struct KnownAnswer {
  uint8_t algo;
  uint16_t hash_size;
  // Lowercase hex as to_hex produces it.
  const char *hex;
};
const KnownAnswer kAbc[] = {
    {0, 64,
     "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c539"
     "2aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
    {0, 32, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
    {1, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {2, 64,
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9"
     "192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
};

TEST(HashBlock, KnownAnswers) {
  for (const auto &c : kAbc) {
    SCOPED_TRACE(std::to_string(c.algo) + "/" + std::to_string(c.hash_size));
    Bytes block = {'a', 'b', 'c'};
    Bytes out(c.hash_size);
    // Block size 3 with no exclusions, so the digest covers the three bytes.
    hash_header_info info = info_for(3, c.hash_size);
    Bytes header = header_with_algo(c.algo);
    Bytes no_exclusions(1);
    ASSERT_EQ(0, hash_block(out.data(), block.data(), header.data(), &info,
                            no_exclusions.data(), 0));
    // Also checks that the builder's reference_hash gives the same digest, so expected values
    // built with it agree with the library.
    EXPECT_EQ(c.hex, to_hex(out));
    // The test image builder hashes with its own one-shot calls.
    EXPECT_EQ(c.hex, to_hex(reference_hash(c.algo, c.hash_size, {'a', 'b', 'c'})));
  }
}

// Algorithm 0 with size 0 or 65 returns 1, algorithms 1 and 2 with a size one short of their
// digest return 8, and unknown algorithms return 9, each with its exact stderr line.
TEST(HashBlock, ErrorCodesAndMessages) {
  static const struct {
    uint8_t algo;
    uint16_t hash_size;
    int code;
    const char *message;
  } kCases[] = {
      {0, 0, 1,
       "BLAKE2b returned an error while generating hash: -1, unable to "
       "continue.\n"},
      {0, 65, 1,
       "BLAKE2b returned an error while generating hash: -1, unable to "
       "continue.\n"},
      {1, 31, 8,
       "OpenSSL digest data for hash algorithm 1 in hash header has length "
       "32, but this is bigger than what we expected (31), unable to "
       "continue.\n"},
      {2, 63, 8,
       "OpenSSL digest data for hash algorithm 2 in hash header has length "
       "64, but this is bigger than what we expected (63), unable to "
       "continue.\n"},
      {3, 32, 9, "Unknown hash algorithm 3 in hash header, unable to handle that.\n"},
      {255, 32, 9,
       "Unknown hash algorithm 255 in hash header, unable to handle that.\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::to_string(c.algo) + "/" + std::to_string(c.hash_size));
    Bytes block(64, 0x5a);
    // One spare byte past hash_size in the output.
    Bytes out(c.hash_size + 1);
    hash_header_info info = info_for(64, c.hash_size);
    Bytes header = header_with_algo(c.algo);
    Bytes no_exclusions(1);
    testing::internal::CaptureStderr();
    int code = hash_block(out.data(), block.data(), header.data(), &info,
                          no_exclusions.data(), 0);
    EXPECT_EQ(c.message, testing::internal::GetCapturedStderr());
    EXPECT_EQ(c.code, code);
  }
}

// Any hash failure is reported as 1, after a second line naming the block number (7) and the inner
// code (9).
TEST(VerifyBlockData, FailedHashIsReportedAsOne) {
  Bytes block(64, 0x5a), digest(32), table(32);
  hash_header_info info = info_for(64, 32);
  info.hash_count = 1;
  Bytes header = header_with_algo(3);
  Bytes no_exclusions(1);
  testing::internal::CaptureStderr();
  int r = verify_block_data(header.data(), block.data(), digest.data(), &info,
                            no_exclusions.data(), table.data(), 7);
  EXPECT_EQ(
      "Unknown hash algorithm 3 in hash header, unable to handle that.\n"
      "Unable to calculate hash data for the current block 7, internal error "
      "code: 9\n",
      testing::internal::GetCapturedStderr());
  EXPECT_EQ(1, r);
}

TEST(VerifyBlockData, ComparesEveryByteOfTheEntry) {
  Bytes block(100, 0x11);
  Bytes prepared = block;
  reference_prepare(prepared, 1, {});
  Bytes good = reference_hash(1, 32, prepared);
  // Two 32-byte entries; entry 1 at offset 32 gets the good digest, and entry 0 is 0xee filler.
  Bytes table(64, 0xee);
  std::copy(good.begin(), good.end(), table.begin() + 32);
  hash_header_info info = info_for(100, 32);
  info.hash_count = 2;
  Bytes header = header_with_algo(1);
  Bytes digest(32), no_exclusions(1);
  // Reset before each call because verification prepares the block in place.
  Bytes copy = block;
  EXPECT_EQ(0, verify_block_data(header.data(), copy.data(), digest.data(),
                                 &info, no_exclusions.data(), table.data(), 1));
  // Flipping the last byte of entry 1 must fail verification, so the comparison reaches the final
  // byte.
  table[63] ^= 1;
  copy = block;
  EXPECT_EQ(-1, verify_block_data(header.data(), copy.data(), digest.data(),
                                  &info, no_exclusions.data(), table.data(), 1));
}

// Runs the library's block preparation (via hash_block with SHA-256) on a
// block of 0xff bytes and returns the block as hashed.
Bytes prepared_by_library(uint32_t block_size, uint64_t index,
                          const std::vector<Exclusion> &exclusions,
                          uint8_t fill = 0xff) {
  Bytes block(block_size, fill);
  Bytes out(32);
  hash_header_info info =
      info_for(block_size, 32, static_cast<uint16_t>(exclusions.size()));
  Bytes header = header_with_algo(1);
  Bytes table = exclusion_table(exclusions);
  EXPECT_EQ(0, hash_block(out.data(), block.data(), header.data(), &info,
                          table.data(), index));
  // The digest must be the reference hash of the block as left in the buffer, so the returned
  // bytes are exactly what was hashed.
  EXPECT_EQ(to_hex(reference_hash(1, 32, block)), to_hex(out));
  return block;
}

struct Range {
  // Half-open range of byte offsets within the block.
  uint64_t from, to;  // zeroed block bytes [from, to)
};

Bytes expected_block(uint32_t block_size, uint64_t index,
                     const std::vector<Range> &zeroed) {
  Bytes block(block_size, 0xff);
  for (const Range &r : zeroed) {
    for (uint64_t i = r.from; i < r.to; i++) {
      block[i] = 0;
    }
  }
  // Applies the block-number rule after zeroing. If bytes 12..15 equal bytes 18..21, the low 32
  // bits of index go into 18..21 little-endian: index 1 gives 01 00 00 00. With untouched 0xff
  // fill both words match, so the number is written.
  if (block[12] == block[18] && block[13] == block[19] &&
      block[14] == block[20] && block[15] == block[21]) {
    for (int b = 0; b < 4; b++) {
      block[18 + b] = static_cast<uint8_t>(index >> (8 * b));
    }
  }
  return block;
}

TEST(HashBlock, ExclusionRulesWorkedExamples) {
  const uint64_t kLargeEnd = 1ull << 40;
  const uint32_t kMiB = 1048576;
  static const struct {
    const char *name;
    uint32_t block_size;
    uint64_t index;
    Exclusion x;
    std::vector<Range> zeroed;
  } kCases[] = {
      {"start at block 1 leaves block 0", 4096, 0, {4096, 100, 0, 0}, {}},
      {"start at block 1 zeroes its front", 4096, 1, {4096, 100, 0, 0}, {{0, 100}}},
      {"section headers, block 0 by the first rule", 262144, 0,
       {0, 32, 262144, kLargeEnd}, {{0, 32}}},
      {"section headers, block 3 by the periodic rule", 262144, 3,
       {0, 32, 262144, kLargeEnd}, {{0, 32}}},
      {"1 MiB block 0: only the first occurrence", kMiB, 0,
       {0, 32, 262144, kLargeEnd}, {{0, 32}}},
      {"1 MiB block 1: four occurrences", kMiB, 1,
       {0, 32, 262144, kLargeEnd},
       {{0, 32}, {262144, 262176}, {524288, 524320}, {786432, 786464}}},
      {"end below the block's start", 262144, 3,
       {0, 32, 262144, 3 * 262144 - 1}, {}},
      {"end at the block's start zeroes all occurrences in it", 4096, 1,
       {100, 10, 1000, 4096}, {{4, 14}, {1004, 1014}, {2004, 2014}, {3004, 3014}, {4004, 4014}}},
      {"single range running past the block end", 4096, 0,
       {4090, 100, 0, 0}, {{4090, 4096}}},
      {"single range of the block before does not spill", 4096, 1,
       {4090, 100, 0, 0}, {}},
      {"occurrences count from start plus a multiple of the period", 4096, 1,
       {4000, 200, 4096, kLargeEnd}, {{4000, 4096}}},
      {"periodic occurrence running into the block", 4096, 1,
       {50, 2000, 3000, kLargeEnd}, {{0, 954}, {1954, 3954}}},
      {"period 1 with a long length zeroes the rest of the block", kMiB, 1,
       {10, kMiB, 1, kLargeEnd}, {{10, kMiB}}},
      {"period 1, length 1", 4096, 2, {3, 1, 1, kLargeEnd}, {{3, 4096}}},
      {"period 3, length 1", 30, 1, {1, 1, 3, kLargeEnd},
       {{1, 2}, {4, 5}, {7, 8}, {10, 11}, {13, 14}, {16, 17}, {19, 20}, {22, 23}, {25, 26}, {28, 29}}},
      {"length 0 zeroes nothing", 4096, 1, {0, 0, 16, kLargeEnd}, {}},
      {"start after the block zeroes nothing", 4096, 1, {9000, 50, 16, kLargeEnd}, {}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes got = prepared_by_library(c.block_size, c.index, {c.x});
    Bytes want = expected_block(c.block_size, c.index, c.zeroed);
    ASSERT_EQ(want.size(), got.size());
    // Finds the first differing byte so a failure names an offset instead of printing two whole
    // blocks.
    size_t first_diff = 0;
    while (first_diff < want.size() && want[first_diff] == got[first_diff]) {
      first_diff++;
    }
    EXPECT_EQ(want.size(), first_diff) << "first difference at block byte " << first_diff;
  }
}

TEST(HashBlock, ExclusionsMatchThePlainRuleOnRandomEntries) {
  std::mt19937_64 rng(7);
  const uint32_t kBlock = 512;
  for (int round = 0; round < 3000; round++) {
    uint64_t index = rng() % 6;
    std::vector<Exclusion> xs(1 + rng() % 3);
    for (auto &x : xs) {
      // Starts, lengths and ends are sometimes full-width random to reach overflowing sums; a
      // quarter of periods are 0, meaning a single range.
      x.start = rng() % 8 == 0 ? rng() : rng() % (8 * kBlock);
      x.length = static_cast<uint32_t>(rng() % 8 == 0 ? rng() : rng() % 700);
      x.period = static_cast<uint32_t>(rng() % 4 == 0 ? 0 : 1 + rng() % 900);
      x.end = rng() % 8 == 0 ? ~0ull : rng() % (8 * kBlock);
    }
    Bytes want(kBlock);
    for (size_t i = 0; i < want.size(); i++) {
      // Bit 7 is always set, so no byte starts at zero and every zeroed byte is visible.
      want[i] = static_cast<uint8_t>(0x80 | i);
    }
    Bytes block = want;
    reference_prepare(want, index, xs);
    Bytes out(32);
    hash_header_info info = info_for(kBlock, 32, static_cast<uint16_t>(xs.size()));
    Bytes header = header_with_algo(1);
    Bytes table = exclusion_table(xs);
    ASSERT_EQ(0, hash_block(out.data(), block.data(), header.data(), &info,
                            table.data(), index));
    ASSERT_EQ(to_hex(want), to_hex(block)) << "round " << round;
  }
}

TEST(HashBlock, BlockNumberRule) {
  // Words 12..15 and 18..21 differ: the block is hashed as stored.
  Bytes differ = prepared_by_library(64, 5, {}, 0x00);
  Bytes block(64, 0x00);
  block[18] = 5;  // written, since both words are zero
  EXPECT_EQ(to_hex(block), to_hex(differ));

  // Byte 20 makes the two words differ, so the block must be hashed unchanged.
  Bytes stored(64, 0x33);
  stored[20] = 0x34;
  Bytes out(32);
  hash_header_info info = info_for(64, 32);
  Bytes header = header_with_algo(1);
  Bytes no_exclusions(1);
  Bytes copy = stored;
  ASSERT_EQ(0, hash_block(out.data(), copy.data(), header.data(), &info,
                          no_exclusions.data(), 9));
  EXPECT_EQ(to_hex(stored), to_hex(copy));

  // The words are compared after blanking: zeroed words get the number,
  // written little-endian as the low 32 bits of the index.
  Bytes numbered = prepared_by_library(64, 0x1'0000'0102ull, {{0, 22, 0, 0}}, 0x77);
  Bytes want(64, 0x77);
  std::fill(want.begin(), want.begin() + 22, 0);
  // The block starts past the exclusion (index * 64 > 0): nothing zeroed.
  Bytes plain(64, 0x77);
  for (int b = 0; b < 4; b++) {
    plain[18 + b] = static_cast<uint8_t>(0x1'0000'0102ull >> (8 * b));
  }
  EXPECT_EQ(to_hex(plain), to_hex(numbered));
  // Block 0 starts inside the exclusion, so bytes 0..21 are zeroed. Both words are then zero, and
  // index 0 writes zeros, which leaves them as they were.
  Bytes zeroed = prepared_by_library(64, 0, {{0, 22, 0, 0}}, 0x77);
  EXPECT_EQ(to_hex(want), to_hex(zeroed));
}

}  // namespace
}  // namespace partkit_test
