// Fuzz target: the fragment-list operations on arbitrary lists.  Input:
// byte 0 and byte 1 are the signed counts na and nb (a negative count is
// passed as it is), byte 2 the capacity for sections_to_fragments, then the
// fragments of list a and list b (8 bytes each: i32 first_section, i32
// section_count; counts are cut down to what the input holds), and the
// remaining 4-byte words are section numbers.  merge_fragments and
// subtract_fragments run on the lists in both orders; every output list is
// a heap block of exactly the room directory.h asks for.
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "partkit/common/endian.h"
#include "partkit/directory/directory.h"

using partkit::load_le16;
using partkit::load_le32;
using partkit::load_le64;

namespace {

std::vector<fragment> take_fragments(const uint8_t *&p, size_t &left,
                                     int count) {
  std::vector<fragment> list;
  for (int i = 0; i < count && left >= 8; i++, p += 8, left -= 8) {
    list.push_back(fragment{static_cast<int32_t>(load_le32(p)),
                            static_cast<int32_t>(load_le32(p + 4))});
  }
  return list;
}

// claimed is the count passed for a list: the list's length, or the input's
// negative count as it stands.
int claimed(int8_t raw, const std::vector<fragment> &list) {
  return raw < 0 ? raw : static_cast<int>(list.size());
}

const fragment *data_or_null(const std::vector<fragment> &list) {
  return list.empty() ? nullptr : list.data();
}

// well_formed: sorted by first_section, no negative count.
bool well_formed(const std::vector<fragment> &list) {
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].section_count < 0 ||
        (i > 0 && list[i].first_section < list[i - 1].first_section)) {
      return false;
    }
  }
  return true;
}

void check_merge(const std::vector<fragment> &a, int na,
                 const std::vector<fragment> &b, int nb) {
  size_t room = a.size() + b.size();
  std::vector<fragment> out(room == 0 ? 1 : room);
  int n = merge_fragments(data_or_null(a), na, data_or_null(b), nb, out.data());
  if (na <= 0 && nb <= 0) {
    FUZZ_CHECK(n == ((na == 0 && nb == 0) ? 0 : 1));
    return;
  }
  FUZZ_CHECK(n >= 1 && static_cast<size_t>(n) <= room);
  if (!well_formed(a) || !well_formed(b)) {
    return;
  }
  // Sorted inputs give sorted runs that neither overlap nor touch.
  for (int i = 1; i < n; i++) {
    const fragment &prev = out[static_cast<size_t>(i) - 1];
    const fragment &cur = out[static_cast<size_t>(i)];
    FUZZ_CHECK(int64_t{prev.first_section} + prev.section_count <
               cur.first_section);
  }
}

void check_subtract(const std::vector<fragment> &free_list, int nfree,
                    const std::vector<fragment> &used, int nused) {
  size_t room = free_list.size() + used.size();
  std::vector<fragment> out(room == 0 ? 1 : room);
  int n = subtract_fragments(data_or_null(free_list), nfree, data_or_null(used),
                             nused, out.data());
  if (nfree <= 0) {
    FUZZ_CHECK(n == 0);
    return;
  }
  FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= room);
  if (nused <= 0) {
    FUZZ_CHECK(static_cast<size_t>(n) == free_list.size());
    FUZZ_CHECK(memcmp(out.data(), free_list.data(),
                      free_list.size() * sizeof(fragment)) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) {
    return 0;
  }
  int8_t raw_a = static_cast<int8_t>(data[0]);
  int8_t raw_b = static_cast<int8_t>(data[1]);
  int capacity = static_cast<int8_t>(data[2]);
  const uint8_t *p = data + 3;
  size_t left = size - 3;
  std::vector<fragment> a = take_fragments(p, left, raw_a);
  std::vector<fragment> b = take_fragments(p, left, raw_b);
  int na = claimed(raw_a, a), nb = claimed(raw_b, b);

  check_merge(a, na, b, nb);
  check_merge(b, nb, a, na);
  check_subtract(a, na, b, nb);
  check_subtract(b, nb, a, na);

  std::vector<int32_t> sections;
  for (; left >= 4; p += 4, left -= 4) {
    sections.push_back(static_cast<int32_t>(load_le32(p)));
  }
  std::vector<fragment> out(capacity > 0 ? static_cast<size_t>(capacity) : 1);
  int n = sections_to_fragments(sections.empty() ? nullptr : sections.data(),
                                static_cast<int>(sections.size()), out.data(),
                                capacity);
  FUZZ_CHECK(n >= 0 && n <= std::max(capacity, 0));
  if (n > 0) {
    // The runs account for every section, in input order.
    int64_t total = 0;
    for (int i = 0; i < n; i++) {
      total += out[static_cast<size_t>(i)].section_count;
    }
    FUZZ_CHECK(total == static_cast<int64_t>(sections.size()));
  }
  return 0;
}
