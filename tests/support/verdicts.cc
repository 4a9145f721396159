/*
 * Mirrors the two verification programs in-process: each function opens the image for binary
 * reading, builds a hash handle through load(), then runs the signature checks, the per-block
 * checks or both over that single handle and file. The holders are declared file first, so each
 * return frees the handle before the file closes.
 */
#include "tests/support/verdicts.h"

#include <stdio.h>
#include <stdlib.h>

#include "partkit/common/owners.h"
#include "partkit/hash/hash.h"

namespace partkit_test {
namespace {

using HandlePtr = std::unique_ptr<hash_handle, decltype(&free_hash_handle)>;

// A failed fopen gives an empty pointer without calling new_hash_handle, so callers test one
// pointer for both failures.
HandlePtr load(FILE *file) {
  return HandlePtr(file == nullptr ? nullptr : new_hash_handle(file),
                   free_hash_handle);
}

}  // namespace

int blockverify_status(const std::string &path) {
  partkit::ScopedFile file(fopen(path.c_str(), "rb"));
  HandlePtr handle = load(file.get());
  if (!handle) {
    return 255;
  }
  partkit::MallocPtr<uint8_t> header(get_hash_header(handle.get(), file.get()));
  if (!header) {
    return 255;
  }
  const uint64_t count = hash_handle_hash_count(handle.get());
  // A hash count of zero skips the loop and the status is 0.
  for (uint64_t i = 0; i < count; i++) {
    if (verify_block(handle.get(), header.get(), file.get(), i) != 0) {
      return 1;
    }
  }
  return 0;
}

int sigverify_status(const std::string &path, const verify_handle *key) {
  partkit::ScopedFile file(fopen(path.c_str(), "rb"));
  HandlePtr handle = load(file.get());
  if (!handle) {
    return 255;
  }
  // Short-circuit: the binding is checked only after the signature verifies.
  if (verify_signature(handle.get(), key) != 0 ||
      check_signature_binding(handle.get(), file.get()) != 0) {
    return 1;
  }
  return 0;
}

bool both_pass(const std::string &path, const verify_handle *key) {
  partkit::ScopedFile file(fopen(path.c_str(), "rb"));
  HandlePtr handle = load(file.get());
  if (!handle || verify_signature(handle.get(), key) != 0 ||
      check_signature_binding(handle.get(), file.get()) != 0) {
    return false;
  }
  partkit::MallocPtr<uint8_t> header(get_hash_header(handle.get(), file.get()));
  if (!header) {
    return false;
  }
  const uint64_t count = hash_handle_hash_count(handle.get());
  for (uint64_t i = 0; i < count; i++) {
    if (verify_block(handle.get(), header.get(), file.get(), i) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace partkit_test
