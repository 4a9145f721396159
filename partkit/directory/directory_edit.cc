// Making and editing directories, proposing free sections, and mapping
// sections between partitions and the device.
#include <string.h>

#include <algorithm>
#include <cassert>
#include <span>

#include "partkit/common/endian.h"
#include "partkit/directory/directory.h"
#include "partkit/directory/internal.h"

namespace partkit::directory {
namespace {

// Fills in the fixed header fields of a record being built. The crc is left as the unwritten
// marker, so write_directory computes the real one. init_directory passes 1 fragment; rebuild
// passes 0 and patches n_fragments once the array is laid out.
void write_new_header(uint8_t *d, uint16_t version, uint32_t n_fragments) {
  memcpy(d + kMagicOffset, "PDIR", 4);
  store_le32(d + kCrcOffset, PDIR_UNWRITTEN_CRC);
  store_le16(d + kMaxPartitionsOffset, PDIR_MAX_PARTITIONS);
  store_le16(d + kVersionOffset, version);
  store_le32(d + kNFragmentsOffset, n_fragments);
  store_le32(d + kMaxFragmentsOffset, PDIR_MAX_FRAGMENTS);
}

// Accepts 1..255 only, because entry 0 is the free list, which the edits maintain themselves; a
// negative number fails the first test before the unsigned cast.
bool is_edit_number(int number) {
  return number >= 1 && static_cast<unsigned>(number) <= PDIR_MAX_EDIT_NUMBER;
}

// An edit copies every entry's fragments, so each one must lie in the
// fragment array.
bool entries_in_bounds(const uint8_t *d) {
  // The free list (entry 0) is checked too; a single entry reaching past the array refuses the
  // whole edit.
  for (uint32_t j = 0; j < kEntries; j++) {
    if (!entry_in_bounds(load_entry(d, j))) {
      return false;
    }
  }
  return true;
}

// Rebuilds src into out with a new free list and entry p treated apart:
// with define, p becomes partition p with the fragments p_frags; without,
// its entry is cleared.  Every other entry keeps its fields and fragments,
// and the fragment array is laid out compact.  Returns false, out
// unspecified, when the result would not fit the fragment array.
bool rebuild(const uint8_t *src, std::span<const fragment> free_list,
             uint32_t p, bool define, std::span<const fragment> p_frags,
             uint8_t *out) {
  // Counts every slot before anything is written: the free list, the new fragments, and each other
  // entry's count, with entry p's old runs left out because they are dropped or replaced. Example:
  // free list 3, p_frags 2, two other partitions with 4 and 1 give 10.
  size_t total = free_list.size() + p_frags.size();
  for (uint32_t j = 1; j < kEntries; j++) {
    if (j != p) {
      total += load_entry(src, j).fragment_count;
    }
  }
  if (total > kFragments) {
    return false;
  }

  // Zeroing first leaves unused fragment slots and the reserved header bytes zero; the version
  // comes from src, and n_fragments is set at the end.
  memset(out, 0, PDIR_SIZE);
  write_new_header(out, load_le16(src + kVersionOffset), 0);
  // Copying the whole table keeps each entry's partition_number and entry_type; only
  // first_fragment and fragment_count are rewritten below.
  memcpy(out + kEntryTable, src + kEntryTable, kEntries * kEntrySize);

  // r is the next free slot of the compact array; the free list always takes slots 0..r-1.
  uint32_t r = 0;
  for (const fragment &f : free_list) {
    store_fragment(out, r++, f);
  }
  partition_entry head = load_entry(src, 0);
  head.first_fragment = 0;
  head.fragment_count = static_cast<uint16_t>(r);
  store_entry(out, 0, head);

  for (uint32_t j = 1; j < kEntries; j++) {
    partition_entry e = load_entry(src, j);
    if (j == p) {
      // Clearing zeroes partition_number as well, so physical_section no longer recognizes the
      // number.
      if (!define) {
        store_entry(out, j, partition_entry{0, 0, 0, 0});
        continue;
      }
      // The new runs are stored verbatim, directly after those of lower-numbered entries.
      e = partition_entry{p, PDIR_ENTRY_PARTITION, static_cast<uint16_t>(r),
                          static_cast<uint16_t>(p_frags.size())};
      for (const fragment &f : p_frags) {
        store_fragment(out, r++, f);
      }
    } else {
      // Holds because every source reaching rebuild passed entries_in_bounds or was itself written
      // by rebuild within 1404 slots.
      assert(entry_in_bounds(e));
      uint32_t first = e.first_fragment;
      // Empty entries are rewritten as well, so an empty entry's first_fragment records the slot
      // the rebuild had reached.
      e.first_fragment = static_cast<uint16_t>(r);
      for (uint32_t k = 0; k < e.fragment_count; k++) {
        store_fragment(out, r++, load_fragment(src, first + k));
      }
    }
    store_entry(out, j, e);
  }
  store_le32(out + kNFragmentsOffset, r);
  return true;
}

// The delete of delete_partition into out, for a valid number and a source
// whose entries all lie in bounds.  Entry p must not be empty.
bool delete_into(const uint8_t *src, uint32_t p, uint8_t *out) {
  // Returning the partition's runs through merge_runs lets them coalesce with free neighbours; a
  // union too large for merged refuses the delete.
  FragmentBuffer free_buf, part_buf, merged;
  std::span<const fragment> free_list =
      entry_fragments(src, load_entry(src, 0), free_buf);
  std::span<const fragment> part =
      entry_fragments(src, load_entry(src, p), part_buf);
  ListResult r = merge_runs(free_list, part, merged);
  if (r.overflow) {
    return false;
  }
  return rebuild(src, std::span<const fragment>(merged.data(), r.count), p,
                 false, {}, out);
}

}  // namespace
}  // namespace partkit::directory

using namespace partkit;
using namespace partkit::directory;

extern "C" partition_directory *init_directory(partition_directory *dir,
                                               int n) {
  uint8_t *d = dir->bytes;
  memset(d, 0, PDIR_SIZE);
  write_new_header(d, PDIR_VERSION, 1);
  store_entry(d, 0, partition_entry{0, PDIR_ENTRY_FREE_LIST, 0, 1});
  store_fragment(d, 0, fragment{1, saturate_i32(int64_t{n} - 1)});
  return dir;
}

extern "C" int delete_partition(const partition_directory *src,
                                partition_directory *dst, int number) {
  // Built aside so that dst may be src and a refusal leaves a plain copy.
  partition_directory result;
  bool ok = false;
  bool empty = false;
  if (is_edit_number(number) && entries_in_bounds(src->bytes)) {
    uint32_t p = static_cast<uint32_t>(number);
    // An already empty entry needs no rebuild: dst gets a byte copy, with that entry's other
    // fields untouched, and the call still returns 0.
    empty = load_entry(src->bytes, p).fragment_count == 0;
    ok = empty || delete_into(src->bytes, p, result.bytes);
  }
  if (!ok || empty) {
    memmove(dst->bytes, src->bytes, PDIR_SIZE);
    return ok ? 0 : -1;
  }
  memcpy(dst->bytes, result.bytes, PDIR_SIZE);
  return 0;
}

extern "C" int set_partition(partition_directory *src, partition_directory *dst,
                             int number, const fragment *fragments, int count) {
  // This refusal comes before refuse is defined, so neither buffer is touched.
  if (!is_edit_number(number)) {
    return -1;
  }
  uint32_t p = static_cast<uint32_t>(number);
  // refuse copies src to dst with memmove, since the two may be one buffer; src itself is only
  // rewritten on success.
  auto refuse = [&]() {
    memmove(dst->bytes, src->bytes, PDIR_SIZE);
    return -1;
  };
  // More than 1404 given fragments could never fit, so such a count is refused early; the cast is
  // reached only with count >= 0.
  if (count < 0 || (count > 0 && fragments == nullptr) ||
      static_cast<uint32_t>(count) > kFragments ||
      !entries_in_bounds(src->bytes)) {
    return refuse();
  }
  std::span<const fragment> given(fragments, static_cast<size_t>(count));

  // An existing partition p is deleted first; base is then that
  // intermediate record, which goes back to src only if the whole edit fits.
  partition_directory deleted;
  const uint8_t *base = src->bytes;
  // Redefining returns the old runs to the free list first, so the new fragments may reuse them.
  // Example: partition 5 owns {10,4}, free list {20,8}; after the delete the free list is
  // {10,4},{20,8}, and defining {10,2} leaves {12,2},{20,8}.
  bool redefine = load_entry(base, p).fragment_count != 0;
  if (redefine) {
    if (!delete_into(base, p, deleted.bytes)) {
      return refuse();
    }
    base = deleted.bytes;
  }

  FragmentBuffer free_buf, remaining;
  std::span<const fragment> free_list =
      entry_fragments(base, load_entry(base, 0), free_buf);
  // The given runs are cut out of the free list; the header requires them to be sorted and free.
  ListResult r = subtract_runs(free_list, given, remaining);
  partition_directory result;
  if (r.overflow ||
      !rebuild(base, std::span<const fragment>(remaining.data(), r.count), p,
               true, given, result.bytes)) {
    return refuse();
  }
  // src receives the intermediate record only once the whole edit fits, so a refusal leaves src
  // unchanged.
  if (redefine) {
    memcpy(src->bytes, deleted.bytes, PDIR_SIZE);
  }
  // Written after src, so when dst is src it ends up holding the final result.
  memcpy(dst->bytes, result.bytes, PDIR_SIZE);
  return 0;
}

extern "C" int allocate_sections_from(const partition_directory *dir,
                                      fragment *out, int capacity, int wanted,
                                      uint32_t lower) {
  FragmentBuffer free_buf;
  std::span<const fragment> free_list =
      entry_fragments(dir->bytes, load_entry(dir->bytes, 0), free_buf);
  // Returns 0 when there is no free run to offer or no room in out.
  if (free_list.empty() || capacity <= 0) {
    return 0;
  }
  // capacity also limits the first-fit search to the first m free runs.
  size_t m = std::min(free_list.size(), static_cast<size_t>(capacity));
  auto below_lower = [lower](const fragment &f) {
    // The unsigned comparison makes a negative first_section compare large, so it never counts as
    // below lower.
    return static_cast<uint32_t>(f.first_section) < lower;
  };
  // First fit. Example: free {1,3},{10,8} with wanted 5 gives out[0] = {10,5} and the result 1.
  for (size_t j = 0; j < m; j++) {
    const fragment &f = free_list[j];
    if (f.section_count >= wanted && !below_lower(f)) {
      out[0] = fragment{f.first_section, wanted};
      return 1;
    }
  }
  // Gathering in 64 bits. Example: free {1,3},{10,2},{20,4}, wanted 7, capacity 3: {1,3} leaves 4,
  // {10,2} leaves 2, and the last run is trimmed to {20,2}; the result is 3.
  int64_t still = wanted;
  int n = 0;
  for (size_t j = 0; j < m; j++) {
    const fragment &f = free_list[j];
    if (below_lower(f)) {
      continue;
    }
    if (f.section_count >= still) {
      out[n++] = fragment{f.first_section, saturate_i32(still)};
      return n;
    }
    out[n++] = f;
    still -= f.section_count;
  }
  // The runs looked at ran out first; the partial gather stays in out, but the result is 0.
  return 0;
}

extern "C" int allocate_sections(const partition_directory *dir, fragment *out,
                                 int capacity, int wanted) {
  return allocate_sections_from(dir, out, capacity, wanted, 0);
}

extern "C" uint32_t physical_section(const partition_directory *dir,
                                     uint32_t number, uint32_t relative) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  // Only 0..255 map, even though the table holds 512 entries.
  if (number > PDIR_MAX_EDIT_NUMBER) {
    return kNone;
  }
  partition_entry e = load_entry(dir->bytes, number);
  uint32_t n = walkable_count(e);
  // The stored number must match, so an entry cleared by delete_partition (number 0) gives none
  // for its old number.
  if (e.partition_number != number || n == 0) {
    return kNone;
  }
  // before counts the partition's sections in earlier fragments. Example: runs {10,4},{30,6} and
  // relative 5: the first run holds 0..3, so before becomes 4, and the result is 30 + 1 = 31.
  int64_t before = 0;
  for (uint32_t k = 0; k < n; k++) {
    fragment f = load_fragment(dir->bytes, e.first_fragment + k);
    if (int64_t{relative} < before + f.section_count) {
      return static_cast<uint32_t>(int64_t{f.first_section} +
                                   (int64_t{relative} - before));
    }
    before += f.section_count;
  }
  return kNone;
}

extern "C" int section_owner(const partition_directory *dir, uint32_t s) {
  // Entries are scanned in index order, so where runs overlap the lowest index wins, the free list
  // first.
  for (uint32_t i = 0; i < kEntries; i++) {
    partition_entry e = load_entry(dir->bytes, i);
    uint32_t n = walkable_count(e);
    for (uint32_t k = 0; k < n; k++) {
      fragment f = load_fragment(dir->bytes, e.first_fragment + k);
      // The unsigned cast makes a negative first_section compare large, which ends that entry's
      // walk.
      uint64_t first = static_cast<uint32_t>(f.first_section);
      // Runs are taken to ascend. Example: runs {10,4},{5,2} with s = 6: the walk stops at the
      // first run, so section 6 is not found in this entry.
      if (s < first) {
        break;
      }
      if (int64_t{s} < static_cast<int64_t>(first) + f.section_count) {
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}
