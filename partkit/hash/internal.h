// Private declarations shared by the hash subsystem's source files.
#ifndef PARTKIT_HASH_INTERNAL_H_
#define PARTKIT_HASH_INTERNAL_H_

#include <stdint.h>
#include <stdio.h>

#include <optional>

#include "partkit/common/owners.h"
#include "partkit/hash/hash.h"

namespace partkit {

// map_file_prefix flushes |file| and maps its first min(size, max_len) bytes
// with |prot| and |flags|.  The mapping is invalid when the file cannot be
// sized or mapped (an empty file cannot be mapped).
ScopedMap map_file_prefix(FILE *file, uint64_t max_len, int prot, int flags);

// file_size returns the size of the file behind |file|, if it can be had.
std::optional<uint64_t> file_size(FILE *file);

// fill_header_info fills |info| from the 560 header bytes at |header|, which
// lie at offset |header_offset| of the file.
void fill_header_info(const uint8_t *header, int64_t header_offset,
                      hash_header_info *info);

// header_is_checkable tells whether the blocks that |info| describes can be
// checked safely in a file or image of |size| bytes: entries of 24 bytes,
// blocks of at least 22 bytes, hashes of at least one byte, and no block
// that begins at or past the end.
bool header_is_checkable(const hash_header_info &info, uint64_t size);

// table_fits tells whether a table of |n| bytes stored from payload position
// |pos| lies within the first |len| bytes of an image.
bool table_fits(uint64_t len, uint64_t n, uint64_t pos);

// alloc_block_buffer returns |size| zeroed bytes aligned to
// kBlockBufferAlignment, released with free(); null when out of memory.
constexpr size_t kBlockBufferAlignment = 4096;
uint8_t *alloc_block_buffer(size_t size);

// verify_handle_block verifies block |index| held in the handle's block_buf
// (changed in place), as verify_block_data() with the handle's tables.
int verify_handle_block(hash_handle *handle, const uint8_t *header,
                        uint64_t index);

// forget_handle drops what block checks keep about |handle| between calls
// (its exclusion index, the read-ahead of its run); free_hash_handle calls
// it before releasing the handle's buffers.
void forget_handle(const hash_handle *handle);

}  // namespace partkit

#endif  // PARTKIT_HASH_INTERNAL_H_
