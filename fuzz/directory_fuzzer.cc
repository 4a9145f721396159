// Fuzz target: the partition directory.  Input layout:
//   bytes 0..16383   the record (zero-filled when the input is shorter)
//   bytes 16384..    parameters, zero when absent: partition number (u16),
//                    device section (u32), relative section (u32), wanted
//                    sections (i32), capacity (u16), lower bound (u32),
//                    section count for init_directory (i32), fragment count
//                    (u8), then that many fragments (i32 first_section, i32
//                    section_count) for set_partition
// Every read-only operation runs on the record, then the edits, each on a
// fresh copy; results are checked against the properties directory.h
// promises.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "partkit/common/endian.h"
#include "partkit/directory/directory.h"

using partkit::load_le16;
using partkit::load_le32;
using partkit::load_le64;

namespace {

struct Params {
  int number;
  uint32_t section;
  uint32_t relative;
  int32_t wanted;
  int capacity;
  uint32_t lower;
  int32_t init_sections;
  std::vector<fragment> fragments;
};

Params read_params(const uint8_t *p, size_t n) {
  uint8_t fixed[27] = {0};
  memcpy(fixed, p, std::min(n, sizeof fixed));
  Params r;
  r.number = load_le16(fixed);
  r.section = load_le32(fixed + 2);
  r.relative = load_le32(fixed + 6);
  r.wanted = static_cast<int32_t>(load_le32(fixed + 10));
  r.capacity = static_cast<int>(load_le16(fixed + 14) % (PDIR_MAX_FRAGMENTS + 2));
  r.lower = load_le32(fixed + 16);
  r.init_sections = static_cast<int32_t>(load_le32(fixed + 20));
  size_t count = fixed[24];
  size_t at = sizeof fixed;
  for (size_t i = 0; i < count && at + 8 <= n; i++, at += 8) {
    r.fragments.push_back(
        fragment{static_cast<int32_t>(load_le32(p + at)),
                 static_cast<int32_t>(load_le32(p + at + 4))});
  }
  return r;
}

// Output lists of capacity |n| live in heap blocks of exactly that size.
std::vector<fragment> fragments_of(size_t n) {
  return std::vector<fragment>(n, fragment{0x5A5A5A5A, 0x5A5A5A5A});
}

// partitions_well_formed: every partition entry 1..511 lists its fragments
// sorted by first_section, with no negative count.  Entries that point
// outside the fragment array count as empty, as they do for the library.
bool partitions_well_formed(const partition_directory &dir) {
  for (uint32_t j = 1; j < PDIR_MAX_PARTITIONS; j++) {
    partition_entry e;
    pdir_get_entry(&dir, j, &e);
    if (uint32_t{e.first_fragment} + e.fragment_count > PDIR_MAX_FRAGMENTS) {
      continue;
    }
    fragment prev{INT32_MIN, 0};
    for (uint32_t k = 0; k < e.fragment_count; k++) {
      fragment f;
      pdir_get_fragment(&dir, uint32_t{e.first_fragment} + k, &f);
      if (f.section_count < 0 || f.first_section < prev.first_section) {
        return false;
      }
      prev = f;
    }
  }
  return true;
}

void read_only_operations(const partition_directory &dir, const Params &p) {
  pdir_header header;
  pdir_get_header(&dir, &header);
  for (uint32_t j = 0; j <= PDIR_MAX_PARTITIONS; j++) {
    partition_entry entry;
    int r = pdir_get_entry(&dir, j, &entry);
    FUZZ_CHECK(r == (j < PDIR_MAX_PARTITIONS ? 0 : -1));
    uint32_t first;
    r = pdir_first_section(&dir, j, &first);
    FUZZ_CHECK(r == 0 || r == -1);
  }
  fragment f;
  FUZZ_CHECK(pdir_get_fragment(&dir, PDIR_MAX_FRAGMENTS, &f) == -1);
  pdir_crc32(nullptr, 0);
  pdir_crc32(dir.bytes + 8, PDIR_SIZE - 8);

  print_directory("fuzz", &dir);

  std::vector<fragment> used = fragments_of(PDIR_MAX_FRAGMENTS);
  int n = used_fragments(&dir, used.data());
  FUZZ_CHECK(n >= 0 && n <= static_cast<int>(PDIR_MAX_FRAGMENTS));
  if (partitions_well_formed(dir)) {
    // Then the union is sorted, and its runs neither overlap nor touch.
    for (size_t i = 1; i < static_cast<size_t>(n); i++) {
      FUZZ_CHECK(int64_t{used[i - 1].first_section} + used[i - 1].section_count <
                 used[i].first_section);
    }
  }

  std::vector<fragment> out = fragments_of(static_cast<size_t>(p.capacity));
  n = allocate_sections_from(&dir, out.data(), p.capacity, p.wanted, p.lower);
  FUZZ_CHECK(n >= 0 && n <= p.capacity);
  n = allocate_sections(&dir, out.data(), p.capacity, p.wanted);
  FUZZ_CHECK(n >= 0 && n <= p.capacity);

  uint32_t phys = physical_section(&dir, static_cast<uint32_t>(p.number),
                                   p.relative);
  if (p.number > static_cast<int>(PDIR_MAX_EDIT_NUMBER)) {
    FUZZ_CHECK(phys == 0xFFFFFFFFu);
  }
  int owner = section_owner(&dir, p.section);
  FUZZ_CHECK(owner >= -1 && owner < static_cast<int>(PDIR_MAX_PARTITIONS));
}

void edits(const partition_directory &dir, const Params &p) {
  auto src = std::make_unique<partition_directory>(dir);
  auto dst = std::make_unique<partition_directory>();
  memset(dst.get(), 0xEE, sizeof *dst);
  int r = delete_partition(src.get(), dst.get(), p.number);
  FUZZ_CHECK(memcmp(src.get(), &dir, sizeof dir) == 0);
  if (r != 0) {
    FUZZ_CHECK(r == -1);
    FUZZ_CHECK(memcmp(dst.get(), &dir, sizeof dir) == 0);
  } else {
    // Deleting again finds the entry empty and copies the record.
    auto again = std::make_unique<partition_directory>();
    FUZZ_CHECK(delete_partition(dst.get(), again.get(), p.number) == 0);
    FUZZ_CHECK(memcmp(again.get(), dst.get(), sizeof dir) == 0);
  }
  // In place.
  r = delete_partition(src.get(), src.get(), p.number);
  FUZZ_CHECK(r == 0 || r == -1);

  // set_partition with the input's fragments and with a proposal.
  const int number = p.number;
  for (int round = 0; round < 2; round++) {
    std::vector<fragment> frags = p.fragments;
    if (round == 1) {
      frags = fragments_of(16);
      int n = allocate_sections(&dir, frags.data(), 16,
                                p.wanted > 0 ? p.wanted % 4096 : 1);
      frags.resize(static_cast<size_t>(n));
    }
    memcpy(src.get(), &dir, sizeof dir);
    memset(dst.get(), 0xEE, sizeof *dst);
    r = set_partition(src.get(), dst.get(), number,
                      frags.empty() ? nullptr : frags.data(),
                      static_cast<int>(frags.size()));
    FUZZ_CHECK(r == 0 || r == -1);
    if (r == -1 && number >= 1 && number <= static_cast<int>(PDIR_MAX_EDIT_NUMBER)) {
      FUZZ_CHECK(memcmp(dst.get(), src.get(), sizeof dir) == 0);
    }
    if (r == 0 && !frags.empty() && frags[0].section_count > 0 &&
        frags[0].first_section != -1) {
      // The new partition's first section is where its first run begins.
      FUZZ_CHECK(physical_section(dst.get(), static_cast<uint32_t>(number),
                                  0) ==
                 static_cast<uint32_t>(frags[0].first_section));
    }
    memcpy(src.get(), &dir, sizeof dir);
    r = set_partition(src.get(), src.get(), number,
                      frags.empty() ? nullptr : frags.data(),
                      static_cast<int>(frags.size()));
    FUZZ_CHECK(r == 0 || r == -1);
  }

  init_directory(dst.get(), p.init_sections);
  read_only_operations(*dst, p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto dir = std::make_unique<partition_directory>();
  memset(dir.get(), 0, sizeof *dir);
  memcpy(dir->bytes, data, std::min<size_t>(size, PDIR_SIZE));
  Params p = size > PDIR_SIZE ? read_params(data + PDIR_SIZE, size - PDIR_SIZE)
                              : read_params(data, 0);
  read_only_operations(*dir, p);
  edits(*dir, p);
  return 0;
}
