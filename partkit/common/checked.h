// Overflow-checked arithmetic for sizes and positions read from files.
// Each returns false, leaving *out unspecified, when the result does not fit.
#ifndef PARTKIT_COMMON_CHECKED_H_
#define PARTKIT_COMMON_CHECKED_H_

#include <stdint.h>

namespace partkit {

template <typename T>
[[nodiscard]] inline bool checked_add(T a, T b, T *out) {
  return !__builtin_add_overflow(a, b, out);
}

template <typename T>
[[nodiscard]] inline bool checked_mul(T a, T b, T *out) {
  return !__builtin_mul_overflow(a, b, out);
}

}  // namespace partkit

#endif  // PARTKIT_COMMON_CHECKED_H_
