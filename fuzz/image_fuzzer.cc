// Fuzz target: an image held in memory.  The input is the image: the header
// probe, the implied size, the table gathering (directly, with parameters
// from the input's last bytes, and through hash_handle_from_image), the
// signature field and, for a handle that loads, verification of its first
// blocks.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_target.h"
#include "partkit/common/endian.h"
#include "partkit/hash/hash.h"

using partkit::load_le16;
using partkit::load_le32;
using partkit::load_le64;

namespace {

// A header may name a block of up to 4 GiB; the handle's scratch block is
// allocated at that size.  That is legitimate, so such inputs stop before
// the handle is built instead of tripping the fuzzer's allocation limit.
constexpr uint32_t kMaxBlockSize = 1u << 20;
// Blocks verified per input.
constexpr uint64_t kMaxBlocks = 4;

void gather_tables_directly(const uint8_t *data, size_t size) {
  if (size < 16) {
    return;
  }
  const uint8_t *p = data + size - 16;
  uint16_t count = load_le16(p);
  uint16_t entry_size = load_le16(p + 2);
  uint32_t pos = load_le32(p + 4);
  uint64_t hash_count = load_le64(p + 8);
  // Tables are only ever as large as the input, so these allocations are
  // bounded whatever the parameters.
  free(copy_exclusion_table(data, size, count, entry_size, pos));
  free(copy_hash_table(data, size, hash_count, pos, entry_size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int64_t offset = find_hash_header(data, size);
  uint64_t implied = image_size(data, size);
  FUZZ_CHECK(offset >= 0 || implied == 0);
  gather_tables_directly(data, size);
  if (offset < 0) {
    FUZZ_CHECK(offset == -12 || offset == -22);
    return 0;
  }
  FUZZ_CHECK(static_cast<uint64_t>(offset) + PARTKIT_HASH_HEADER_SIZE <= size);
  const uint8_t *header = data + offset;

  // set_signature changes exactly the field, on a copy of the image.
  std::vector<uint8_t> copy(data, data + size);
  size_t n = size < PARTKIT_SIGNATURE_SIZE + 8 ? size : PARTKIT_SIGNATURE_SIZE + 8;
  int rc = set_signature(copy.data(), copy.size(), data, n);
  FUZZ_CHECK(rc == (n > PARTKIT_SIGNATURE_SIZE ? -7 : 0));
  if (rc == 0) {
    FUZZ_CHECK(memcmp(copy.data() + offset + PARTKIT_HDR_SIGNATURE, data, n) ==
               0);
  }

  if (load_le32(header + PARTKIT_HDR_BLOCK_SIZE) > kMaxBlockSize) {
    return 0;
  }
  hash_handle *handle = reinterpret_cast<hash_handle *>(1);
  rc = hash_handle_from_image(data, size, &handle);
  if (rc != 0) {
    FUZZ_CHECK(rc == -12 || rc == -22 || rc == -1);
    FUZZ_CHECK(handle == reinterpret_cast<hash_handle *>(1));
    return 0;
  }
  FUZZ_CHECK(memcmp(handle->signature, header + PARTKIT_HDR_SIGNATURE,
                    PARTKIT_SIGNATURE_SIZE) == 0);
  const uint64_t block_size = handle->info->block_size;
  for (uint64_t i = 0; i < handle->info->hash_count && i < kMaxBlocks; i++) {
    if ((i + 1) * block_size > size) {
      break;
    }
    int v = verify_block_buffer(handle, header, data + i * block_size, i);
    FUZZ_CHECK(v == 0 || v == -1 || v == 1);
  }
  free_hash_handle(handle);
  return 0;
}
