// Locating the hash header, reading its summary, the signature field, blocks
// and the header copy.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "partkit/common/checked.h"
#include "partkit/common/endian.h"
#include "partkit/common/owners.h"
#include "partkit/hash/hash.h"
#include "partkit/hash/internal.h"

namespace partkit {
namespace {

// find_hash_header compares these bytes against the start of the hash header. A mismatch there is
// reported as -22.
constexpr uint8_t kMagic[6] = {'c', 'h', 'k', 's', 'u', 'm'};
// The u16 hash_header_pos sits at payload bytes 2..3 of section 0.
constexpr size_t kHeaderPosOffset = 0x22;

}  // namespace

// The file is sized through its descriptor, so stdio buffering plays no part. A failing fstat or a
// negative size yields no value.
std::optional<uint64_t> file_size(FILE *file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || st.st_size < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.st_size);
}

ScopedMap map_file_prefix(FILE *file, uint64_t max_len, int prot, int flags) {
  // The flush pushes buffered writes down to the descriptor before sizing and mapping, so both see
  // them.
  fflush(file);
  std::optional<uint64_t> size = file_size(file);
  if (!size) {
    return ScopedMap();
  }
  // The smaller of the file size and max_len is mapped. For example, a 100-byte file with max_len
  // PARTKIT_SECTION_SIZE maps 100 bytes. A zero length, or one beyond size_t, yields an invalid
  // map.
  uint64_t len = *size < max_len ? *size : max_len;
  if (len == 0 || len > SIZE_MAX) {
    return ScopedMap();
  }
  return ScopedMap::map(fileno(file), static_cast<size_t>(len), prot, flags);
}

// Each field is read little-endian at a fixed header offset. hash_count is 64-bit, block_size and
// hash_table_pos are 32-bit, and the counts and sizes are 16-bit.
void fill_header_info(const uint8_t *header, int64_t header_offset,
                      hash_header_info *info) {
  info->hash_count = load_le64(header + PARTKIT_HDR_HASH_COUNT);
  info->block_size = load_le32(header + PARTKIT_HDR_BLOCK_SIZE);
  info->exclusion_count = load_le16(header + PARTKIT_HDR_EXCLUSION_COUNT);
  info->exclusion_size = load_le16(header + PARTKIT_HDR_EXCLUSION_SIZE);
  info->hash_table_pos = load_le32(header + PARTKIT_HDR_HASH_TABLE_POS);
  // The table's payload position is hash_header_pos + offset, modulo 2^32.
  info->exclusion_table_pos = static_cast<uint32_t>(
      load_le32(header + PARTKIT_HDR_EXCLUSION_TABLE_OFFSET) +
      static_cast<uint64_t>(header_offset) - PARTKIT_SECTION_HEADER_SIZE);
  info->hash_size = load_le16(header + PARTKIT_HDR_HASH_SIZE);
}

bool header_is_checkable(const hash_header_info &info, uint64_t size) {
  if (info.exclusion_size != PARTKIT_EXCLUSION_SIZE ||
      info.block_size < PARTKIT_MIN_BLOCK_SIZE || info.hash_size == 0) {
    return false;
  }
  // With no hashes there are no blocks to bound, so only the field rules above apply.
  if (info.hash_count == 0) {
    return true;
  }
  // Every block must begin inside the file: the work of a check is then
  // bounded by the file, whatever the header claims.
  uint64_t last_start;
  // Example: hash_count 3 and block_size 4096 give last_start 8192, which passes only for a file
  // longer than 8192 bytes. A product that overflows is refused.
  return checked_mul<uint64_t>(info.hash_count - 1, info.block_size,
                               &last_start) &&
         last_start < size;
}

}  // namespace partkit

using namespace partkit;

extern "C" {

// Entry i is read from a packed table of PARTKIT_EXCLUSION_SIZE-byte entries: start (64-bit) at 0,
// length at 8, period at 12 and end (64-bit) at 16. i is not checked against the table's count.
hash_exclusion hash_exclusion_at(const uint8_t *table, size_t i) {
  const uint8_t *p = table + i * PARTKIT_EXCLUSION_SIZE;
  hash_exclusion e;
  e.start = load_le64(p);
  e.length = load_le32(p + 8);
  e.period = load_le32(p + 12);
  e.end = load_le64(p + 16);
  return e;
}

// The result is the u16 position plus one section header, so position 0x100 gives 0x100 +
// PARTKIT_SECTION_HEADER_SIZE. It is -12 when buf cannot hold the position field or the whole
// header, and -22 when the magic is absent.
int64_t find_hash_header(const uint8_t *buf, size_t len) {
  if (len < kHeaderPosOffset + 2) {
    return -12;
  }
  uint64_t pos = load_le16(buf + kHeaderPosOffset);
  if (len < pos + PARTKIT_SECTION_HEADER_SIZE + PARTKIT_HASH_HEADER_SIZE) {
    return -12;
  }
  if (memcmp(buf + pos + PARTKIT_SECTION_HEADER_SIZE, kMagic,
             sizeof kMagic) != 0) {
    return -22;
  }
  return static_cast<int64_t>(pos + PARTKIT_SECTION_HEADER_SIZE);
}

// Only section 0, or the whole file when it is shorter, is mapped, so the header must lie within
// it. -1 means the file could not be mapped; other negative results come from find_hash_header.
int64_t find_hash_header_in_file(FILE *file) {
  ScopedMap map =
      map_file_prefix(file, PARTKIT_SECTION_SIZE, PROT_READ, MAP_PRIVATE);
  if (!map.valid()) {
    return -1;
  }
  return find_hash_header(map.data(), map.size());
}

// The mapping is released once the offset is known, and the header is read again through stdio,
// which moves the stream position. The caller releases the result with free(); null covers a
// missing header, a short read or a failed allocation.
hash_header_info *read_hash_header_info(FILE *file) {
  int64_t offset = find_hash_header_in_file(file);
  if (offset < 0) {
    return nullptr;
  }
  uint8_t header[PARTKIT_HASH_HEADER_SIZE];
  if (fseeko(file, offset, SEEK_SET) != 0 ||
      fread(header, 1, sizeof header, file) != sizeof header) {
    return nullptr;
  }
  MallocPtr<hash_header_info> info(
      static_cast<hash_header_info *>(calloc(1, sizeof(hash_header_info))));
  if (!info) {
    return nullptr;
  }
  fill_header_info(header, offset, info.get());
  return info.release();
}

// PARTKIT_SIGNATURE_SIZE bytes are read at the signature field inside the header. A short read or
// a failed allocation yields null, and the caller frees the result.
uint8_t *read_signature(FILE *file) {
  int64_t offset = find_hash_header_in_file(file);
  if (offset < 0 || fseeko(file, offset + PARTKIT_HDR_SIGNATURE, SEEK_SET)) {
    return nullptr;
  }
  MallocPtr<uint8_t> signature(
      static_cast<uint8_t *>(malloc(PARTKIT_SIGNATURE_SIZE)));
  if (!signature) {
    return nullptr;
  }
  if (fread(signature.get(), 1, PARTKIT_SIGNATURE_SIZE, file) <
      PARTKIT_SIGNATURE_SIZE) {
    fprintf(stderr, "Failed to read signature from file: \n");
    return nullptr;
  }
  return signature.release();
}

uint64_t hash_info_hash_count(const hash_header_info *info) {
  return info->hash_count;
}
uint32_t hash_info_block_size(const hash_header_info *info) {
  return info->block_size;
}
uint16_t hash_info_hash_size(const hash_header_info *info) {
  return info->hash_size;
}
// The handle accessors go through handle->info, which must be set, as it is after new_hash_handle
// succeeds.
uint64_t hash_handle_hash_count(const hash_handle *handle) {
  return hash_info_hash_count(handle->info);
}
uint32_t hash_handle_block_size(const hash_handle *handle) {
  return hash_info_block_size(handle->info);
}

// Block index covers the bytes [index*len, index*len + len). The result is the count read, which
// is short or zero at end of file. The stream position is restored afterwards, and an offset past
// INT64_MAX fails with EOVERFLOW.
int64_t read_block(uint8_t *buf, size_t len, uint64_t index, FILE *file) {
  off_t saved = ftello(file);
  if (saved < 0) {
    return -1;
  }
  uint64_t start;
  if (!checked_mul<uint64_t>(index, len, &start) ||
      start > static_cast<uint64_t>(INT64_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  if (fseeko(file, static_cast<off_t>(start), SEEK_SET) != 0) {
    return -1;
  }
  size_t n = fread(buf, 1, len, file);
  // errno is saved before clearerr and the restoring seek can change it, so a read failure reports
  // the read's own error.
  int read_errno = errno;
  bool failed = ferror(file) != 0;
  // Clearing the EOF and error flags lets later reads on the same stream work. The result of the
  // restoring seek is not checked.
  clearerr(file);
  fseeko(file, saved, SEEK_SET);
  if (failed) {
    errno = read_errno;
    return -1;
  }
  return static_cast<int64_t>(n);
}

// Block 0 is read into the handle's block_buf, overwriting it, so the header must end within the
// first block_size bytes. find_hash_header refuses it otherwise. The caller frees the copy.
uint8_t *get_hash_header(hash_handle *handle, FILE *file) {
  MallocPtr<uint8_t> copy(
      static_cast<uint8_t *>(calloc(1, PARTKIT_HASH_HEADER_SIZE)));
  if (!copy) {
    fprintf(stderr, "Failed to allocate data for the hash header copy.\n");
    return nullptr;
  }
  uint32_t block_size = handle->info->block_size;
  if (read_block(handle->block_buf, block_size, 0, file) < 0) {
    fprintf(stderr, "Failed to read first block from file: %s\n",
            strerror(errno));
    return nullptr;
  }
  int64_t offset = find_hash_header(handle->block_buf, block_size);
  if (offset < 0) {
    fprintf(stderr,
            "Unable to fetch hash header offset from file, internal error "
            "code: %zd. Does the hash header extend over multiple chunks? Do "
            "we need to handle that? Stopping here.\n",
            static_cast<ssize_t>(offset));
    return nullptr;
  }
  memcpy(copy.get(), handle->block_buf + offset, PARTKIT_HASH_HEADER_SIZE);
  return copy.release();
}

}  // extern "C"
