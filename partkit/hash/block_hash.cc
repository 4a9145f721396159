// Hashing one block: blanking its exclusions, writing its number, hashing
// it with the header's algorithm and comparing with the stored entry.
#include <blake2.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio_ext.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "partkit/common/checked.h"
#include "partkit/common/endian.h"
#include "partkit/common/owners.h"
#include "partkit/hash/hash.h"
#include "partkit/hash/internal.h"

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

// exclusion_entries is the number of 24-byte entries that the table's
// exclusion_count * exclusion_size bytes hold, never more than the table.
uint64_t exclusion_entries(const hash_header_info *info) {
  if (info->exclusion_size < PARTKIT_EXCLUSION_SIZE) {
    return static_cast<uint64_t>(info->exclusion_count) *
           info->exclusion_size / PARTKIT_EXCLUSION_SIZE;
  }
  return info->exclusion_count;
}

// blank_all applies every exclusion entry to the block in table order.
void blank_all(uint8_t *block, uint64_t size, uint64_t s,
               const uint8_t *exclusion_table, uint64_t entries) {
  for (uint64_t i = 0; i < entries; i++) {
    blank_exclusion(block, size, s, hash_exclusion_at(exclusion_table, i));
  }
}

// The digests are looked up once per process and one context serves every
// block: looking a digest up by name, fetching its implementation and
// allocating a context per block cost more than hashing a 4 KiB block.
// The lookup by name comes first, as before; the implementation is then
// fetched explicitly, which is what initialising a context with the looked-up
// digest does on every call, so a failed fetch is an initialisation failure.
// A failed lookup, fetch or allocation is tried again at the next block, so
// its message is printed for every block it affects.  The context is dropped
// after a failed digest step, as a fresh one would be.
struct DigestCache {
  const EVP_MD *named[2] = {nullptr, nullptr};  // SHA-256, SHA3-512
  EVP_MD *fetched[2] = {nullptr, nullptr};
  EVP_MD_CTX *ctx = nullptr;
};
DigestCache g_digests;

void drop_context() {
  EVP_MD_CTX_free(g_digests.ctx);
  g_digests.ctx = nullptr;
}

// digest_block hashes |size| bytes with the digest that |named| names into
// |digest|, which holds EVP_MAX_MD_SIZE bytes; the failing step's code, or 0.
int digest_block(const EVP_MD *named, EVP_MD **fetched, const uint8_t *block,
                 uint64_t size, uint8_t *digest, unsigned *digest_len) {
  if (g_digests.ctx == nullptr) {
    g_digests.ctx = EVP_MD_CTX_new();
    if (g_digests.ctx == nullptr) {
      return kNoContext;
    }
  }
  if (*fetched == nullptr) {
    *fetched = EVP_MD_fetch(nullptr, EVP_MD_get0_name(named), "");
  }
  if (*fetched == nullptr ||
      EVP_DigestInit_ex(g_digests.ctx, *fetched, nullptr) != 1) {
    drop_context();
    return kInitFailed;
  }
  if (EVP_DigestUpdate(g_digests.ctx, block, size) != 1) {
    drop_context();
    return kUpdateFailed;
  }
  if (EVP_DigestFinal_ex(g_digests.ctx, digest, digest_len) != 1) {
    drop_context();
    return kFinalFailed;
  }
  return kHashOk;
}

int hash_with_openssl(uint8_t *out, const uint8_t *block, uint32_t size,
                      unsigned algo, uint16_t hash_size) {
  const int slot = algo == VESK_HASH_SHA256 ? 0 : 1;
  if (g_digests.named[slot] == nullptr) {
    g_digests.named[slot] =
        EVP_get_digestbyname(slot == 0 ? "SHA256" : "SHA3-512");
  }
  const EVP_MD *md = g_digests.named[slot];
  if (md == nullptr) {
    fprintf(stderr,
            "Hash algorithm %u in hash header is not available in OpenSSL, "
            "unable to handle that.\n",
            algo);
    return kNoDigest;
  }
  uint8_t digest[EVP_MAX_MD_SIZE] = {0};
  unsigned digest_len = 0;
  switch (digest_block(md, &g_digests.fetched[slot], block, size, digest,
                       &digest_len)) {
    case kHashOk:
      break;
    case kNoContext:
      fprintf(stderr,
              "OpenSSL context for hash algorithm %u in hash header could not "
              "be created, unable to handle that.\n",
              algo);
      return kNoContext;
    case kInitFailed:
      fprintf(stderr,
              "OpenSSL digest initialization for hash algorithm %u in hash "
              "header returned an error, unable to continue.\n",
              algo);
      return kInitFailed;
    case kUpdateFailed:
      fprintf(stderr,
              "OpenSSL returned error during hash generation for hash "
              "algorithm %u in has header, unable to continue.\n",
              algo);
      return kUpdateFailed;
    default:
      fprintf(stderr,
              "OpenSSL returned error during digest generation/finalization "
              "for hash algorithm %u, unable to continue.\n",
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

// hash_blake2b computes the unkeyed BLAKE2b hash of |hash_size| bytes.
int hash_blake2b(uint8_t *out, const uint8_t *block, uint64_t size,
                 uint16_t hash_size) {
  int r = blake2b(out, block, nullptr, hash_size, size, 0);
  if (r != 0) {
    fprintf(stderr,
            "BLAKE2b returned an error while generating hash: %d, unable "
            "to continue.\n",
            r);
    return kBlake2Error;
  }
  return kHashOk;
}

// hash_prepared writes the block number where the block carries it, then
// hashes the block whose exclusions are already blanked.
int hash_prepared(uint8_t *out, uint8_t *block, const uint8_t *header,
                  const hash_header_info *info, uint64_t index) {
  const uint64_t size = info->block_size;
  // Blocks whose words at 12..15 and 18..21 agree carry their own number.
  if (size >= PARTKIT_MIN_BLOCK_SIZE &&
      load_le32(block + 12) == load_le32(block + 18)) {
    store_le32(block + 18, static_cast<uint32_t>(index));
  }
  const unsigned algo = header[PARTKIT_HDR_HASH_ALGO];
  switch (algo) {
    case VESK_HASH_BLAKE2B:
      return hash_blake2b(out, block, size, info->hash_size);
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

// verify_prepared finishes a check whose block has its exclusions blanked.
int verify_prepared(const uint8_t *header, uint8_t *block, uint8_t *digest,
                    const hash_header_info *info, const uint8_t *hash_table,
                    uint64_t index) {
  int code = hash_prepared(digest, block, header, info, index);
  if (code != 0) {
    fprintf(stderr,
            "Unable to calculate hash data for the current block %zu, internal "
            "error code: %d\n",
            static_cast<size_t>(index), code);
    return 1;
  }
  return compare_block_hash(digest, hash_table, info, index);
}

// ExclusionIndex holds a handle's exclusion table sorted for lookup: a block
// of 4 KiB in an image of 1 GiB sits beside thousands of single ranges (the
// hash table's file range takes one entry per block), and going through all
// of them for every block costs more than hashing it.  Zeroing commutes, so
// the order in which the entries act does not matter.  Single ranges act
// only in the block that holds their start: they are sorted by start and
// found by binary search.  Periodic entries act as before, in table order.
//
// A handle's tables do not change after loading.  The index keeps a copy of
// the table bytes it was built from and compares them again whenever a call
// is not the next block of the same handle; free_hash_handle drops it.
struct SingleRange {
  uint64_t start;
  uint32_t length;
};

struct ExclusionIndex {
  const hash_handle *handle = nullptr;
  const uint8_t *table = nullptr;
  uint64_t entries = 0;
  uint32_t block_size = 0;
  uint64_t last_index = 0;
  MallocPtr<uint8_t> copy;
  MallocPtr<SingleRange> singles;
  uint64_t single_count = 0;
  MallocPtr<hash_exclusion> periodic;
  uint64_t periodic_count = 0;
};
ExclusionIndex g_exclusions;

void forget_exclusion_index() {
  g_exclusions.handle = nullptr;
  g_exclusions.table = nullptr;
  g_exclusions.copy.reset();
  g_exclusions.singles.reset();
  g_exclusions.periodic.reset();
  g_exclusions.single_count = 0;
  g_exclusions.periodic_count = 0;
}

// exclusion_index returns the index for the handle's table, building it when
// needed; null when it cannot be built (the caller then scans the table).
const ExclusionIndex *exclusion_index(const hash_handle *handle,
                                      uint64_t index) {
  ExclusionIndex &x = g_exclusions;
  const hash_header_info *info = handle->info;
  const uint8_t *table = handle->exclusion_table;
  const uint64_t entries = exclusion_entries(info);
  const size_t bytes = static_cast<size_t>(entries) * PARTKIT_EXCLUSION_SIZE;
  const bool same_table = x.table != nullptr && x.table == table &&
                          x.entries == entries &&
                          x.block_size == info->block_size;
  if (same_table && x.handle == handle && index == x.last_index + 1) {
    x.last_index = index;
    return &x;
  }
  if (same_table && memcmp(x.copy.get(), table, bytes) == 0) {
    x.handle = handle;
    x.last_index = index;
    return &x;
  }
  forget_exclusion_index();
  MallocPtr<uint8_t> copy(static_cast<uint8_t *>(malloc(bytes + 1)));
  MallocPtr<SingleRange> singles(static_cast<SingleRange *>(
      malloc(static_cast<size_t>(entries) * sizeof(SingleRange) + 1)));
  MallocPtr<hash_exclusion> periodic(static_cast<hash_exclusion *>(
      malloc(static_cast<size_t>(entries) * sizeof(hash_exclusion) + 1)));
  if (!copy || !singles || !periodic) {
    return nullptr;
  }
  memcpy(copy.get(), table, bytes);
  uint64_t n_single = 0, n_periodic = 0;
  for (uint64_t i = 0; i < entries; i++) {
    hash_exclusion e = hash_exclusion_at(table, i);
    if (e.period != 0) {
      periodic.get()[n_periodic++] = e;
    } else if (e.length != 0) {
      singles.get()[n_single++] = SingleRange{e.start, e.length};
    }
  }
  std::sort(singles.get(), singles.get() + n_single,
            [](const SingleRange &a, const SingleRange &b) {
              return a.start < b.start;
            });
  x.handle = handle;
  x.table = table;
  x.entries = entries;
  x.block_size = info->block_size;
  x.last_index = index;
  x.copy = std::move(copy);
  x.singles = std::move(singles);
  x.single_count = n_single;
  x.periodic = std::move(periodic);
  x.periodic_count = n_periodic;
  return &x;
}

// blank_indexed applies the handle's exclusions to block |index|.
void blank_indexed(const hash_handle *handle, uint8_t *block, uint64_t index) {
  const uint64_t size = handle->info->block_size;
  const uint64_t s = index * size;
  const ExclusionIndex *x = exclusion_index(handle, index);
  if (x == nullptr) {
    blank_all(block, size, s, handle->exclusion_table,
              exclusion_entries(handle->info));
    return;
  }
  for (uint64_t i = 0; i < x->periodic_count; i++) {
    blank_exclusion(block, size, s, x->periodic.get()[i]);
  }
  const SingleRange *first = x->singles.get();
  const SingleRange *last = first + x->single_count;
  const SingleRange *r = std::lower_bound(
      first, last, s,
      [](const SingleRange &a, uint64_t v) { return a.start < v; });
  // Block positions wrap like the plain rule: a range acts where
  // s <= start < s + size, computed in 64 bits.
  for (; r != last && r->start - s < size; ++r) {
    zero_range(block, size, r->start - s, r->length);
  }
}

// ReadAhead serves the blocks of a sequential run over one stream from one
// large read instead of a seek, a read and a seek back per block: for 4 KiB
// blocks the system calls cost as much as the hashing.  It is used only for
// the next block of the same handle and stream, and only for blocks that
// lie wholly in what the large read returned (or end at the end of the
// file).  The first block of a run, a block out of order and every block of
// 64 KiB or more are read straight into the block buffer: one system call
// per block costs less than copying the block once more.  A read that fails
// is dropped and the block goes through read_block, so failures and their
// errno are reported per block exactly as before.  The stream's position
// and buffer are not touched: the reads are positioned reads on its
// descriptor.
constexpr size_t kReadAhead = 1u << 18;
constexpr size_t kDirectRead = 1u << 16;

struct ReadAhead {
  const hash_handle *handle = nullptr;
  FILE *file = nullptr;
  int fd = -1;
  uint64_t last_index = 0;
  bool advised = false;  // the kernel was told that the run is sequential
  uint64_t pos = 0;      // file position of buf[0]
  size_t valid = 0;      // bytes of buf read from the file
  bool at_eof = false;   // the file ends at pos + valid
  MallocPtr<uint8_t> buf;
};
ReadAhead g_read_ahead;

void forget_read_ahead() {
  g_read_ahead.handle = nullptr;
  g_read_ahead.file = nullptr;
  g_read_ahead.fd = -1;
  g_read_ahead.advised = false;
  g_read_ahead.valid = 0;
  g_read_ahead.at_eof = false;
}

// pread_full reads up to |len| bytes from file position |pos| into |buf|,
// fewer only at the end of the file.  Returns the count, or -1 when a read
// fails.
int64_t pread_full(int fd, uint8_t *buf, size_t len, uint64_t pos) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, buf + done, len - done,
                      static_cast<off_t>(pos + done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// read_held copies block bytes from the read-ahead when it holds the block
// that starts at |start|; -1 when it does not.
int64_t read_held(uint8_t *buf, size_t len, uint64_t start) {
  ReadAhead &ra = g_read_ahead;
  if (start < ra.pos || start - ra.pos > ra.valid) {
    return -1;
  }
  const size_t offset = static_cast<size_t>(start - ra.pos);
  const size_t count = ra.valid - offset < len ? ra.valid - offset : len;
  if (count < len && !ra.at_eof) {
    return -1;
  }
  memcpy(buf, ra.buf.get() + offset, count);
  return static_cast<int64_t>(count);
}

// fill_read_ahead reads the read-ahead from file position |start|.
bool fill_read_ahead(int fd, uint64_t start) {
  ReadAhead &ra = g_read_ahead;
  if (!ra.buf) {
    ra.buf.reset(alloc_block_buffer(kReadAhead));
  }
  ra.pos = start;
  int64_t got = ra.buf ? pread_full(fd, ra.buf.get(), kReadAhead, start) : -1;
  ra.valid = got < 0 ? 0 : static_cast<size_t>(got);
  ra.at_eof = got >= 0 && ra.valid < kReadAhead;
  return got >= 0;
}

// read_next_block reads block |index| of |len| bytes into |buf| with the
// results of read_block, from the read-ahead when it can.
int64_t read_next_block(const hash_handle *handle, uint8_t *buf, size_t len,
                        uint64_t index, FILE *file) {
  ReadAhead &ra = g_read_ahead;
  const int fd = fileno(file);
  uint64_t start;
  if (fd < 0 || __fpending(file) != 0 ||
      !checked_mul<uint64_t>(index, len, &start) ||
      start > static_cast<uint64_t>(INT64_MAX) - kReadAhead) {
    forget_read_ahead();
    return read_block(buf, len, index, file);
  }
  const bool same_run = ra.handle == handle && ra.file == file && ra.fd == fd;
  const bool sequential = same_run && index == ra.last_index + 1;
  if (!same_run) {
    forget_read_ahead();
  }
  if (sequential && !ra.advised) {
    // The file is read front to back: let the kernel read ahead far enough
    // to keep a cold disk busy while we hash.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ra.advised = true;
  }
  int64_t n = -1;
  if (len < kDirectRead && sequential) {
    n = read_held(buf, len, start);
    if (n < 0 && fill_read_ahead(fd, start)) {
      n = read_held(buf, len, start);
    }
  } else {
    // The held bytes no longer follow this block: drop them, end of file
    // mark included, or the next block would be taken from an empty hold.
    ra.valid = 0;
    ra.at_eof = false;
    n = pread_full(fd, buf, len, start);
  }
  if (n < 0) {
    forget_read_ahead();
    return read_block(buf, len, index, file);
  }
  ra.handle = handle;
  ra.file = file;
  ra.fd = fd;
  ra.last_index = index;
  return n;
}

}  // namespace

int verify_handle_block(hash_handle *handle, const uint8_t *header,
                        uint64_t index) {
  blank_indexed(handle, handle->block_buf, index);
  return verify_prepared(header, handle->block_buf, handle->digest_buf,
                         handle->info, handle->hash_table, index);
}

void forget_handle(const hash_handle *handle) {
  if (g_exclusions.handle == handle ||
      g_exclusions.table == handle->exclusion_table) {
    forget_exclusion_index();
  }
  if (g_read_ahead.handle == handle) {
    forget_read_ahead();
  }
}

}  // namespace partkit

using namespace partkit;

extern "C" {

int hash_block(uint8_t *out, uint8_t *block, const uint8_t *header,
               const hash_header_info *info, const uint8_t *exclusion_table,
               uint64_t index) {
  const uint64_t size = info->block_size;
  blank_all(block, size, index * size, exclusion_table,
            exclusion_entries(info));
  return hash_prepared(out, block, header, info, index);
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
  const uint64_t size = info->block_size;
  blank_all(block, size, index * size, exclusion_table,
            exclusion_entries(info));
  return verify_prepared(header, block, digest, info, hash_table, index);
}

int verify_block(hash_handle *handle, const uint8_t *header, FILE *file,
                 uint64_t index) {
  const size_t size = handle->info->block_size;
  if (read_next_block(handle, handle->block_buf, size, index, file) < 0) {
    fprintf(stderr, "Failed to read block %zu from file: %s\n",
            static_cast<size_t>(index), strerror(errno));
  }
  return verify_handle_block(handle, header, index);
}

}  // extern "C"
