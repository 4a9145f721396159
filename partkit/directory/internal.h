// Private layout and helpers of the partition directory code.
#ifndef PARTKIT_DIRECTORY_INTERNAL_H_
#define PARTKIT_DIRECTORY_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <cassert>
#include <limits>
#include <span>

#include "partkit/common/endian.h"
#include "partkit/directory/directory.h"

namespace partkit::directory {

// Header fields.
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kCrcOffset = 4;
inline constexpr size_t kMaxPartitionsOffset = 10;
inline constexpr size_t kVersionOffset = 12;
inline constexpr size_t kNFragmentsOffset = 16;
inline constexpr size_t kMaxFragmentsOffset = 20;
// The CRC covers everything behind the magic and the crc field.
inline constexpr size_t kCrcStart = 8;

// Partition table and fragment array.
inline constexpr size_t kEntryTable = 32;
inline constexpr size_t kEntrySize = 10;
inline constexpr size_t kFragmentArray = 5152;
inline constexpr size_t kFragmentSize = 8;
inline constexpr uint32_t kEntries = PDIR_MAX_PARTITIONS;
inline constexpr uint32_t kFragments = PDIR_MAX_FRAGMENTS;

static_assert(kEntryTable + kEntries * kEntrySize == kFragmentArray);
static_assert(kFragmentArray + kFragments * kFragmentSize == PDIR_SIZE);

// A fragment list with room for the whole fragment array.
using FragmentBuffer = std::array<fragment, kFragments>;

inline partition_entry load_entry(const uint8_t *dir, uint32_t j) {
  assert(j < kEntries);
  const uint8_t *p = dir + kEntryTable + kEntrySize * j;
  return partition_entry{load_le32(p), load_le16(p + 4), load_le16(p + 6),
                         load_le16(p + 8)};
}

inline void store_entry(uint8_t *dir, uint32_t j, const partition_entry &e) {
  assert(j < kEntries);
  uint8_t *p = dir + kEntryTable + kEntrySize * j;
  store_le32(p, e.partition_number);
  store_le16(p + 4, e.entry_type);
  store_le16(p + 6, e.first_fragment);
  store_le16(p + 8, e.fragment_count);
}

inline fragment load_fragment(const uint8_t *dir, uint32_t k) {
  assert(k < kFragments);
  const uint8_t *p = dir + kFragmentArray + kFragmentSize * k;
  return fragment{static_cast<int32_t>(load_le32(p)),
                  static_cast<int32_t>(load_le32(p + 4))};
}

inline void store_fragment(uint8_t *dir, uint32_t k, const fragment &f) {
  assert(k < kFragments);
  uint8_t *p = dir + kFragmentArray + kFragmentSize * k;
  store_le32(p, static_cast<uint32_t>(f.first_section));
  store_le32(p + 4, static_cast<uint32_t>(f.section_count));
}

// Whether the entry's fragments lie inside the fragment array.  An empty
// entry always does, whatever its first_fragment says.
inline bool entry_in_bounds(const partition_entry &e) {
  return e.fragment_count == 0 ||
         uint32_t{e.first_fragment} + e.fragment_count <= kFragments;
}

// The number of fragments a read-only walk visits for the entry: its
// fragment_count, or 0 when it points outside the fragment array.
inline uint32_t walkable_count(const partition_entry &e) {
  return entry_in_bounds(e) ? e.fragment_count : 0;
}

// Decodes the walkable fragments of entry e into out.
inline std::span<const fragment> entry_fragments(const uint8_t *dir,
                                                 const partition_entry &e,
                                                 FragmentBuffer &out) {
  uint32_t n = walkable_count(e);
  for (uint32_t k = 0; k < n; k++) {
    out[k] = load_fragment(dir, e.first_fragment + k);
  }
  return std::span<const fragment>(out.data(), n);
}

// The end of a run, one past its last section, without overflow.
inline int64_t run_end(const fragment &f) {
  return int64_t{f.first_section} + f.section_count;
}

inline int32_t saturate_i32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v < std::numeric_limits<int32_t>::min()) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

// A list written into a bounded output: when more fragments than out holds
// would be written, the first out.size() stay and overflow is set.
struct ListResult {
  size_t count = 0;
  bool overflow = false;
};

// merge_runs is the union of merge_fragments for two lists that are both
// taken as they are (no negative counts here).
ListResult merge_runs(std::span<const fragment> a, std::span<const fragment> b,
                      std::span<fragment> out);

// subtract_runs is the difference of subtract_fragments.
ListResult subtract_runs(std::span<const fragment> free_list,
                         std::span<const fragment> used,
                         std::span<fragment> out);

}  // namespace partkit::directory

#endif  // PARTKIT_DIRECTORY_INTERNAL_H_
