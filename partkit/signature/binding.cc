// Whether a valid signature over an image's tables vouches for the whole
// image.  The signed bytes are the exclusion table and the hash table; the
// header fields that say how they are read (algorithm, hash size, block
// size, counts, positions) are not signed.  Someone holding one signed image
// could otherwise re-read the same signed bytes with a header of their own:
// 1-byte BLAKE2b entries that take about 256 tries per block to match any
// content, fewer blocks than the file holds, or signed hash bytes read as
// exclusion entries with the blocks shifted behind them.
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>

#include "partkit/common/checked.h"
#include "partkit/common/endian.h"
#include "partkit/hash/hash.h"
#include "partkit/signature/signature.h"

namespace partkit {
namespace {

// The shortest BLAKE2b output that still takes a search beyond reach to
// match a stored entry with other content.
constexpr unsigned kMinBlake2bSize = 16;
constexpr unsigned kMaxBlake2bSize = 64;

// A range of payload positions [first, first + length).
struct PayloadRange {
  uint64_t first;
  uint64_t length;
};

bool overlap(const PayloadRange &a, const PayloadRange &b) {
  if (a.length == 0 || b.length == 0) {
    return false;
  }
  // Starts are below 2^32 and lengths at most the file's size: the ends do
  // not overflow.
  return a.first < b.first + b.length && b.first < a.first + a.length;
}

__attribute__((format(printf, 1, 2))) int refuse(const char *format, ...) {
  fputs("Signature cannot vouch for this file: ", stderr);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputs("\n", stderr);
  return -1;
}

bool same_fields(const hash_header_info &a, const hash_header_info &b) {
  return a.hash_count == b.hash_count && a.block_size == b.block_size &&
         a.exclusion_count == b.exclusion_count &&
         a.exclusion_size == b.exclusion_size &&
         a.hash_table_pos == b.hash_table_pos &&
         a.exclusion_table_pos == b.exclusion_table_pos &&
         a.hash_size == b.hash_size;
}

}  // namespace
}  // namespace partkit

using namespace partkit;

int check_signature_binding(const hash_handle *handle, FILE *file) {
  // The header is read again: the handle does not keep the algorithm, the
  // header's own position or the file's size.
  if (handle == nullptr || handle->info == nullptr || file == nullptr) {
    return refuse("its hash header cannot be read");
  }
  const int64_t offset = find_hash_header_in_file(file);
  uint8_t header[PARTKIT_HASH_HEADER_SIZE];
  struct stat st;
  if (offset < 0 || fseeko(file, offset, SEEK_SET) != 0 ||
      fread(header, 1, sizeof header, file) != sizeof header ||
      fstat(fileno(file), &st) != 0 || st.st_size < 0) {
    return refuse("its hash header cannot be read");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t header_pos =
      static_cast<uint64_t>(offset) - PARTKIT_SECTION_HEADER_SIZE;
  hash_header_info info;
  info.hash_count = load_le64(header + PARTKIT_HDR_HASH_COUNT);
  info.block_size = load_le32(header + PARTKIT_HDR_BLOCK_SIZE);
  info.exclusion_count = load_le16(header + PARTKIT_HDR_EXCLUSION_COUNT);
  info.exclusion_size = load_le16(header + PARTKIT_HDR_EXCLUSION_SIZE);
  info.hash_table_pos = load_le32(header + PARTKIT_HDR_HASH_TABLE_POS);
  info.exclusion_table_pos = static_cast<uint32_t>(
      header_pos + load_le32(header + PARTKIT_HDR_EXCLUSION_TABLE_OFFSET));
  info.hash_size = load_le16(header + PARTKIT_HDR_HASH_SIZE);
  if (!same_fields(info, *handle->info)) {
    return refuse("its hash header changed while it was read");
  }

  const unsigned algo = header[PARTKIT_HDR_HASH_ALGO];
  const unsigned hash_size = info.hash_size;
  switch (algo) {
    case VESK_HASH_BLAKE2B:
      if (hash_size < kMinBlake2bSize || hash_size > kMaxBlake2bSize) {
        return refuse("BLAKE2b hash size %u is outside %u..%u", hash_size,
                      kMinBlake2bSize, kMaxBlake2bSize);
      }
      break;
    case VESK_HASH_SHA256:
      if (hash_size != 32) {
        return refuse("SHA-256 hash size %u is not 32", hash_size);
      }
      break;
    case VESK_HASH_SHA3_512:
      if (hash_size != 64) {
        return refuse("SHA3-512 hash size %u is not 64", hash_size);
      }
      break;
    default:
      return refuse("hash algorithm %u is unknown", algo);
  }

  // A loaded handle has every block begin inside the file, so the product
  // cannot overflow for it; an overflowing one would cover the file anyway.
  uint64_t covered;
  if (checked_mul<uint64_t>(info.hash_count, info.block_size, &covered) &&
      covered < size) {
    return refuse("%" PRIu64 " blocks of %" PRIu32
                  " bytes do not cover its %" PRIu64 " bytes",
                  info.hash_count, info.block_size, size);
  }

  if (info.exclusion_size != PARTKIT_EXCLUSION_SIZE) {
    // A loaded handle never has these; one assembled by hand may.
    return refuse("its exclusion entries are %u bytes, not 24",
                  unsigned{info.exclusion_size});
  }
  const PayloadRange header_range{header_pos, PARTKIT_HASH_HEADER_SIZE};
  const PayloadRange exclusions{
      info.exclusion_table_pos,
      uint64_t{info.exclusion_count} * PARTKIT_EXCLUSION_SIZE};
  // A loaded handle holds its hash table, which fits the file; a handle
  // assembled by hand is checked all the same, so the ends cannot overflow.
  PayloadRange hashes{info.hash_table_pos, 0};
  if (!checked_mul<uint64_t>(info.hash_count, info.hash_size,
                             &hashes.length) ||
      hashes.length > size) {
    return refuse("its hash table is larger than the file");
  }
  if (overlap(hashes, header_range)) {
    return refuse("its hash table overlaps the hash header");
  }
  if (overlap(exclusions, header_range)) {
    return refuse("its exclusion table overlaps the hash header");
  }
  if (overlap(hashes, exclusions)) {
    return refuse("its hash table overlaps the exclusion table");
  }

  for (size_t i = 0; i < info.exclusion_count; i++) {
    const hash_exclusion x = hash_exclusion_at(handle->exclusion_table, i);
    if (x.start >= size) {
      return refuse("exclusion %zu starts at %" PRIu64
                    ", past the end of its %" PRIu64 " bytes",
                    i, x.start, size);
    }
  }
  return 0;
}
