// Images held in memory: their implied size, a hash handle built from them,
// blocks verified from memory, and the signature field.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "partkit/common/checked.h"
#include "partkit/common/endian.h"
#include "partkit/common/owners.h"
#include "partkit/hash/hash.h"
#include "partkit/hash/internal.h"

namespace partkit {
namespace {

// These match find_hash_header's -12 and -22, so its negative results pass straight through as the
// same codes.
constexpr int kNoRoom = -12;
constexpr int kNotCheckable = -22;
constexpr int kNoMemory = -1;
constexpr int kSignatureTooLong = -7;
constexpr size_t kOpeningRecordField = 0x5C;

}  // namespace
}  // namespace partkit

using namespace partkit;

extern "C" {

// The implied size is the hash table position, plus hash_count * hash_size, plus one section
// header per section that len spans and one more. A len of exactly one section gives sections 0,
// so two section headers are added. 0 means no header was found.
uint64_t image_size(const uint8_t *map, size_t len) {
  int64_t offset = find_hash_header(map, len);
  if (offset < 0) {
    return 0;
  }
  const uint8_t *header = map + offset;
  uint64_t sections = (static_cast<uint64_t>(len) - 1) / PARTKIT_SECTION_SIZE;
  return load_le32(header + PARTKIT_HDR_HASH_TABLE_POS) +
         load_le64(header + PARTKIT_HDR_HASH_COUNT) *
             load_le16(header + PARTKIT_HDR_HASH_SIZE) +
         PARTKIT_SECTION_HEADER_SIZE * (sections + 2);
}

// The handle is built from copies, so map is not referenced after return. *out is set, and 0
// returned, only on success. The checks run in order: room for the hash table, checkability
// against len, then both tables fitting.
int hash_handle_from_image(const uint8_t *map, size_t len, hash_handle **out) {
  int64_t offset = find_hash_header(map, len);
  if (offset < 0) {
    return static_cast<int>(offset);
  }
  hash_header_info parsed;
  fill_header_info(map + offset, offset, &parsed);
  // The image must hold the hash table's extent, one 32-byte unit per
  // section that len bytes span.
  uint64_t table_bytes, needed;
  // Example: a len of one and a half sections gives (len - 1) / PARTKIT_SECTION_SIZE + 1 = 2, so
  // two section headers are counted.
  uint64_t units = PARTKIT_SECTION_HEADER_SIZE *
                   ((static_cast<uint64_t>(len) - 1) / PARTKIT_SECTION_SIZE + 1);
  if (!checked_mul<uint64_t>(parsed.hash_count, parsed.hash_size,
                             &table_bytes) ||
      !checked_add<uint64_t>(units + parsed.hash_table_pos, table_bytes,
                             &needed) ||
      len < needed) {
    return kNoRoom;
  }
  if (!header_is_checkable(parsed, len)) {
    return kNotCheckable;
  }
  if (!table_fits(len, table_bytes, parsed.hash_table_pos) ||
      !table_fits(len,
                  static_cast<uint64_t>(parsed.exclusion_count) *
                      parsed.exclusion_size,
                  parsed.exclusion_table_pos)) {
    return kNoRoom;
  }
  // calloc leaves every pointer field null, so free_hash_handle releases only what has been built
  // when an early return drops the handle.
  std::unique_ptr<hash_handle, decltype(&free_hash_handle)> handle(
      static_cast<hash_handle *>(calloc(1, sizeof(hash_handle))),
      free_hash_handle);
  if (!handle) {
    return kNoMemory;
  }
  hash_handle *h = handle.get();
  h->info = static_cast<hash_header_info *>(malloc(sizeof(hash_header_info)));
  if (h->info == nullptr) {
    return kNoMemory;
  }
  *h->info = parsed;
  h->hash_table = copy_hash_table(map, len, parsed.hash_count,
                                  parsed.hash_table_pos, parsed.hash_size);
  h->exclusion_table =
      copy_exclusion_table(map, len, parsed.exclusion_count,
                           parsed.exclusion_size, parsed.exclusion_table_pos);
  h->digest_buf = static_cast<uint8_t *>(calloc(parsed.hash_size, 1));
  h->block_buf = alloc_block_buffer(parsed.block_size);
  // The signature is allocated uninitialised here; it is filled from the image once every
  // allocation has succeeded.
  h->signature = static_cast<uint8_t *>(malloc(PARTKIT_SIGNATURE_SIZE));
  if (h->hash_table == nullptr || h->exclusion_table == nullptr ||
      h->digest_buf == nullptr || h->block_buf == nullptr ||
      h->signature == nullptr) {
    // The tables were checked to fit: only an allocation can have failed.
    return kNoMemory;
  }
  memcpy(h->signature, map + offset + PARTKIT_HDR_SIGNATURE,
         PARTKIT_SIGNATURE_SIZE);
  *out = handle.release();
  return 0;
}

// block_size bytes are copied from data, which must hold at least that many. The verification then
// works on block_buf, changing it in place.
int verify_block_buffer(hash_handle *handle, const uint8_t *header,
                        const uint8_t *data, uint64_t index) {
  memcpy(handle->block_buf, data, handle->info->block_size);
  return verify_handle_block(handle, header, index);
}

// The length is checked before the header is searched for. A shorter n overwrites only the first n
// bytes and leaves the rest of the field as it was.
int set_signature(uint8_t *map, size_t len, const uint8_t *src, size_t n) {
  if (n > PARTKIT_SIGNATURE_SIZE) {
    return kSignatureTooLong;
  }
  int64_t offset = find_hash_header(map, len);
  if (offset < 0) {
    return static_cast<int>(offset);
  }
  memcpy(map + offset + PARTKIT_HDR_SIGNATURE, src, n);
  return 0;
}

int write_signature(FILE *file, const uint8_t *src, size_t n) {
  // The mapping is shared and writable, so the signature is written into the file through the
  // mapping; only section 0 is mapped, where the header must lie.
  ScopedMap map = map_file_prefix(file, PARTKIT_SECTION_SIZE,
                                  PROT_READ | PROT_WRITE, MAP_SHARED);
  if (!map.valid()) {
    return -1;
  }
  return set_signature(map.data(), map.size(), src, n);
}

uint8_t *opening_record_field(uint8_t *section) {
  return section + kOpeningRecordField;
}

}  // extern "C"
