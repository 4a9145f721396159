// Hashing one block: blanking its exclusions, writing its number, hashing
// it with the header's algorithm and comparing with the stored entry.
#include <blake2.h>
#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>

#include "partkit/common/endian.h"
#include "partkit/common/owners.h"
#include "partkit/hash/hash.h"

namespace partkit {
namespace {

// zero_range zeroes block bytes [from, from + length) that lie inside the
// block's |size| bytes.
void zero_range(uint8_t *block, uint64_t size, uint64_t from,
                uint64_t length) {
  if (from >= size) {
    return;
  }
  uint64_t room = size - from;
  memset(block + from, 0, static_cast<size_t>(length < room ? length : room));
}

// blank_exclusion applies one exclusion entry to the block that begins at
// file position |s| and has |size| bytes.  Positions follow unsigned 64-bit
// arithmetic; only bytes inside the block are ever zeroed.
void blank_exclusion(uint8_t *block, uint64_t size, uint64_t s,
                     const hash_exclusion &x) {
  const uint64_t e = s + size;
  if (s <= x.start && x.start < e) {
    // The occurrence at start; period and end play no part in this block.
    zero_range(block, size, x.start - s, x.length);
    return;
  }
  if (x.period == 0 || x.end < s || x.length == 0) {
    return;
  }
  const uint64_t period = x.period;
  const uint64_t q = x.start + (s - s % period);
  const uint64_t q_end = q + x.length;
  if (q < s && s < q_end) {
    // The occurrence at q runs into the block.
    zero_range(block, size, 0, q_end - s);
  }
  // Occurrences q, q + period, ... below e; the first at or after s.
  uint64_t v = q;
  if (v < s) {
    uint64_t gap = s - v;
    uint64_t steps = gap / period + (gap % period != 0);
    if (__builtin_mul_overflow(steps, period, &steps) ||
        __builtin_add_overflow(v, steps, &v)) {
      return;
    }
  }
  if (v >= e) {
    return;
  }
  uint64_t offset = v - s;
  if (x.length >= period) {
    // Each occurrence reaches the next one: everything from the first
    // occurrence to the end of the block is excluded.
    zero_range(block, size, offset, size - offset);
    return;
  }
  // Occurrences shorter than their period: at most size / period of them,
  // together at most size bytes.
  for (; offset < size; offset += period) {
    zero_range(block, size, offset, x.length);
  }
}

enum HashResult {
  kHashOk = 0,
  kBlake2Error = 1,
  kNoDigest = 3,
  kNoContext = 4,
  kInitFailed = 5,
  kUpdateFailed = 6,
  kFinalFailed = 7,
  kDigestTooLong = 8,
  kUnknownAlgo = 9,
};

int hash_with_openssl(uint8_t *out, const uint8_t *block, uint32_t size,
                      unsigned algo, uint16_t hash_size) {
  const EVP_MD *md =
      EVP_get_digestbyname(algo == VESK_HASH_SHA256 ? "SHA256" : "SHA3-512");
  if (md == nullptr) {
    fprintf(stderr,
            "Hash algorithm %u in hash header is not available in OpenSSL, "
            "unable to handle that.\n",
            algo);
    return kNoDigest;
  }
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) {
    fprintf(stderr,
            "OpenSSL context for hash algorithm %u in hash header could not be "
            "created, unable to handle that.\n",
            algo);
    return kNoContext;
  }
  EVP_MD_CTX_reset(ctx.get());
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    fprintf(stderr,
            "OpenSSL digest initialization for hash algorithm %u in hash "
            "header returned an error, unable to continue.\n",
            algo);
    return kInitFailed;
  }
  if (EVP_DigestUpdate(ctx.get(), block, size) != 1) {
    fprintf(stderr,
            "OpenSSL returned error during hash generation for hash algorithm "
            "%u in has header, unable to continue.\n",
            algo);
    return kUpdateFailed;
  }
  uint8_t digest[EVP_MAX_MD_SIZE] = {0};
  unsigned digest_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1) {
    fprintf(stderr,
            "OpenSSL returned error during digest generation/finalization for "
            "hash algorithm %u, unable to continue.\n",
            algo);
    return kFinalFailed;
  }
  if (hash_size < digest_len) {
    fprintf(stderr,
            "OpenSSL digest data for hash algorithm %u in hash header has "
            "length %u, but this is bigger than what we expected (%u), unable "
            "to continue.\n",
            algo, digest_len, static_cast<unsigned>(hash_size));
    return kDigestTooLong;
  }
  memcpy(out, digest, digest_len);
  return kHashOk;
}

}  // namespace
}  // namespace partkit

using namespace partkit;

extern "C" {

int hash_block(uint8_t *out, uint8_t *block, const uint8_t *header,
               const hash_header_info *info, const uint8_t *exclusion_table,
               uint64_t index) {
  const uint64_t size = info->block_size;
  const uint64_t s = index * size;
  // Entries are 24 bytes apart; never read past the table's own bytes.
  uint64_t entries = info->exclusion_count;
  if (info->exclusion_size < PARTKIT_EXCLUSION_SIZE) {
    entries = static_cast<uint64_t>(info->exclusion_count) *
              info->exclusion_size / PARTKIT_EXCLUSION_SIZE;
  }
  for (uint64_t i = 0; i < entries; i++) {
    blank_exclusion(block, size, s, hash_exclusion_at(exclusion_table, i));
  }
  // Blocks whose words at 12..15 and 18..21 agree carry their own number.
  if (size >= PARTKIT_MIN_BLOCK_SIZE &&
      load_le32(block + 12) == load_le32(block + 18)) {
    store_le32(block + 18, static_cast<uint32_t>(index));
  }
  const unsigned algo = header[PARTKIT_HDR_HASH_ALGO];
  switch (algo) {
    case VESK_HASH_BLAKE2B: {
      int r = blake2b(out, block, nullptr, info->hash_size, size, 0);
      if (r != 0) {
        fprintf(stderr,
                "BLAKE2b returned an error while generating hash: %d, unable "
                "to continue.\n",
                r);
        return kBlake2Error;
      }
      return kHashOk;
    }
    case VESK_HASH_SHA256:
    case VESK_HASH_SHA3_512:
      return hash_with_openssl(out, block, info->block_size, algo,
                               info->hash_size);
    default:
      fprintf(stderr,
              "Unknown hash algorithm %u in hash header, unable to handle "
              "that.\n",
              algo);
      return kUnknownAlgo;
  }
}

int compare_block_hash(const uint8_t *digest, const uint8_t *hash_table,
                       const hash_header_info *info, uint64_t index) {
  const uint8_t *entry = hash_table + index * info->hash_size;
  return CRYPTO_memcmp(digest, entry, info->hash_size) == 0 ? 0 : -1;
}

int verify_block_data(const uint8_t *header, uint8_t *block, uint8_t *digest,
                      const hash_header_info *info,
                      const uint8_t *exclusion_table,
                      const uint8_t *hash_table, uint64_t index) {
  int code = hash_block(digest, block, header, info, exclusion_table, index);
  if (code != 0) {
    fprintf(stderr,
            "Unable to calculate hash data for the current block %zu, internal "
            "error code: %d\n",
            static_cast<size_t>(index), code);
    return 1;
  }
  return compare_block_hash(digest, hash_table, info, index);
}

int verify_block(hash_handle *handle, const uint8_t *header, FILE *file,
                 uint64_t index) {
  if (read_block(handle->block_buf, handle->info->block_size, index, file) <
      0) {
    fprintf(stderr, "Failed to read block %zu from file: %s\n",
            static_cast<size_t>(index), strerror(errno));
  }
  return verify_block_data(header, handle->block_buf, handle->digest_buf,
                           handle->info, handle->exclusion_table,
                           handle->hash_table, index);
}

}  // extern "C"
