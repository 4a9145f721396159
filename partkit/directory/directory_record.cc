// The directory record: its CRC-32, reading and writing it at its place on
// the raw device, printing it, and the field accessors.
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>

#include "partkit/common/endian.h"
#include "partkit/directory/directory.h"
#include "partkit/directory/internal.h"

namespace partkit::directory {
namespace {

// Builds the reflected CRC-32 table at compile time: for each byte value it shifts eight times,
// xoring in the polynomial whenever the low bit is set.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t v = i;
    for (int bit = 0; bit < 8; bit++) {
      v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    }
    table[i] = v;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();
// Two known entries are pinned so that a change to the generator fails the build.
static_assert(kCrcTable[1] == 0x77073096u);
static_assert(kCrcTable[255] == 0x2D02EF8Du);

// The running CRC value shared by every caller in the process.
uint32_t crc_state = 0xFFFFFFFFu;

// Resets the shared running value, then hashes bytes 8..16383; magic and crc are skipped, so the
// stored crc never feeds its own computation. Any stream a caller had in progress through
// pdir_crc32 is lost.
uint32_t record_crc(const partition_directory *dir) {
  pdir_crc32(nullptr, 0);
  return pdir_crc32(dir->bytes + kCrcStart, PDIR_SIZE - kCrcStart);
}

// Prints the runs of one entry and their total, or "(empty)".
void print_runs(const uint8_t *dir, const partition_entry &e) {
  // An entry reaching past the fragment array has nothing to walk and prints as empty.
  uint32_t n = walkable_count(e);
  if (n == 0) {
    printf("  (empty)\n");
    return;
  }
  long long total = 0;
  for (uint32_t k = 0; k < n; k++) {
    fragment f = load_fragment(dir, e.first_fragment + k);
    // Prints inclusive bounds: {10,4} shows as 10-13. The total is summed in long long, so it
    // cannot wrap.
    printf("  %3lld-%3lld", static_cast<long long>(f.first_section),
           static_cast<long long>(run_end(f) - 1));
    total += f.section_count;
  }
  printf("  total: %lld\n", total);
}

}  // namespace
}  // namespace partkit::directory

using namespace partkit;
using namespace partkit::directory;

extern "C" uint32_t pdir_crc32(const void *data, size_t length) {
  if (data == nullptr) {
    crc_state = 0xFFFFFFFFu;
    return 0;
  }
  const auto *p = static_cast<const uint8_t *>(data);
  // crc_state keeps the unfinalized value and only the returned copy is xored. After a reset,
  // feeding "ab" and then "c" returns the same result as feeding "abc".
  uint32_t v = crc_state;
  for (size_t i = 0; i < length; i++) {
    v = (v >> 8) ^ kCrcTable[(v ^ p[i]) & 0xFFu];
  }
  crc_state = v;
  return v ^ 0xFFFFFFFFu;
}

extern "C" int read_directory(int fd, partition_directory *dir) {
  if (lseek(fd, PDIR_POSITION, SEEK_SET) < 0) {
    fprintf(stderr, "Error seeking flash position\n");
    return 0;
  }
  // Only a negative result counts as an error. A short read leaves the rest of dir as it was and
  // goes on to the silent magic and CRC checks.
  if (read(fd, dir->bytes, PDIR_SIZE) < 0) {
    fprintf(stderr, "Error reading directory\n");
    return 0;
  }
  if (load_le32(dir->bytes + kMagicOffset) != PDIR_MAGIC) {
    return 0;
  }
  // The CRC is computed over the bytes just read and compared with the stored crc field.
  if (record_crc(dir) != load_le32(dir->bytes + kCrcOffset)) {
    return 0;
  }
  // A valid record returns its device position rather than 1.
  return static_cast<int>(PDIR_POSITION);
}

extern "C" int write_directory(int fd, partition_directory *dir,
                               int32_t offset) {
  // The crc is stored before the seek, so dir changes even when the seek or write fails.
  store_le32(dir->bytes + kCrcOffset, record_crc(dir));
  // Seeks to the caller's offset, not PDIR_POSITION; unlike read_directory, errors go to standard
  // output.
  if (lseek(fd, offset, SEEK_SET) < 0) {
    printf("Error seeking flash position\n");
    return -1;
  }
  ssize_t n = write(fd, dir->bytes, PDIR_SIZE);
  if (n < 0) {
    printf("Error writing directory\n");
    return -1;
  }
  // A short write returns its byte count, not -1.
  return static_cast<int>(n);
}

extern "C" void print_directory(const char *title,
                                const partition_directory *dir) {
  const uint8_t *d = dir->bytes;
  printf("\n%s\n", title);
  printf("magic: %0lx  crc: %0lx  version: %lu  n_fragments: %lu\n",
         static_cast<unsigned long>(load_le32(d + kMagicOffset)),
         static_cast<unsigned long>(load_le32(d + kCrcOffset)),
         static_cast<unsigned long>(load_le16(d + kVersionOffset)),
         static_cast<unsigned long>(load_le32(d + kNFragmentsOffset)));
  printf("free list:  ");
  // The free list line always prints; partitions print only when non-empty and within the array.
  print_runs(d, load_entry(d, 0));
  for (uint32_t j = 1; j < kEntries; j++) {
    partition_entry e = load_entry(d, j);
    if (e.fragment_count != 0 && entry_in_bounds(e)) {
      printf("partition %d:", static_cast<int>(j));
      print_runs(d, e);
    }
  }
}

extern "C" void pdir_get_header(const partition_directory *dir,
                                pdir_header *out) {
  const uint8_t *d = dir->bytes;
  out->magic = load_le32(d + kMagicOffset);
  out->crc = load_le32(d + kCrcOffset);
  out->max_partitions = load_le16(d + kMaxPartitionsOffset);
  out->version = load_le16(d + kVersionOffset);
  out->n_fragments = load_le32(d + kNFragmentsOffset);
  out->max_fragments = load_le32(d + kMaxFragmentsOffset);
}

extern "C" int pdir_get_entry(const partition_directory *dir, uint32_t index,
                              partition_entry *out) {
  // The only check is the index bound; the fields are returned as stored.
  if (index >= kEntries) {
    return -1;
  }
  *out = load_entry(dir->bytes, index);
  return 0;
}

extern "C" int pdir_set_entry(partition_directory *dir, uint32_t index,
                              const partition_entry *entry) {
  // Stores the fields as given; n_fragments and the fragment array are left as they are.
  if (index >= kEntries) {
    return -1;
  }
  store_entry(dir->bytes, index, *entry);
  return 0;
}

extern "C" int pdir_get_fragment(const partition_directory *dir, uint32_t index,
                                 fragment *out) {
  if (index >= kFragments) {
    return -1;
  }
  *out = load_fragment(dir->bytes, index);
  return 0;
}

extern "C" int pdir_set_fragment(partition_directory *dir, uint32_t index,
                                 const fragment *frag) {
  // The only check is the index bound; the values are stored without regard to any entry.
  if (index >= kFragments) {
    return -1;
  }
  store_fragment(dir->bytes, index, *frag);
  return 0;
}

extern "C" int pdir_first_section(const partition_directory *dir,
                                  uint32_t number, uint32_t *section) {
  if (number >= kEntries) {
    return -1;
  }
  partition_entry e = load_entry(dir->bytes, number);
  // fragment_count is not consulted, so an empty entry still yields the section at its
  // first_fragment slot.
  if (e.first_fragment >= kFragments) {
    return -1;
  }
  *section = static_cast<uint32_t>(
      load_fragment(dir->bytes, e.first_fragment).first_section);
  return 0;
}
