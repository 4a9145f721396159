// Owners for what the hash operations hand out, for tests.
#ifndef PARTKIT_TESTS_SUPPORT_HASH_OWNERS_H_
#define PARTKIT_TESTS_SUPPORT_HASH_OWNERS_H_

#include <stdint.h>

#include <memory>

#include "partkit/common/owners.h"
#include "partkit/hash/hash.h"

namespace partkit_test {

struct HashHandleDeleter {
  void operator()(hash_handle *h) const { free_hash_handle(h); }
};
using Handle = std::unique_ptr<hash_handle, HashHandleDeleter>;
using File = partkit::ScopedFile;
using Buffer = partkit::MallocPtr<uint8_t>;

}  // namespace partkit_test

#endif  // PARTKIT_TESTS_SUPPORT_HASH_OWNERS_H_
