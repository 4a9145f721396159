// Fuzz target: the file-based loader.  The input becomes the contents of an
// in-memory file (memfd), which is loaded with new_hash_handle; a handle that
// loads gets its header copy from block 0 and its first blocks verified, as
// blockverify does.
#include <stdio.h>
#include <stdlib.h>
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
    free(header);
  }
  free_hash_handle(handle);
  fclose(file);
  return 0;
}
