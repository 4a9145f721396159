// Fuzz target: public keys.  The input is parsed as a DER RSAPublicKey and,
// through an in-memory stream, as PEM text; each key that parses checks a
// signature taken from the input against a small fixed handle, so odd key
// sizes reach verify_signature.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "partkit/hash/hash.h"
#include "partkit/signature/signature.h"

namespace {

// check_with_key runs verify_signature with |key| over a handle with tiny
// tables whose signature field holds the first 512 input bytes.
void check_with_key(const verify_handle *key, const uint8_t *data,
                    size_t size) {
  hash_header_info info{};
  info.hash_count = 1;
  info.block_size = 4096;
  info.exclusion_count = 1;
  info.exclusion_size = PARTKIT_EXCLUSION_SIZE;
  info.hash_size = 32;
  std::vector<uint8_t> exclusions(PARTKIT_EXCLUSION_SIZE, 0x11);
  std::vector<uint8_t> hashes(32, 0x22);
  std::vector<uint8_t> signature(PARTKIT_SIGNATURE_SIZE, 0);
  memcpy(signature.data(), data,
         size < PARTKIT_SIGNATURE_SIZE ? size : PARTKIT_SIGNATURE_SIZE);
  hash_handle handle{};
  handle.info = &info;
  handle.exclusion_table = exclusions.data();
  handle.hash_table = hashes.data();
  handle.signature = signature.data();
  int r = verify_signature(&handle, key);
  FUZZ_CHECK(r == 0 || r == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT_MAX) {
    return 0;
  }
  verify_handle *der = verify_handle_from_der(data, static_cast<int>(size));
  if (der != nullptr) {
    FUZZ_CHECK(der->key != nullptr);
    check_with_key(der, data, size);
    free_verify_handle(der);
  }
  if (size == 0) {
    return 0;
  }
  // fmemopen reads from a copy it may not change.
  std::vector<uint8_t> text(data, data + size);
  FILE *stream = fmemopen(text.data(), text.size(), "rb");
  if (stream == nullptr) {
    abort();
  }
  verify_handle *pem = verify_handle_from_pem_file(stream);  // closes stream
  if (pem != nullptr) {
    FUZZ_CHECK(pem->key != nullptr);
    check_with_key(pem, data, size);
    free_verify_handle(pem);
  }
  return 0;
}
