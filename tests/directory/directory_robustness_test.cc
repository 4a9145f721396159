// Crafted directories: random and extreme partition entries and fragments
// run through every read-only operation and through the edits.  Run under
// ASan/UBSan, any access outside the record or an output, and any signed
// overflow, ends the test.
#include <stdio.h>
#include <string.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/directory/directory.h"
#include "tests/support/directory_fixtures.h"

namespace partkit_test {
namespace {

// Feeds crafted partition directories through the directory API and checks only what must hold for
// any input. The inputs are random entries and fragments in four styles, random bytes behind a
// valid header, and fixed extreme records. Read-only calls must return in-range results and leave
// the record byte-identical, as judged by same over all PDIR_SIZE bytes. Edits must either fail
// with source and output equal to the input, or produce a directory that expect_rebuilt_directory
// accepts. crafted and exercise draw from one seeded Generator, so the draw order fixes every
// record and a failure reproduces.
bool same(const partition_directory &a, const partition_directory &b) {
  return memcmp(a.bytes, b.bytes, PDIR_SIZE) == 0;
}

// clang-format off
const int32_t kExtremes[] = {
    0, 1, -1, 2, 99, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1,
    0x40000000, -0x40000000};
// clang-format on

class Generator {
 public:
  // A fixed seed gives the same sequence on every run, so a failing record can be regenerated.
  explicit Generator(uint32_t seed) : rng_(seed) {}
  // n must be at least 1: for n = 0, n - 1 wraps to UINT32_MAX and the range becomes the whole
  // type; every caller here passes a nonzero constant.
  uint32_t below(uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_);
  }
  // Roughly a third of draws come from kExtremes, a third are small values 0..199, and a third are
  // a raw 32-bit word taken as signed, so negative values appear too.
  int32_t value() {
    if (below(3) == 0) {
      return kExtremes[below(sizeof kExtremes / sizeof kExtremes[0])];
    }
    if (below(2) == 0) {
      return static_cast<int32_t>(below(200));
    }
    return static_cast<int32_t>(rng_());
  }
  fragment frag() { return fragment{value(), value()}; }
  // Straddles the end of the fragment array: with 1404 fragments it yields 1400..1407, so about
  // half the starts are at or past the end.
  uint16_t near_end() {
    return static_cast<uint16_t>(PDIR_MAX_FRAGMENTS - 4 + below(8));
  }
  // Exposes the engine for raw full-width draws that skip value()'s weighting.
  std::mt19937 &rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

// A valid header over crafted entries and fragments.
partition_directory crafted(Generator &g, int style) {
  partition_directory dir;
  // Only the header from init_directory is kept; every fragment and entry slot is then
  // overwritten.
  init_directory(&dir, 100);
  for (uint32_t k = 0; k < PDIR_MAX_FRAGMENTS; k++) {
    fragment f = g.frag();
    pdir_set_fragment(&dir, k, &f);
  }
  for (uint32_t j = 0; j < PDIR_MAX_PARTITIONS; j++) {
    partition_entry e{};
    // One entry in four gets a random number, so numbers may repeat, be huge or be negative once
    // cast.
    e.partition_number = g.below(4) == 0 ? static_cast<uint32_t>(g.value()) : j;
    e.entry_type = static_cast<uint16_t>(g.below(4));
    switch (style) {
      case 0:  // anything at all
        e.first_fragment = static_cast<uint16_t>(g.rng()());
        e.fragment_count = static_cast<uint16_t>(g.rng()());
        break;
      case 1:  // around the end of the array
        // A count of 0..5 from a start near the end gives entries that end inside, exactly at, or
        // past the array.
        e.first_fragment = g.near_end();
        e.fragment_count = static_cast<uint16_t>(g.below(6));
        break;
      case 2:  // sparse, small and inside: the edits may succeed
        // Only one entry in eight is filled; the rest keep the zeroes of e{}. The start is capped
        // so first + count never exceeds the array: count 3 with 1404 fragments gives starts
        // 0..1401.
        if (g.below(8) == 0) {
          e.fragment_count = static_cast<uint16_t>(1 + g.below(3));
          e.first_fragment = static_cast<uint16_t>(
              g.below(PDIR_MAX_FRAGMENTS - e.fragment_count + 1));
        }
        break;
      default:  // counts that overflow the array
        e.first_fragment = static_cast<uint16_t>(g.below(PDIR_MAX_FRAGMENTS));
        // Counts of 0xFFFC..0xFFFF push first + count past the array and past the 16-bit range.
        e.fragment_count = static_cast<uint16_t>(0xFFFF - g.below(4));
        break;
    }
    pdir_set_entry(&dir, j, &e);
  }
  return dir;
}

// Every operation on dir, checking the bounds of each result.  Outputs are
// exactly as large as the caller must provide, so ASan sees any overrun.
void exercise(const partition_directory &dir, Generator &g) {
  // Baseline for the read-only check and source for the deletes; the original dir is never passed
  // to an edit.
  partition_directory copy = dir;

  testing::internal::CaptureStdout();
  print_directory("crafted", &dir);
  fflush(stdout);
  std::string text = testing::internal::GetCapturedStdout();
  // rfind at position 0 is a prefix test: the dump must begin with the label and the header's
  // magic line.
  EXPECT_EQ(text.rfind("\ncrafted\nmagic: 52494450", 0), 0u);

  std::vector<fragment> used(PDIR_MAX_FRAGMENTS);
  // Requests that capacity equal size, so the allocation ends at the last permitted slot.
  used.shrink_to_fit();
  int n = used_fragments(&dir, used.data());
  EXPECT_GE(n, 0);
  EXPECT_LE(n, static_cast<int>(PDIR_MAX_FRAGMENTS));

  for (uint32_t s : {0u, 1u, 99u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu,
                     static_cast<uint32_t>(g.value())}) {
    // -1 means no owner; any other result must index an entry.
    int owner = section_owner(&dir, s);
    EXPECT_GE(owner, -1);
    EXPECT_LT(owner, static_cast<int>(PDIR_MAX_PARTITIONS));
  }
  // Results are ignored; these calls are here only to run every number up to one past
  // PDIR_MAX_EDIT_NUMBER under the sanitizers.
  for (uint32_t p = 0; p <= PDIR_MAX_EDIT_NUMBER + 1; p++) {
    for (uint32_t rel : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
      physical_section(&dir, p, rel);
    }
  }
  for (int capacity : {1, 3, static_cast<int>(PDIR_MAX_FRAGMENTS)}) {
    // Wanted counts include zero, negative and INT32_MAX; lower bounds include 0xFFFFFFFF, above
    // which no section exists.
    for (int wanted : {0, 1, 100, INT32_MAX, -1, INT32_MIN}) {
      for (uint32_t lower : {0u, 50u, 0xFFFFFFFFu}) {
        std::vector<fragment> out(static_cast<size_t>(capacity));
        out.shrink_to_fit();
        int got =
            allocate_sections_from(&dir, out.data(), capacity, wanted, lower);
        EXPECT_GE(got, 0);
        EXPECT_LE(got, capacity);
      }
    }
  }
  // ASSERT, not EXPECT, so the edit checks below never compare against a record that has already
  // been changed.
  ASSERT_TRUE(same(dir, copy)) << "a read-only operation changed the record";

  // 0 and 256 lie outside the edit range, and one random number in 1..255 is added.
  for (int p : {0, 1, 2, 17, 255, 256, static_cast<int>(1 + g.below(255))}) {
    partition_directory dst;
    int r = delete_partition(&copy, &dst, p);
    EXPECT_TRUE(same(copy, dir));
    // On failure the output must be a plain copy of the source; only a real change has to pass the
    // rebuild check.
    if (r != 0 || same(dst, copy)) {
      EXPECT_TRUE(same(dst, copy));
    } else {
      expect_rebuilt_directory(dst);
    }
  }
  // One to eight arbitrary fragments, possibly negative or overlapping, to use as a new
  // definition.
  std::vector<fragment> given(1 + g.below(8));
  for (fragment &f : given) {
    f = g.frag();
  }
  for (int p : {1, 3, 255, static_cast<int>(1 + g.below(255))}) {
    for (int count : {0, 1, static_cast<int>(given.size())}) {
      // A fresh src for each call, since set_partition may rewrite its source.
      partition_directory src = dir, dst;
      int r = set_partition(&src, &dst, p, given.data(), count);
      if (r != 0) {
        EXPECT_TRUE(same(src, dir));
        EXPECT_TRUE(same(dst, dir));
      } else {
        expect_rebuilt_directory(dst);
        // On success the source may also have changed, and then it has to be a valid rebuilt
        // directory.
        if (!same(src, dir)) {  // the delete of a redefinition
          expect_rebuilt_directory(src);
        }
      }
    }
  }
}

TEST(DirectoryRobustness, RandomRecords) {
  for (int style = 0; style < 4; style++) {
    // One seed per style keeps each style's records independent of how many draws the other styles
    // used.
    Generator g(0x5EED0000u + static_cast<uint32_t>(style));
    for (int i = 0; i < 30; i++) {
      SCOPED_TRACE(testing::Message() << "style " << style << " record " << i);
      partition_directory dir = crafted(g, style);
      exercise(dir, g);
      // Stops at the first failing record so that one fault does not flood the log.
      if (HasFatalFailure() || HasNonfatalFailure()) {
        return;
      }
    }
  }
}

TEST(DirectoryRobustness, RandomBytesBehindAValidHeader) {
  Generator g(0xB17E5u);
  for (int i = 0; i < 30; i++) {
    SCOPED_TRACE(i);
    partition_directory dir;
    init_directory(&dir, 100);
    // Bytes 0..31 keep init_directory's header, so the magic prefix check in exercise still holds
    // while every entry and fragment is random.
    for (size_t b = 32; b < PDIR_SIZE; b++) {
      dir.bytes[b] = static_cast<uint8_t>(g.rng()());
    }
    exercise(dir, g);
    if (HasFatalFailure() || HasNonfatalFailure()) {
      return;
    }
  }
}

// Each extreme record, with the results that are fixed for it.
TEST(DirectoryRobustness, ExtremeRecords) {
  // Each entry gets the same first and count, and every fragment is the same value.
  static const struct {
    const char *name;
    uint16_t first, count;  // every entry 0..511
    fragment value;         // every fragment
    // For example, "last fragment only" gives 0 because entry 0 is the first to own fragment 1403.
    // Cases whose entries reach past the array give -1, since those entries read as empty.
    int owner_of_value;     // section_owner of value.first_section
    // True only where every entry fits inside the array, so an edit can rebuild the other 511
    // entries.
    bool edits_fit;
  } kCases[] = {
      // All 512 entries own the whole array: reads see every entry, edits
      // would need 512 * 1404 fragments.
      {"all own all", 0, 1404, {5, 1}, 0, false},
      {"all own all, max values", 0, 1404, {INT32_MAX, INT32_MAX}, 0, false},
      {"all own all, min values", 0, 1404, {INT32_MIN, INT32_MIN}, -1, false},
      {"last fragment only", 1403, 1, {7, 3}, 0, true},
      {"one past the array", 1403, 2, {7, 3}, -1, false},
      {"first at the end", 1404, 1, {7, 3}, -1, false},
      {"largest fields", 0xFFFF, 0xFFFF, {7, 3}, -1, false},
      {"count overflows", 1, 0xFFFF, {7, 3}, -1, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    partition_directory dir;
    init_directory(&dir, 100);
    for (uint32_t k = 0; k < PDIR_MAX_FRAGMENTS; k++) {
      pdir_set_fragment(&dir, k, &c.value);
    }
    for (uint32_t j = 0; j < PDIR_MAX_PARTITIONS; j++) {
      // Partition number j with entry type 2 and the case's first fragment and count.
      const partition_entry e = {j, 2, c.first, c.count};
      pdir_set_entry(&dir, j, &e);
    }
    // The section is passed as unsigned, so INT32_MIN becomes 0x80000000.
    EXPECT_EQ(section_owner(&dir, static_cast<uint32_t>(c.value.first_section)),
              c.owner_of_value);
    // Every entry is non-empty; an edit copies 511 of them.
    partition_directory src = dir, dst;
    const fragment given[] = {{1, 1}};
    // A failed delete must leave dst equal to the input record.
    EXPECT_EQ(delete_partition(&src, &dst, 1), c.edits_fit ? 0 : -1);
    if (c.edits_fit) {
      expect_rebuilt_directory(dst);
    } else {
      EXPECT_TRUE(same(dst, dir));
    }
    EXPECT_EQ(set_partition(&src, &dst, 1, given, 1), c.edits_fit ? 0 : -1);
    if (c.edits_fit) {
      expect_rebuilt_directory(dst);
      // Partition 1 must map exactly the single given fragment after the rebuild.
      EXPECT_EQ(entry_fragments(dst, 1), Fragments{given[0]});
    } else {
      EXPECT_TRUE(same(src, dir));
      EXPECT_TRUE(same(dst, dir));
    }
    // Seed 1 for every case, so exercise's random choices repeat per case.
    Generator g(1);
    exercise(dir, g);
  }
}

// Entries that point outside the array read as empty: the free list
// proposes nothing and a partition maps nothing.
TEST(DirectoryRobustness, OutsideEntriesReadAsEmpty) {
  // Starts from the fixture directory and makes two of its entries point past the array.
  partition_directory dir = example_directory();
  // The free entry ends at 1402 + 3 = 1405 and partition 3 at 5 + 1400 = 1405, both past the 1404
  // fragments, so both read as empty.
  const partition_entry free_outside = {0, 3, 1402, 3},
                        p3_outside = {3, 2, 5, 1400};
  ASSERT_EQ(pdir_set_entry(&dir, 0, &free_outside), 0);
  ASSERT_EQ(pdir_set_entry(&dir, 3, &p3_outside), 0);
  fragment out[4];
  // With the free list read as empty, no sections can be proposed.
  EXPECT_EQ(allocate_sections(&dir, out, 4, 1), 0);
  // 0xFFFFFFFF means unmapped; partition 1 still maps its first relative section to section 1.
  EXPECT_EQ(physical_section(&dir, 3, 0), 0xFFFFFFFFu);
  EXPECT_EQ(physical_section(&dir, 1, 0), 1u);
  // Sections 20 and 14 now have no owner, while section 12 stays with entry 2.
  EXPECT_EQ(section_owner(&dir, 20), -1);
  EXPECT_EQ(section_owner(&dir, 14), -1);
  EXPECT_EQ(section_owner(&dir, 12), 2);
  std::vector<fragment> used(PDIR_MAX_FRAGMENTS);
  int n = used_fragments(&dir, used.data());
  // Only the run 1..13 remains in use once the two outside entries stop counting.
  EXPECT_EQ(Fragments(used.begin(), used.begin() + n), (Fragments{{1, 13}}));
}

}  // namespace
}  // namespace partkit_test
