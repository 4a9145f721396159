// Fragment lists: runs from section numbers, union, difference, and the
// union of every partition's runs.
#include <stdio.h>

#include <climits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/directory/directory.h"
#include "tests/support/directory_fixtures.h"

namespace partkit_test {
namespace {

// Checks the fragment-list helpers against tables of cases: sections_to_fragments building runs
// from section numbers, merge_fragments taking a union, subtract_fragments taking a difference,
// and used_fragments uniting the runs of all entries. Output buffers are pre-filled with
// kUntouched, and one slot past the room a call may use is checked afterward, so any write outside
// the result shows up as a mismatch. The cases pin behaviour for unsorted input, zero and negative
// counts, and values at INT32_MAX and INT32_MIN, where run ends could overflow 32 bits.
// sections_to_fragments must print kTooMany to stderr exactly when its capacity runs out.
const char kTooMany[] = "sections_to_fragments: too many fragments\n";
// Marks output slots that an operation must not touch.
const fragment kUntouched = {0x5A5A5A5A, 0x5A5A5A5A};

TEST(SectionsToFragments, Cases) {
  // A run grows only when the next section is exactly one more than the last. So 4, 4, 5 gives
  // {4,1},{4,2}, and INT32_MAX followed by INT32_MIN opens a new run rather than wrapping.
  static const struct {
    const char *name;
    std::vector<int32_t> sections;
    int capacity;
    int result;
    // Trailing kUntouched entries prove that slots past the result stay unwritten.
    Fragments out;  // the first slots of out afterwards
    // Whether the capacity message must appear. When it does, the result is 0 even though the runs
    // that fitted were written.
    bool message;
  } kCases[] = {
      // clang-format off
      {"runs", {1, 2, 3, 5, 6, 9}, 8, 3, {{1, 3}, {5, 2}, {9, 1}}, false},
      {"exact capacity", {1, 2, 3, 5, 6, 9}, 3, 3, {{1, 3}, {5, 2}, {9, 1}},
       false},
      {"capacity too small keeps what fits", {1, 2, 3, 5, 6, 9}, 2, 0,
       {{1, 3}, {5, 2}, kUntouched}, true},
      {"descending", {3, 2, 1}, 8, 3, {{3, 1}, {2, 1}, {1, 1}}, false},
      {"repeat opens a run", {4, 4, 5}, 8, 2, {{4, 1}, {4, 2}}, false},
      {"single", {7}, 1, 1, {{7, 1}, kUntouched}, false},
      {"empty", {}, 8, 0, {kUntouched}, false},
      {"capacity 0", {1}, 0, 0, {kUntouched}, true},
      {"capacity negative", {1}, -1, 0, {kUntouched}, true},
      {"no wrap at INT32_MAX", {INT32_MAX, INT32_MIN}, 8, 2,
       {{INT32_MAX, 1}, {INT32_MIN, 1}}, false},
      {"up to INT32_MAX", {INT32_MAX - 1, INT32_MAX}, 8, 1,
       {{INT32_MAX - 1, 2}}, false},
      // clang-format on
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // Eight slots exceed every case's capacity, so writes past the capacity show up as changed
    // slots.
    Fragments out(8, kUntouched);
    testing::internal::CaptureStderr();
    int n = sections_to_fragments(c.sections.data(),
                                  static_cast<int>(c.sections.size()),
                                  out.data(), c.capacity);
    // Flushes so the message reaches the capture before it is read.
    fflush(stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.message ? kTooMany : "");
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(Fragments(out.begin(), out.begin() + c.out.size()), c.out);
  }
}

TEST(MergeFragments, Cases) {
  static const struct {
    const char *name;
    Fragments a, b;
    Fragments out;
  } kCases[] = {
      // clang-format off
      {"touching runs join", {{1, 3}}, {{4, 2}}, {{1, 5}}},
      {"gap keeps both", {{1, 3}}, {{5, 2}}, {{1, 3}, {5, 2}}},
      {"gap keeps both, b first", {{5, 2}}, {{1, 3}}, {{1, 3}, {5, 2}}},
      {"contained", {{1, 10}}, {{2, 3}}, {{1, 10}}},
      {"one list coalesces", {{1, 2}, {3, 2}}, {}, {{1, 4}}},
      {"other list alone", {}, {{1, 2}, {3, 2}}, {{1, 4}}},
      {"interleaved", {{1, 2}, {10, 2}}, {{3, 2}, {20, 1}},
       {{1, 4}, {10, 2}, {20, 1}}},
      {"equal starts", {{5, 1}}, {{5, 4}}, {{5, 4}}},
      // Unsorted: {1,2} lies before the pending run and is absorbed.
      {"unsorted absorbed", {{5, 3}, {1, 2}}, {{7, 2}}, {{5, 4}}},
      // A count-0 run beyond the pending end stays as a fragment.
      {"zero count kept", {{3, 0}}, {{1, 1}}, {{1, 1}, {3, 0}}},
      {"zero count joined", {{3, 0}}, {{1, 1}, {3, 2}}, {{1, 1}, {3, 2}}},
      // Ends beyond INT32_MAX are computed in 64 bits.
      {"end beyond INT32_MAX", {{INT32_MAX - 5, 10}}, {{INT32_MAX - 2, 10}},
       {{INT32_MAX - 5, 13}}},
      {"length saturates", {{INT32_MIN, INT32_MAX}}, {{-1, INT32_MAX}},
       {{INT32_MIN, INT32_MAX}}},
      // A negative count leaves the pending end before its start.
      {"negative count", {{10, -5}, {7, 1}}, {}, {{10, -5}, {7, 1}}},
      // clang-format on
  };
  // Run ends are computed without 32-bit overflow. For "end beyond INT32_MAX", the runs end at
  // INT32_MAX + 5 and INT32_MAX + 8, giving one run of 13. For "length saturates", the joined span
  // from INT32_MIN would be about 2^32 long and is clamped to INT32_MAX.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // One slot beyond a + b, the most a union can produce, so out[n] catches any write past the
    // result.
    Fragments out(c.a.size() + c.b.size() + 1, kUntouched);
    int n =
        merge_fragments(c.a.data(), static_cast<int>(c.a.size()), c.b.data(),
                        static_cast<int>(c.b.size()), out.data());
    ASSERT_GE(n, 0);
    EXPECT_EQ(Fragments(out.begin(), out.begin() + n), c.out);
    EXPECT_EQ(out[static_cast<size_t>(n)], kUntouched);
  }
}

// Pins the results for zero and negative counts: both zero writes nothing, and a negative count
// next to a one-element list yields that list.
TEST(MergeFragments, CountsOfZeroAndBelow) {
  const fragment a[] = {{1, 2}};
  const fragment b[] = {{8, 1}};
  static const struct {
    int na, nb;
    Fragments out;
  } kCases[] = {
      // clang-format off
      {0, 0, {kUntouched}},
      {-1, 0, {{-1, 0}}},
      {0, -3, {{-1, 0}}},
      {-1, -1, {{-1, 0}}},
      {1, -1, {{1, 2}}},
      {-1, 1, {{8, 1}}},
      // clang-format on
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "na " << c.na << " nb " << c.nb);
    Fragments out(2, kUntouched);
    int n = merge_fragments(a, c.na, b, c.nb, out.data());
    // Each row expects at most one fragment; kUntouched in the row means none.
    int expected = c.out[0] == kUntouched ? 0 : 1;
    EXPECT_EQ(n, expected);
    EXPECT_EQ(out[0], c.out[0]);
    EXPECT_EQ(out[1], kUntouched);
  }
}

// Used runs may overlap or exceed the free runs. For "overlapping used", {3,4} and {5,4} cover
// 3..8, leaving 1..2 and 9..20.
TEST(SubtractFragments, Cases) {
  static const struct {
    const char *name;
    Fragments free_list, used;
    Fragments out;
  } kCases[] = {
      // clang-format off
      {"inside splits", {{1, 10}}, {{3, 2}}, {{1, 2}, {5, 6}}},
      {"all of it", {{1, 10}}, {{1, 10}}, {}},
      {"more than all of it", {{1, 10}}, {{0, 20}}, {}},
      {"two holes", {{1, 10}}, {{3, 2}, {6, 1}}, {{1, 2}, {5, 1}, {7, 4}}},
      {"across two runs", {{1, 5}, {10, 5}}, {{3, 9}}, {{1, 2}, {12, 3}}},
      {"before", {{5, 5}}, {{1, 2}}, {{5, 5}}},
      {"after", {{5, 5}}, {{10, 2}}, {{5, 5}}},
      {"middle run", {{1, 3}, {5, 3}, {9, 3}}, {{6, 1}},
       {{1, 3}, {5, 1}, {7, 1}, {9, 3}}},
      {"front", {{1, 10}}, {{1, 4}}, {{5, 6}}},
      {"tail", {{1, 10}}, {{8, 5}}, {{1, 7}}},
      {"boundaries kept", {{1, 3}, {4, 3}}, {}, {{1, 3}, {4, 3}}},
      {"overlapping used", {{1, 20}}, {{3, 4}, {5, 4}}, {{1, 2}, {9, 12}}},
      // Unsorted: {3,2} ends before the current position and is passed over.
      {"unsorted passed over", {{1, 20}}, {{10, 2}, {3, 2}},
       {{1, 9}, {12, 9}}},
      {"used end beyond INT32_MAX", {{INT32_MAX - 9, 9}},
       {{INT32_MAX - 5, INT32_MAX}}, {{INT32_MAX - 9, 4}}},
      // clang-format on
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // A difference yields at most the free runs plus one extra run per used run that splits one,
    // so room bounds the output and out[room] must stay untouched.
    size_t room = c.free_list.size() + c.used.size();
    Fragments out(room + 1, kUntouched);
    int n = subtract_fragments(
        c.free_list.data(), static_cast<int>(c.free_list.size()), c.used.data(),
        static_cast<int>(c.used.size()), out.data());
    ASSERT_GE(n, 0);
    EXPECT_EQ(Fragments(out.begin(), out.begin() + n), c.out);
    EXPECT_EQ(out[room], kUntouched);
  }
}

// A free count of zero or below returns 0 and writes nothing. A negative used count is treated as
// empty, so both free runs are copied unchanged.
TEST(SubtractFragments, EmptyOrNegativeCounts) {
  const fragment free_list[] = {{1, 10}, {20, 5}};
  const fragment used[] = {{3, 2}};
  Fragments out(4, kUntouched);
  EXPECT_EQ(subtract_fragments(free_list, 0, used, 1, out.data()), 0);
  EXPECT_EQ(subtract_fragments(free_list, -1, used, 1, out.data()), 0);
  EXPECT_EQ(out[0], kUntouched);
  EXPECT_EQ(subtract_fragments(free_list, 2, used, -1, out.data()), 2);
  EXPECT_EQ(Fragments(out.begin(), out.begin() + 3),
            (Fragments{{1, 10}, {20, 5}, kUntouched}));
}

TEST(UsedFragments, ExampleDirectory) {
  partition_directory dir = example_directory();
  Fragments out(PDIR_MAX_FRAGMENTS, kUntouched);
  // The fixture's entries cover sections 1..13, 20..24 and 30..34.
  int n = used_fragments(&dir, out.data());
  EXPECT_EQ(Fragments(out.begin(), out.begin() + n),
            (Fragments{{1, 13}, {20, 5}, {30, 5}}));
}

TEST(UsedFragments, NewDirectoryHasNone) {
  partition_directory dir;
  init_directory(&dir, 100);
  Fragments out(PDIR_MAX_FRAGMENTS, kUntouched);
  EXPECT_EQ(used_fragments(&dir, out.data()), 0);
  // A fresh directory has no runs in use, so the first slot must stay unwritten.
  EXPECT_EQ(out[0], kUntouched);
}

TEST(UsedFragments, HighEntriesCountAndOutsideEntriesDoNot) {
  partition_directory dir;
  init_directory(&dir, 1000);
  // Entry 511 is read although the edits never make it; entry 300 points
  // past the fragment array and counts as empty.
  const fragment f1 = {500, 4}, f2 = {400, 2}, f3 = {100, 1};
  ASSERT_EQ(pdir_set_fragment(&dir, 1, &f1), 0);
  ASSERT_EQ(pdir_set_fragment(&dir, 2, &f2), 0);
  // Fragment 1403 is the last slot; entry 300 reaches 1403 + 2 = 1405, past the array, so its
  // {100,1} must not appear.
  ASSERT_EQ(pdir_set_fragment(&dir, 1403, &f3), 0);
  const partition_entry e511 = {511, 2, 1, 1}, e7 = {7, 2, 2, 1},
                        e300 = {300, 2, 1403, 2};
  ASSERT_EQ(pdir_set_entry(&dir, 511, &e511), 0);
  ASSERT_EQ(pdir_set_entry(&dir, 7, &e7), 0);
  ASSERT_EQ(pdir_set_entry(&dir, 300, &e300), 0);
  Fragments out(PDIR_MAX_FRAGMENTS, kUntouched);
  int n = used_fragments(&dir, out.data());
  EXPECT_EQ(Fragments(out.begin(), out.begin() + n),
            (Fragments{{400, 2}, {500, 4}}));
}

// 511 entries that each own the whole array of runs with negative counts:
// no two runs coalesce, so each merge would double the union.  It may not
// grow past the 1404 fragments the caller provides (ASan checks the bound).
TEST(UsedFragments, NeverWritesPastTheArray) {
  // Entry 0 keeps its initial state; entries 1..511 each claim all fragments.
  partition_directory dir;
  init_directory(&dir, 100);
  for (uint32_t k = 0; k < PDIR_MAX_FRAGMENTS; k++) {
    // Starts 10, 20, 30 and so on, each with count -3; negative counts keep runs from joining.
    const fragment f = {static_cast<int32_t>(10 * (k + 1)), -3};
    ASSERT_EQ(pdir_set_fragment(&dir, k, &f), 0);
  }
  for (uint32_t j = 1; j < PDIR_MAX_PARTITIONS; j++) {
    const partition_entry e = {j, 2, 0, PDIR_MAX_FRAGMENTS};
    ASSERT_EQ(pdir_set_entry(&dir, j, &e), 0);
  }
  std::vector<fragment> out(PDIR_MAX_FRAGMENTS);
  out.shrink_to_fit();
  // The union is capped at the array size even though uncapped merging would exceed it.
  EXPECT_EQ(used_fragments(&dir, out.data()),
            static_cast<int>(PDIR_MAX_FRAGMENTS));
  // The first run keeps its negative count unchanged.
  EXPECT_EQ(out[0], (fragment{10, -3}));
}

}  // namespace
}  // namespace partkit_test
