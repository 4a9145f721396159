// Gathering the exclusion and hash tables out of a sectioned image, and
// loading a hash handle.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <span>

#include "partkit/common/checked.h"
#include "partkit/common/owners.h"
#include "partkit/hash/hash.h"
#include "partkit/hash/internal.h"

namespace partkit {
namespace {

// file_position maps payload position |p| to its file position.
bool file_position(uint64_t p, uint64_t *out) {
  return checked_add<uint64_t>(
      p, PARTKIT_SECTION_HEADER_SIZE * (p / PARTKIT_SECTION_PAYLOAD_SIZE + 1),
      out);
}

// drop_pages releases the whole pages of the shared file mapping |map| that
// lie in [from, to); the file's data stays in the page cache.
void drop_pages(std::span<const uint8_t> map, size_t from, size_t to) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t base = reinterpret_cast<uintptr_t>(map.data());
  uintptr_t first = (base + from + page - 1) / page * page;
  uintptr_t last = (base + to) / page * page;
  if (first < last) {
    madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
  }
}

// gather copies |n| table bytes stored from payload position |pos| of the
// image |map|, skipping the section headers.  Returns a zero-filled buffer of
// at least one byte, or null when the table does not fit or the buffer cannot
// be allocated.  With |drop_behind|, |map| is a shared mapping of a file that
// the caller owns: the pages copied are unmapped section by section, so that
// a large hash table is not held twice (copy and mapped file pages) at once.
uint8_t *gather(std::span<const uint8_t> map, uint64_t n, uint64_t pos,
                bool drop_behind = false) {
  if (!table_fits(map.size(), n, pos) || n > SIZE_MAX - 1) {
    return nullptr;
  }
  MallocPtr<uint8_t> table(
      static_cast<uint8_t *>(calloc(n == 0 ? 1 : static_cast<size_t>(n), 1)));
  if (!table) {
    return nullptr;
  }
  size_t src = static_cast<size_t>(pos + PARTKIT_SECTION_HEADER_SIZE);
  size_t left = static_cast<size_t>(n);
  uint8_t *dst = table.get();
  // The first run goes to the end of section 0, every later one is a whole
  // section payload (or what is left of the table).
  size_t run = PARTKIT_SECTION_SIZE - src;
  while (left > 0) {
    size_t chunk = left < run ? left : run;
    memcpy(dst, map.data() + src, chunk);
    if (drop_behind) {
      drop_pages(map, src, src + chunk);
    }
    dst += chunk;
    left -= chunk;
    src = (src / PARTKIT_SECTION_SIZE + 1) * PARTKIT_SECTION_SIZE +
          PARTKIT_SECTION_HEADER_SIZE;
    run = PARTKIT_SECTION_PAYLOAD_SIZE;
  }
  return table.release();
}

}  // namespace

uint8_t *alloc_block_buffer(size_t size) {
  // Reads into a buffer that is not aligned to a cache line make the kernel
  // copy from the page cache several times slower.
  void *p = nullptr;
  if (posix_memalign(&p, kBlockBufferAlignment, size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  memset(p, 0, size);
  return static_cast<uint8_t *>(p);
}

bool table_fits(uint64_t len, uint64_t n, uint64_t pos) {
  // Tables begin inside the payload of section 0.
  if (pos >= PARTKIT_SECTION_PAYLOAD_SIZE) {
    return false;
  }
  if (n == 0) {
    return true;
  }
  uint64_t last_payload, last_file;
  return checked_add<uint64_t>(pos, n - 1, &last_payload) &&
         file_position(last_payload, &last_file) && last_file < len;
}

}  // namespace partkit

using namespace partkit;

extern "C" {

uint8_t *copy_exclusion_table(const uint8_t *map, size_t len, uint16_t count,
                              uint16_t size, uint32_t pos) {
  return gather({map, len}, static_cast<uint64_t>(count) * size, pos);
}

uint8_t *copy_hash_table(const uint8_t *map, size_t len, uint64_t count,
                         uint32_t pos, uint16_t hash_size) {
  uint64_t n;
  if (!checked_mul<uint64_t>(count, hash_size, &n)) {
    return nullptr;
  }
  return gather({map, len}, n, pos);
}

uint8_t *load_exclusion_table(FILE *file, const hash_header_info *info) {
  if (info == nullptr) {
    return nullptr;
  }
  // Only section 0 is mapped: the exclusion table must end within it.
  ScopedMap map =
      map_file_prefix(file, PARTKIT_SECTION_SIZE, PROT_READ, MAP_SHARED);
  if (!map.valid()) {
    return nullptr;
  }
  return copy_exclusion_table(map.data(), map.size(), info->exclusion_count,
                              info->exclusion_size, info->exclusion_table_pos);
}

uint8_t *load_hash_table(FILE *file, const hash_header_info *info) {
  if (info == nullptr) {
    return nullptr;
  }
  ScopedMap map = map_file_prefix(file, UINT64_MAX, PROT_READ, MAP_SHARED);
  if (!map.valid()) {
    return nullptr;
  }
  uint64_t n;
  if (!checked_mul<uint64_t>(info->hash_count, info->hash_size, &n)) {
    return nullptr;
  }
  return gather({map.data(), map.size()}, n, info->hash_table_pos,
                /*drop_behind=*/true);
}

hash_handle *new_hash_handle(FILE *file) {
  MallocPtr<hash_handle> handle(
      static_cast<hash_handle *>(calloc(1, sizeof(hash_handle))));
  if (!handle) {
    return nullptr;
  }
  // From here on free_hash_handle releases whatever has been built.
  std::unique_ptr<hash_handle, decltype(&free_hash_handle)> owner(
      handle.release(), free_hash_handle);
  hash_handle *h = owner.get();
  h->info = read_hash_header_info(file);
  std::optional<uint64_t> size = file_size(file);
  if (h->info == nullptr || !size || !header_is_checkable(*h->info, *size)) {
    return nullptr;
  }
  h->exclusion_table = load_exclusion_table(file, h->info);
  if (h->exclusion_table == nullptr) {
    return nullptr;
  }
  h->hash_table = load_hash_table(file, h->info);
  if (h->hash_table == nullptr) {
    return nullptr;
  }
  h->signature = read_signature(file);
  if (h->signature == nullptr) {
    return nullptr;
  }
  // Both scratch buffers start zeroed: a short last block or a hash_size
  // beyond the digest never hashes or compares uninitialised memory.
  h->digest_buf = static_cast<uint8_t *>(calloc(h->info->hash_size, 1));
  h->block_buf = alloc_block_buffer(h->info->block_size);
  if (h->digest_buf == nullptr || h->block_buf == nullptr) {
    return nullptr;
  }
  return owner.release();
}

hash_handle *open_hash_handle(const char *path) {
  ScopedFile file(fopen(path, "rb"));
  if (!file) {
    return nullptr;
  }
  return new_hash_handle(file.get());
}

void free_hash_handle(hash_handle *handle) {
  if (handle == nullptr) {
    return;
  }
  forget_handle(handle);
  free(handle->info);
  free(handle->exclusion_table);
  free(handle->hash_table);
  free(handle->digest_buf);
  free(handle->block_buf);
  free(handle->signature);
  free(handle);
}

}  // extern "C"
