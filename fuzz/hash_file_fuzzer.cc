// Fuzz target: the file-based loader.  The input becomes the contents of an
// in-memory file (memfd), which is loaded with new_hash_handle; a handle that
// loads gets its header copy from block 0 and its first blocks verified, as
// blockverify does.  The same bytes are also loaded as an image in memory:
// when both loaders accept them, they must agree on the header summary, the
// tables, the signature and the verdict on every whole block.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/fuzz_target.h"
#include "partkit/common/endian.h"
#include "partkit/hash/hash.h"

using partkit::load_le16;
using partkit::load_le32;
using partkit::load_le64;

namespace {

// The loader allocates a scratch block of the header's block_size (up to
// 4 GiB), which is legitimate: such inputs are not loaded.
constexpr uint32_t kMaxBlockSize = 1u << 20;
constexpr uint64_t kMaxBlocks = 8;

// memory_file returns a FILE open for reading on a new in-memory file that
// holds the |size| bytes at |data|, or NULL.
FILE *memory_file(const uint8_t *data, size_t size) {
  int fd = memfd_create("partkit-fuzz", MFD_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return nullptr;
    }
    done += static_cast<size_t>(n);
  }
  FILE *file = fdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  rewind(file);
  return file;
}

bool same_info(const hash_header_info &a, const hash_header_info &b) {
  return a.hash_count == b.hash_count && a.block_size == b.block_size &&
         a.exclusion_count == b.exclusion_count &&
         a.exclusion_size == b.exclusion_size &&
         a.hash_table_pos == b.hash_table_pos &&
         a.exclusion_table_pos == b.exclusion_table_pos &&
         a.hash_size == b.hash_size;
}

// compare_with_memory_loader checks |handle|, loaded from the file, against
// the handle hash_handle_from_image builds from the same bytes.
void compare_with_memory_loader(const hash_handle *handle, const uint8_t *header,
                                FILE *file, const uint8_t *data, size_t size) {
  hash_handle *mem = nullptr;
  if (hash_handle_from_image(data, size, &mem) != 0) {
    return;
  }
  const hash_header_info &info = *handle->info;
  FUZZ_CHECK(same_info(info, *mem->info));
  FUZZ_CHECK(memcmp(handle->exclusion_table, mem->exclusion_table,
                    size_t{info.exclusion_count} * info.exclusion_size) == 0);
  FUZZ_CHECK(memcmp(handle->hash_table, mem->hash_table,
                    info.hash_count * info.hash_size) == 0);
  FUZZ_CHECK(memcmp(handle->signature, mem->signature,
                    PARTKIT_SIGNATURE_SIZE) == 0);
  if (header != nullptr) {
    for (uint64_t i = 0; i < info.hash_count && i < kMaxBlocks; i++) {
      if ((i + 1) * info.block_size > size) {
        break;
      }
      int from_file = verify_block(const_cast<hash_handle *>(handle), header,
                                   file, i);
      int from_memory =
          verify_block_buffer(mem, header, data + i * info.block_size, i);
      FUZZ_CHECK(from_file == from_memory);
    }
  }
  free_hash_handle(mem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t probe_len = size < PARTKIT_SECTION_SIZE ? size : PARTKIT_SECTION_SIZE;
  int64_t offset = find_hash_header(data, probe_len);
  if (offset >= 0 &&
      load_le32(data + offset + PARTKIT_HDR_BLOCK_SIZE) > kMaxBlockSize) {
    return 0;
  }
  FILE *file = memory_file(data, size);
  if (file == nullptr) {
    abort();  // the machine is out of memory or descriptors
  }
  hash_handle *handle = new_hash_handle(file);
  if (handle == nullptr) {
    fclose(file);
    return 0;
  }
  FUZZ_CHECK(offset >= 0);
  uint8_t *header = get_hash_header(handle, file);
  if (header != nullptr) {
    for (uint64_t i = 0; i < handle->info->hash_count && i < kMaxBlocks; i++) {
      int v = verify_block(handle, header, file, i);
      FUZZ_CHECK(v == 0 || v == -1 || v == 1);
    }
  }
  compare_with_memory_loader(handle, header, file, data, size);
  free(header);
  free_hash_handle(handle);
  fclose(file);
  return 0;
}
