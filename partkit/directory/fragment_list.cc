// Fragment lists: runs from section numbers, union, difference, and the
// union of every partition's runs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <span>

#include "partkit/common/owners.h"
#include "partkit/directory/directory.h"
#include "partkit/directory/internal.h"

namespace partkit::directory {
namespace {

// Appends [start, end) to a bounded output.
class RunWriter {
 public:
  // Stores runs until out is full; later runs only set overflow, so callers get the count of runs
  // stored and learn whether any were dropped.
  explicit RunWriter(std::span<fragment> out) : out_(out) {}
  void emit(int64_t start, int64_t end) {
    if (result_.count == out_.size()) {
      result_.overflow = true;
      return;
    }
    // Both fields saturate: a run from 0 to 2^31 + 5 is stored with section_count INT32_MAX.
    out_[result_.count++] =
        fragment{saturate_i32(start), saturate_i32(end - start)};
  }
  void copy(const fragment &f) {
    if (result_.count == out_.size()) {
      result_.overflow = true;
      return;
    }
    out_[result_.count++] = f;
  }
  ListResult result() const { return result_; }

 private:
  std::span<fragment> out_;
  ListResult result_;
};

// A negative count becomes an empty span, which is how the C wrappers treat negative list lengths.
template <typename T>
std::span<const T> list(const T *p, int n) {
  return std::span<const T>(p, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

ListResult merge_runs(std::span<const fragment> a, std::span<const fragment> b,
                      std::span<fragment> out) {
  RunWriter writer(out);
  // While pending is set, [start, end) is the run being built from both lists.
  size_t ia = 0, ib = 0;
  bool pending = false;
  int64_t start = 0, end = 0;
  while (ia < a.size() || ib < b.size()) {
    // On equal first sections a's run goes first.
    const fragment &f =
        (ib < b.size() &&
         (ia == a.size() || b[ib].first_section < a[ia].first_section))
            ? b[ib++]
            : a[ia++];
    int64_t s = f.first_section;
    int64_t e = run_end(f);
    if (!pending) {
      pending = true;
      start = s;
      end = e;
    } else if (s > end) {
      writer.emit(start, end);
      start = s;
      end = e;
    } else {
      // A run starting before start only extends end, so an out-of-order run is absorbed into the
      // pending one.
      end = std::max(end, e);
    }
  }
  if (pending) {
    writer.emit(start, end);
  }
  return writer.result();
}

ListResult subtract_runs(std::span<const fragment> free_list,
                         std::span<const fragment> used,
                         std::span<fragment> out) {
  RunWriter writer(out);
  if (free_list.empty()) {
    return writer.result();
  }
  size_t fi = 0, ui = 0;
  // [cs, ce) is the still-uncut remainder of the current free run.
  int64_t cs = free_list[0].first_section;
  int64_t ce = run_end(free_list[0]);
  auto next_free = [&]() {
    if (++fi == free_list.size()) {
      return false;
    }
    cs = free_list[fi].first_section;
    ce = run_end(free_list[fi]);
    return true;
  };
  while (ui < used.size()) {
    int64_t c = used[ui].first_section;
    int64_t d = run_end(used[ui]);
    // Used run [c, d) ends at or before the remainder, so it is passed over.
    if (d <= cs) {
      ui++;
    } else if (c <= cs && d >= ce) {
      if (!next_free()) {
        return writer.result();
      }
    } else if (c <= cs) {
      cs = d;
      ui++;
    } else if (d < ce) {
      writer.emit(cs, c);
      cs = d;
      ui++;
    } else if (c >= ce) {
      writer.emit(cs, ce);
      if (!next_free()) {
        return writer.result();
      }
    } else {
      writer.emit(cs, c);
      if (!next_free()) {
        return writer.result();
      }
    }
  }
  // Used runs are exhausted: the current remainder and every later free run are kept unchanged.
  writer.emit(cs, ce);
  for (fi++; fi < free_list.size(); fi++) {
    writer.copy(free_list[fi]);
  }
  return writer.result();
}

}  // namespace partkit::directory

using namespace partkit;
using namespace partkit::directory;

extern "C" int sections_to_fragments(const int32_t *sections, int n,
                                     fragment *out, int capacity) {
  // Example: sections 5,6,7,9 give {5,3},{9,1} and the result 2.
  if (n <= 0) {
    return 0;
  }
  if (capacity <= 0) {
    fprintf(stderr, "sections_to_fragments: too many fragments\n");
    return 0;
  }
  int k = 0;
  out[0] = fragment{sections[0], 1};
  for (int i = 1; i < n; i++) {
    // Compared in 64 bits, so INT32_MIN after INT32_MAX does not wrap into one run.
    if (int64_t{sections[i]} == int64_t{sections[i - 1]} + 1) {
      out[k].section_count++;
      continue;
    }
    // Checked before writing the next slot, so on overflow the first capacity fragments stay in
    // out.
    if (k + 1 >= capacity) {
      fprintf(stderr, "sections_to_fragments: too many fragments\n");
      return 0;
    }
    out[++k] = fragment{sections[i], 1};
  }
  return k + 1;
}

extern "C" int merge_fragments(const fragment *a, int na, const fragment *b,
                               int nb, fragment *out) {
  if (na == 0 && nb == 0) {
    return 0;
  }
  // Reached only when at least one count is negative and neither list has a fragment.
  if (na <= 0 && nb <= 0) {
    out[0] = fragment{-1, 0};
    return 1;
  }
  std::span<const fragment> la = list(a, na), lb = list(b, nb);
  // out's bound is the sum of the clamped lengths, so the union always fits and r.count is the
  // full union.
  ListResult r =
      merge_runs(la, lb, std::span<fragment>(out, la.size() + lb.size()));
  return static_cast<int>(r.count);
}

extern "C" int subtract_fragments(const fragment *free_list, int nfree,
                                  const fragment *used, int nused,
                                  fragment *out) {
  if (nfree <= 0) {
    return 0;
  }
  std::span<const fragment> lf = list(free_list, nfree), lu = list(used, nused);
  ListResult r =
      subtract_runs(lf, lu, std::span<fragment>(out, lf.size() + lu.size()));
  return static_cast<int>(r.count);
}

extern "C" int used_fragments(const partition_directory *dir, fragment *out) {
  constexpr size_t kTempBytes = sizeof(fragment) * kFragments;
  // temp holds the union so far, because merge_runs cannot read and write out in place.
  MallocPtr<fragment> temp(static_cast<fragment *>(malloc(kTempBytes)));
  if (!temp) {
    printf("Could not allocate %llu bytes for temp fragments list\n",
           static_cast<unsigned long long>(kTempBytes));
    return 0;
  }
  FragmentBuffer entry_buf;
  std::span<fragment> result(out, kFragments);
  size_t running = 0;
  // Each entry's runs are merged with the union so far into out, then copied back to temp.
  // Example: partition 1 {10,4} and partition 2 {14,2} give {10,6}.
  for (uint32_t j = 1; j < kEntries; j++) {
    std::span<const fragment> frags =
        entry_fragments(dir->bytes, load_entry(dir->bytes, j), entry_buf);
    if (frags.empty()) {
      continue;
    }
    // A crafted record may need more than 1404 runs; the first 1404 stay.
    running = merge_runs(frags, std::span<const fragment>(temp.get(), running),
                         result)
                  .count;
    memcpy(temp.get(), out, running * sizeof(fragment));
  }
  return static_cast<int>(running);
}
