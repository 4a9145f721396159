// Making and editing directories, proposing free sections, and mapping
// sections between partitions and the device.
#include <string.h>

#include <climits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/directory/directory.h"
#include "tests/support/directory_fixtures.h"

namespace partkit_test {
namespace {

// Compares all PDIR_SIZE bytes, so header, entries, fragments and any bytes past the last used
// fragment must all match.
bool same(const partition_directory &a, const partition_directory &b) {
  return memcmp(a.bytes, b.bytes, PDIR_SIZE) == 0;
}

// Starts from a zeroed entry and records a non-fatal failure if pdir_get_entry refuses j, so a
// refused index comes back as all zeros.
partition_entry entry(const partition_directory &dir, uint32_t j) {
  partition_entry e{};
  EXPECT_EQ(pdir_get_entry(&dir, j, &e), 0);
  return e;
}

uint32_t n_fragments(const partition_directory &dir) {
  pdir_header h;
  pdir_get_header(&dir, &h);
  return h.n_fragments;
}

// count single sections from first, step apart.
Fragments single_sections(int32_t first, int count, int32_t step) {
  // For example, first 2, count 701, step 2 gives {2,1}, {4,1}, ..., {1402,1}, because 2 + 700 * 2
  // = 1402.
  Fragments list;
  for (int i = 0; i < count; i++) {
    list.push_back({first + i * step, 1});
  }
  return list;
}

// Section 0 is never on the free list. With n = 1 the free run is the zero-length {1,0}, and with
// INT32_MAX sections the count n - 1 does not overflow.
TEST(InitDirectory, FreeListIsTheDeviceButSectionZero) {
  static const struct {
    int n;
    fragment free_run;
  } kCases[] = {{100, {1, 99}}, {1, {1, 0}}, {0x7FFFFFFF, {1, 0x7FFFFFFE}}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.n);
    partition_directory dir;
    // The 0xA5 fill shows whether init_directory writes every entry, since entries 1 and up must
    // all come out zero.
    memset(&dir, 0xA5, sizeof dir);
    init_directory(&dir, c.n);
    EXPECT_EQ(entry_fragments(dir, 0), Fragments{c.free_run});
    partition_entry head = entry(dir, 0);
    EXPECT_EQ(head.partition_number, 0u);
    EXPECT_EQ(head.entry_type, PDIR_ENTRY_FREE_LIST);
    expect_rebuilt_directory(dir);
    for (uint32_t j = 1; j < PDIR_MAX_PARTITIONS; j++) {
      partition_entry e = entry(dir, j);
      ASSERT_EQ(e.partition_number | e.entry_type | e.first_fragment |
                    e.fragment_count,
                0)
          << j;
    }
  }
}

// The 100-section directory built step by step: after each edit the free
// list, the fragments and array positions of partitions 1..3 and
// n_fragments.
TEST(EditDirectory, StepByStep) {
  // Each step edits the result of the one before, because src = dst at the end of the loop.
  // Fragments are stored in entry order. In "set 3" the free list takes slots 0..2, partition 1
  // takes slot 3, empty partition 2 points at 4, and partition 3 takes 4..5, so n_fragments is 6.
  // An entry that was never set points where its fragments would begin; a deleted entry is cleared
  // to 0.
  enum Op { kSet, kDelete };
  static const struct {
    const char *name;
    Op op;
    int number;
    Fragments given;
    Fragments free_list;
    Fragments p1, p2, p3;
    uint16_t pos1, pos2, pos3;  // first_fragment of entries 1..3
    uint32_t n_fragments;
  } kSteps[] = {
      // clang-format off
      {"set 1", kSet, 1, {{1, 10}},
       {{11, 89}},
       {{1, 10}}, {}, {},
       1, 2, 2, 2},
      {"set 3", kSet, 3, {{20, 5}, {30, 5}},
       {{11, 9}, {25, 5}, {35, 65}},
       {{1, 10}}, {}, {{20, 5}, {30, 5}},
       3, 4, 4, 6},
      {"set 2", kSet, 2, {{11, 3}},
       {{14, 6}, {25, 5}, {35, 65}},
       {{1, 10}}, {{11, 3}}, {{20, 5}, {30, 5}},
       3, 4, 5, 7},
      {"redefine 3", kSet, 3, {{40, 2}},
       {{14, 26}, {42, 58}},
       {{1, 10}}, {{11, 3}}, {{40, 2}},
       2, 3, 4, 5},
      {"delete 1", kDelete, 1, {},
       {{1, 10}, {14, 26}, {42, 58}},
       {}, {{11, 3}}, {{40, 2}},
       0, 3, 4, 5},
      // clang-format on
  };
  partition_directory src, dst;
  init_directory(&src, 100);
  for (const auto &step : kSteps) {
    SCOPED_TRACE(step.name);
    // Kept so that every step except the redefinition can check that set_partition and
    // delete_partition left src as it was.
    const partition_directory before = src;
    int r = step.op == kSet
                ? set_partition(&src, &dst, step.number, step.given.data(),
                                static_cast<int>(step.given.size()))
                : delete_partition(&src, &dst, step.number);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(entry_fragments(dst, 0), step.free_list);
    EXPECT_EQ(entry_fragments(dst, 1), step.p1);
    EXPECT_EQ(entry_fragments(dst, 2), step.p2);
    EXPECT_EQ(entry_fragments(dst, 3), step.p3);
    EXPECT_EQ(entry(dst, 1).first_fragment, step.pos1);
    EXPECT_EQ(entry(dst, 2).first_fragment, step.pos2);
    EXPECT_EQ(entry(dst, 3).first_fragment, step.pos3);
    EXPECT_EQ(n_fragments(dst), step.n_fragments);
    expect_rebuilt_directory(dst);
    // Entries past 3 are unused and point at the end of the used fragments with a count of 0.
    for (uint32_t j = 4; j < PDIR_MAX_PARTITIONS; j++) {
      ASSERT_EQ(entry(dst, j).first_fragment, step.n_fragments) << j;
      ASSERT_EQ(entry(dst, j).fragment_count, 0) << j;
    }
    // An entry is a partition only while it has fragments; otherwise its number and type must be
    // zero.
    for (uint32_t j = 1; j <= 3; j++) {
      partition_entry e = entry(dst, j);
      bool live = !entry_fragments(dst, j).empty();
      EXPECT_EQ(e.partition_number, live ? j : 0) << j;
      EXPECT_EQ(e.entry_type, live ? PDIR_ENTRY_PARTITION : 0) << j;
    }
    // Only a redefinition changes its source.
    if (std::string(step.name) != "redefine 3") {
      // A redefinition writes the intermediate, deleted state back into src, as the next test
      // shows.
      EXPECT_TRUE(same(src, before)) << "source changed";
    }
    if (std::string(step.name) == "set 2") {
      // After "set 2" the chain has rebuilt the example_directory fixture byte for byte.
      EXPECT_TRUE(same(dst, example_directory()));
    }
    src = dst;
  }
}

// Redefining leaves the intermediate directory (partition deleted, its
// sections free again) in the source.
TEST(SetPartition, RedefineLeavesTheDeleteInSource) {
  // Partition 3 holds {20,5},{30,5} between the free runs {14,6},{25,5},{35,65}, so deleting it
  // merges them into {14,86}. The new {22,8} then cuts that run into {14,8} and {30,70}.
  partition_directory src = example_directory(), dst;
  const fragment overlapping[] = {{22, 8}};  // partly its old sections
  ASSERT_EQ(set_partition(&src, &dst, 3, overlapping, 1), 0);
  EXPECT_EQ(entry_fragments(src, 0), (Fragments{{14, 86}}));
  partition_entry cleared = entry(src, 3);
  EXPECT_EQ(cleared.partition_number | cleared.entry_type |
                cleared.first_fragment | cleared.fragment_count,
            0);
  // The free list, partition 1 and partition 2 take one fragment each.
  EXPECT_EQ(n_fragments(src), 3u);
  EXPECT_EQ(entry_fragments(dst, 0), (Fragments{{14, 8}, {30, 70}}));
  EXPECT_EQ(entry_fragments(dst, 3), (Fragments{{22, 8}}));
  expect_rebuilt_directory(src);
  expect_rebuilt_directory(dst);
}

// Touching fragments are not merged; only the free list is cut around sections 5..9. 255 is the
// highest number set_partition accepts.
TEST(SetPartition, FragmentsAreStoredVerbatim) {
  partition_directory src, dst;
  init_directory(&src, 100);
  const fragment touching[] = {{5, 2}, {7, 3}};
  ASSERT_EQ(set_partition(&src, &dst, 255, touching, 2), 0);
  EXPECT_EQ(entry_fragments(dst, 255), (Fragments{{5, 2}, {7, 3}}));
  EXPECT_EQ(entry_fragments(dst, 0), (Fragments{{1, 4}, {10, 90}}));
  EXPECT_EQ(entry(dst, 255).partition_number, 255u);
}

TEST(SetPartition, CountZeroMakesAnEmptyPartition) {
  partition_directory src = example_directory(), dst, again;
  ASSERT_EQ(set_partition(&src, &dst, 5, nullptr, 0), 0);
  partition_entry e = entry(dst, 5);
  EXPECT_EQ(e.partition_number, 5u);
  EXPECT_EQ(e.entry_type, PDIR_ENTRY_PARTITION);
  // 7 is the example directory's n_fragments (3 free runs + 1 + 1 + 2), so the empty entry points
  // at the end of the used fragments.
  EXPECT_EQ(e.first_fragment, 7);
  EXPECT_EQ(e.fragment_count, 0);
  EXPECT_EQ(physical_section(&dst, 5, 0), 0xFFFFFFFFu);
  // Deleting an entry that has no fragments returns 0 and copies the source unchanged, entry 5
  // included.
  EXPECT_EQ(delete_partition(&dst, &again, 5), 0);
  EXPECT_TRUE(same(again, dst));
}

// Byte 12 carries the version across both edits. The junk header bytes and the 64 bytes from 5152
// + 8 * 7, where the seven used 8-byte fragments end, must not survive the rebuild.
TEST(EditDirectory, VersionIsCopiedAndJunkIsCleared) {
  partition_directory src = example_directory(), dst;
  src.bytes[12] = 7;  // version 7
  for (size_t i : {8, 9, 14, 15, 24, 31}) {
    src.bytes[i] = 0xEE;
  }
  memset(src.bytes + 5152 + 8 * 7, 0xEE, 64);  // behind the last fragment
  const fragment p4[] = {{50, 2}};
  ASSERT_EQ(set_partition(&src, &dst, 4, p4, 1), 0);
  pdir_header h;
  pdir_get_header(&dst, &h);
  EXPECT_EQ(h.version, 7);
  expect_rebuilt_directory(dst);
  ASSERT_EQ(delete_partition(&src, &dst, 2), 0);
  pdir_get_header(&dst, &h);
  EXPECT_EQ(h.version, 7);
  expect_rebuilt_directory(dst);
}

TEST(EditDirectory, DestinationMayBeTheSource) {
  partition_directory apart = example_directory(), in_place = apart, out;
  const fragment p4[] = {{50, 2}};
  ASSERT_EQ(set_partition(&apart, &out, 4, p4, 1), 0);
  // Source and destination are the same buffer here and must give the same bytes as the
  // separate-buffer edit.
  ASSERT_EQ(set_partition(&in_place, &in_place, 4, p4, 1), 0);
  EXPECT_TRUE(same(in_place, out));
  ASSERT_EQ(delete_partition(&out, &apart, 3), 0);
  ASSERT_EQ(delete_partition(&in_place, &in_place, 3), 0);
  EXPECT_TRUE(same(in_place, apart));
}

TEST(DeletePartition, RefusalsAndEmptyEntriesCopyTheSource) {
  partition_directory written = example_directory();
  // A record with its real CRC, to show the crc field is copied too.
  pdir_crc32(nullptr, 0);
  // The null call resets the running CRC first. The CRC covers bytes 8 to the end and is stored at
  // bytes 4..7.
  uint32_t crc = pdir_crc32(written.bytes + 8, PDIR_SIZE - 8);
  memcpy(written.bytes + 4, &crc, 4);
  static const struct {
    int number;
    int result;
  } kCases[] = {{0, -1},       {256, -1}, {-1, -1}, {INT_MIN, -1},
                {INT_MAX, -1}, {4, 0},    {255, 0}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.number);
    partition_directory dst;
    memset(&dst, 0xEE, sizeof dst);
    EXPECT_EQ(delete_partition(&written, &dst, c.number), c.result);
    EXPECT_TRUE(same(dst, written));
  }
}

TEST(SetPartition, NumberOutsideOneTo255TouchesNothing) {
  const fragment given[] = {{50, 2}};
  for (int number : {0, 256, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(number);
    partition_directory src = example_directory(), dst;
    const partition_directory before = src;
    memset(&dst, 0xEE, sizeof dst);
    const partition_directory untouched = dst;
    // A number outside 1..255 writes neither buffer: dst keeps its 0xEE fill. Bad fragment lists,
    // by contrast, do copy src into dst.
    EXPECT_EQ(set_partition(&src, &dst, number, given, 1), -1);
    EXPECT_TRUE(same(src, before));
    EXPECT_TRUE(same(dst, untouched));
  }
}

TEST(SetPartition, BadListsAreRefusedWithACopy) {
  static const struct {
    const char *name;
    const fragment *fragments;
    int count;
  } kCases[] = {
      {"negative count", nullptr, -1},
      {"null fragments", nullptr, 1},
      {"more than the array", nullptr, 1405},
  };
  std::vector<fragment> many(1405, fragment{50, 1});
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    partition_directory src = example_directory(), dst;
    const partition_directory before = src;
    memset(&dst, 0xEE, sizeof dst);
    const fragment *list = c.count == 1405 ? many.data() : c.fragments;
    EXPECT_EQ(set_partition(&src, &dst, 3, list, c.count), -1);
    EXPECT_TRUE(same(src, before));
    // Each refusal returns -1 and leaves dst as an unchanged copy of src.
    EXPECT_TRUE(same(dst, before));
  }
}

// A 4000-section directory whose partition 1 holds every other section
// from 2 to 1402: 702 free runs and 701 fragments of partition 1, 1403 of
// the 1404 array slots.
class FullDirectory : public testing::Test {
 protected:
  // Partition 1 at 2, 4, ..., 1402 leaves 701 single free sections 1, 3, ..., 1401 plus the run
  // {1403,2597}, ending at 4000. That is 702 free runs and 701 fragments.
  void SetUp() override {
    partition_directory fresh;
    init_directory(&fresh, 4000);
    Fragments p1 = single_sections(2, 701, 2);
    ASSERT_EQ(set_partition(&fresh, &src_, 1, p1.data(), 701), 0);
    ASSERT_EQ(n_fragments(src_), 1403u);
    before_ = src_;
    // The 0xEE fill shows whether a refused edit wrote dst at all.
    memset(&dst_, 0xEE, sizeof dst_);
  }
  int set(int number, const Fragments &given) {
    return set_partition(&src_, &dst_, number, given.data(),
                         static_cast<int>(given.size()));
  }
  partition_directory src_, dst_, before_;
};

TEST_F(FullDirectory, ExactlyFullFits) {
  // Takes the front of the last free run: 702 + 701 + 1 fragments.
  ASSERT_EQ(set(2, {{1403, 1}}), 0);
  EXPECT_EQ(n_fragments(dst_), 1404u);
  // 1404 is the end of the fragment array, where the unused entry 3 now points.
  EXPECT_EQ(entry(dst_, 3).first_fragment, 1404);
  expect_rebuilt_directory(dst_);
}

TEST_F(FullDirectory, NewPartitionThatWouldNotFitChangesNothing) {
  // Splits the last free run: 703 + 701 + 1 fragments.
  EXPECT_EQ(set(2, {{1500, 1}}), -1);
  EXPECT_TRUE(same(src_, before_));
  // Unlike a bad partition number, this refusal copies src into dst.
  EXPECT_TRUE(same(dst_, before_));
}

TEST_F(FullDirectory, RedefineThatWouldNotFitKeepsTheSource) {
  // After the delete the free list is {1,3999}; 702 holes in it need 703
  // free runs and 702 fragments.  The source must not be left deleted.
  EXPECT_EQ(set(1, single_sections(1500, 702, 2)), -1);
  EXPECT_TRUE(same(src_, before_));
  EXPECT_TRUE(same(dst_, before_));
  // One fewer fits, and then the source holds the delete.
  ASSERT_EQ(set(1, single_sections(1500, 701, 2)), 0);
  EXPECT_EQ(entry_fragments(src_, 0), (Fragments{{1, 3999}}));
  // Holes at 1500, 1502, ..., 2900 cut {1,3999} into {1,1499}, 700 single runs and {2901,1099}.
  // That is 702 free runs plus 701 fragments.
  EXPECT_EQ(n_fragments(dst_), 1403u);
}

TEST(AllocateSections, FromTheLastExampleDirectory) {
  // Free list {1,10}, {14,26}, {42,58}.
  partition_directory dir = example_directory(), tmp;
  const fragment p3[] = {{40, 2}};
  ASSERT_EQ(set_partition(&dir, &tmp, 3, p3, 1), 0);
  ASSERT_EQ(delete_partition(&tmp, &dir, 1), 0);
  ASSERT_EQ(entry_fragments(dir, 0), (Fragments{{1, 10}, {14, 26}, {42, 58}}));
  static const struct {
    int wanted, capacity;
    uint32_t lower;
    Fragments out;
  } kCases[] = {
      {20, 4, 0, {{14, 20}}},
      {10, 4, 0, {{1, 10}}},
      {30, 3, 0, {{42, 30}}},
      {30, 2, 0, {{1, 10}, {14, 20}}},
      {30, 1, 0, {}},
      {94, 3, 0, {{1, 10}, {14, 26}, {42, 58}}},
      {94, 8, 0, {{1, 10}, {14, 26}, {42, 58}}},
      {95, 3, 0, {}},
      {0, 3, 0, {{1, 0}}},
      {5, 0, 0, {}},
      {5, -1, 0, {}},
      // Lower bounds: both passes skip free runs that begin below it.
      {5, 3, 2, {{14, 5}}},
      {5, 3, 14, {{14, 5}}},
      {30, 3, 15, {{42, 30}}},
      {60, 3, 2, {{14, 26}, {42, 34}}},
      {60, 3, 15, {}},
      {84, 3, 2, {{14, 26}, {42, 58}}},
      {1, 3, 43, {}},
      {1, 3, 0x80000000u, {}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "wanted " << c.wanted << " capacity "
                                    << c.capacity << " lower " << c.lower);
    // Exactly capacity slots, so ASan sees any write beyond.
    std::vector<fragment> out(static_cast<size_t>(std::max(c.capacity, 1)),
                              fragment{-7, -7});
    // A lower bound of 0 selects plain allocate_sections, so the first cases also test that
    // function.
    int n = c.lower == 0
                ? allocate_sections(&dir, out.data(), c.capacity, c.wanted)
                : allocate_sections_from(&dir, out.data(), c.capacity, c.wanted,
                                         c.lower);
    ASSERT_GE(n, 0);
    EXPECT_EQ(Fragments(out.begin(), out.begin() + n), c.out);
  }
}

TEST(AllocateSections, EmptyFreeList) {
  partition_directory src, dir;
  init_directory(&src, 100);
  const fragment all[] = {{1, 99}};
  // Giving all 99 sections to partition 1 leaves a free list with no fragments. Even wanted 0 then
  // yields no fragment, whereas with free runs it yields {1,0}.
  ASSERT_EQ(set_partition(&src, &dir, 1, all, 1), 0);
  fragment out[4];
  EXPECT_EQ(allocate_sections(&dir, out, 4, 0), 0);
  EXPECT_EQ(allocate_sections(&dir, out, 4, 1), 0);
}

TEST(PhysicalSection, ExampleDirectory) {
  partition_directory dir = example_directory();
  // Entry 5 claims to be partition 6; entry 300 is beyond the edit range.
  const partition_entry not_own = {6, 2, 3, 1}, high = {300, 2, 3, 1};
  // Entries are looked up by number, so entry 5, which claims partition 6, maps nothing. Entry 300
  // can be written, but 300 is above 255.
  ASSERT_EQ(pdir_set_entry(&dir, 5, &not_own), 0);
  ASSERT_EQ(pdir_set_entry(&dir, 300, &high), 0);
  static const struct {
    uint32_t number, relative, section;
  } kCases[] = {
      // clang-format off
      {3, 0, 20},           {3, 4, 24},           {3, 5, 30},
      {3, 9, 34},           {3, 10, 0xFFFFFFFF},  {1, 0, 1},
      {1, 9, 10},           {1, 10, 0xFFFFFFFF},  {2, 2, 13},
      {0, 0, 14},           {0, 6, 25},           {0, 75, 99},
      {0, 76, 0xFFFFFFFF},  {4, 0, 0xFFFFFFFF},   {5, 0, 0xFFFFFFFF},
      {256, 0, 0xFFFFFFFF}, {300, 0, 0xFFFFFFFF}, {0xFFFFFFFF, 0, 0xFFFFFFFF},
      {3, 0xFFFFFFFF, 0xFFFFFFFF},
      // clang-format on
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.number << " " << c.relative);
    EXPECT_EQ(physical_section(&dir, c.number, c.relative), c.section);
  }
}

TEST(SectionOwner, ExampleDirectory) {
  partition_directory dir = example_directory();
  // Entry 10 also claims section 20 (entry 3 comes first), entry 400 owns
  // 150..154, entry 20 has descending fragments {170,1}, {160,1}, and
  // entry 30 points outside the fragment array.
  const fragment extra[] = {{20, 1}, {150, 5}, {170, 1}, {160, 1}, {180, 1}};
  for (uint32_t k = 0; k < 5; k++) {
    // Slots 1399..1403 lie past the 7 used fragments, so n_fragments is unchanged.
    ASSERT_EQ(pdir_set_fragment(&dir, 1399 + k, &extra[k]), 0);
  }
  const partition_entry e10 = {10, 2, 1399, 1}, e400 = {400, 2, 1400, 1},
                        e20 = {20, 2, 1401, 2}, e30 = {30, 2, 1403, 2};
  ASSERT_EQ(pdir_set_entry(&dir, 10, &e10), 0);
  ASSERT_EQ(pdir_set_entry(&dir, 400, &e400), 0);
  ASSERT_EQ(pdir_set_entry(&dir, 20, &e20), 0);
  ASSERT_EQ(pdir_set_entry(&dir, 30, &e30), 0);
  static const struct {
    uint32_t section;
    int owner;
  } kCases[] = {
      {0, -1},    {1, 1},    {10, 1},   {11, 2},   {13, 2},
      {14, 0},    {19, 0},   {20, 3},   {24, 3},   {25, 0},
      {30, 3},    {34, 3},   {35, 0},   {99, 0},   {100, -1},
      {152, 400}, {170, 20}, {160, -1}, {180, -1}, {0xFFFFFFFF, -1},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.section);
    EXPECT_EQ(section_owner(&dir, c.section), c.owner);
  }
}

}  // namespace
}  // namespace partkit_test
