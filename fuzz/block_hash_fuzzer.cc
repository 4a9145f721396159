// Fuzz target: hashing one block with an arbitrary header, exclusion table
// and block.  Input layout:
//   bytes 0..559   the hash header (hash_algo, hash_size, block_size,
//                  exclusion_count, exclusion_size as stored); the eight
//                  bytes at 0x218 give the block index
//   then           the exclusion table: exclusion_count * exclusion_size
//                  bytes (the count is cut down to what the input holds)
//   the rest       the block, zero-filled or cut to block_size bytes
// Every buffer is a heap block of exactly the size its caller promises, so
// a read or write beyond it is caught.  Small blocks whose positions cannot
// wrap around 2^64 are also prepared and hashed by the test support's
// independent reference (the plain exclusion rule, one-shot hashes), and the
// digests must agree.
#include <string.h>

#include <vector>

#include "fuzz/fuzz_target.h"
#include "partkit/common/endian.h"
#include "partkit/hash/hash.h"
#include "tests/support/image_builder.h"

using partkit::load_le16;
using partkit::load_le32;
using partkit::load_le64;

namespace {

// block_size is a u32; a caller allocates that much for one block, which
// is legitimate.  Larger sizes only repeat the same code paths.
constexpr uint32_t kMaxBlockSize = 1u << 18;
constexpr size_t kIndexField = 0x218;
// Entries of the hash table handed to verify_block_data.
constexpr uint64_t kTableEntries = 4;

// The reference zeroes byte by byte, occurrence by occurrence: keep its
// work small.
constexpr uint32_t kMaxReferenceBlock = 1024;
constexpr uint64_t kMaxReferenceEntries = 8;
constexpr uint64_t kNoWrap = uint64_t{1} << 62;

// check_against_reference hashes |block| (as it was before hash_block
// changed it) with the reference and compares the digest with |digest|,
// which hash_block computed with result |code|.
void check_against_reference(const std::vector<uint8_t> &block,
                             const uint8_t *header, const hash_header_info &info,
                             const std::vector<uint8_t> &exclusions,
                             uint64_t index, const std::vector<uint8_t> &digest,
                             int code) {
  uint64_t entries = info.exclusion_count;
  if (info.exclusion_size < PARTKIT_EXCLUSION_SIZE) {
    entries = uint64_t{info.exclusion_count} * info.exclusion_size /
              PARTKIT_EXCLUSION_SIZE;
  }
  if (code != 0 || info.block_size > kMaxReferenceBlock ||
      entries > kMaxReferenceEntries ||
      index >= kNoWrap / (uint64_t{info.block_size} + 1)) {
    return;
  }
  std::vector<partkit_test::Exclusion> list;
  for (uint64_t i = 0; i < entries; i++) {
    hash_exclusion x = hash_exclusion_at(exclusions.data(), i);
    if (x.start >= kNoWrap) {
      return;
    }
    list.push_back({x.start, x.length, x.period, x.end});
  }
  partkit_test::Bytes ref(block.begin(), block.end());
  partkit_test::reference_prepare(ref, index, list);
  const uint8_t algo = header[PARTKIT_HDR_HASH_ALGO];
  partkit_test::Bytes want =
      partkit_test::reference_hash(algo, info.hash_size, ref);
  // SHA-256 and SHA3-512 fill the front of a longer hash_size.
  size_t n = want.size() < digest.size() ? want.size() : digest.size();
  FUZZ_CHECK(want.size() >= n && n > 0);
  FUZZ_CHECK(memcmp(want.data(), digest.data(), n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < PARTKIT_HASH_HEADER_SIZE) {
    return 0;
  }
  const uint8_t *header = data;
  hash_header_info info{};
  info.hash_count = load_le64(header + PARTKIT_HDR_HASH_COUNT);
  info.block_size = load_le32(header + PARTKIT_HDR_BLOCK_SIZE) % (kMaxBlockSize + 1);
  info.exclusion_count = load_le16(header + PARTKIT_HDR_EXCLUSION_COUNT);
  info.exclusion_size = load_le16(header + PARTKIT_HDR_EXCLUSION_SIZE);
  info.hash_size = load_le16(header + PARTKIT_HDR_HASH_SIZE);
  const uint64_t index = load_le64(header + kIndexField);
  size_t at = PARTKIT_HASH_HEADER_SIZE;

  size_t left = size - at;
  if (info.exclusion_size != 0 &&
      static_cast<size_t>(info.exclusion_count) * info.exclusion_size > left) {
    info.exclusion_count = static_cast<uint16_t>(left / info.exclusion_size);
  }
  size_t table_bytes =
      static_cast<size_t>(info.exclusion_count) * info.exclusion_size;
  std::vector<uint8_t> exclusions(data + at, data + at + table_bytes);
  at += table_bytes;

  std::vector<uint8_t> block(info.block_size, 0);
  size_t block_bytes = size - at < block.size() ? size - at : block.size();
  if (block_bytes > 0) {
    memcpy(block.data(), data + at, block_bytes);
  }
  std::vector<uint8_t> header_copy(header, header + PARTKIT_HASH_HEADER_SIZE);
  std::vector<uint8_t> digest(info.hash_size, 0);

  // Any index: the block's file position wraps in 64 bits.
  std::vector<uint8_t> work = block;
  int code = hash_block(digest.data(), work.data(), header_copy.data(), &info,
                        exclusions.data(), index);
  FUZZ_CHECK(code == 0 || code == 1 || (code >= 3 && code <= 9));
  check_against_reference(block, header_copy.data(), info, exclusions, index,
                          digest, code);

  // verify_block_data against a table of kTableEntries entries; the caller
  // keeps the index below the table's count.
  std::vector<uint8_t> hash_table(kTableEntries * info.hash_size, 0xA5);
  work = block;
  int v = verify_block_data(header_copy.data(), work.data(), digest.data(),
                            &info, exclusions.data(), hash_table.data(),
                            index % kTableEntries);
  FUZZ_CHECK(v == 0 || v == -1 || v == 1);
  return 0;
}
