// Signature checks with every key of the partition keyring, falling back to
// the temporary certificate keyring when none fits.
#include <errno.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "partkit/common/checked.h"
#include "partkit/common/owners.h"
#include "partkit/signature/signature.h"

namespace {

using partkit::MallocPtr;
using partkit::UniquePtr;

constexpr size_t kDigestSize = SHA256_DIGEST_LENGTH;

struct VerifyHandleDeleter {
  void operator()(verify_handle *h) const { free_verify_handle(h); }
};
using KeyPtr = std::unique_ptr<verify_handle, VerifyHandleDeleter>;

// digest_fits_key checks |signature| over |digest| with one partition key.
// Returns 1 when it verifies, 0 when it does not or when this key cannot be
// used (after saying why).
int digest_fits_key(const verify_handle &key, const uint8_t *digest, int algo,
                    const uint8_t *signature, size_t sig_len) {
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.key, nullptr));
  if (!ctx) {
    fprintf(stderr, "Failed to create new EVP_PKEY_CTX ");
    return 0;
  }
  if (EVP_PKEY_verify_init(ctx.get()) <= 0) {
    fprintf(stderr, "Failed to initalize EVP_PKEY_CTX\n");
    return 0;
  }
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    fprintf(stderr, "Failed to set RSA padding for EVP_PKEY_CTX\n");
    return 0;
  }
  const int64_t key_size = EVP_PKEY_get_size(key.key);
  if (key_size < 0 || sig_len != static_cast<uint64_t>(key_size)) {
    fprintf(stderr, "Warning: sig_len %ld differs from pkey_size %ld\n",
            static_cast<long>(sig_len), static_cast<long>(key_size));
    // Only the first key_size bytes are verified, so a longer buffer is
    // fine; a shorter one does not hold a signature of this key.
    if (key_size > 0 && sig_len < static_cast<uint64_t>(key_size)) {
      fprintf(stderr, "Signature length is not valid.\n");
      return 0;
    }
  }
  if (algo != VESK_HASH_SHA256) {
    fprintf(stderr, "Not a valid vesk_hash_algo\n");
    return 0;
  }
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) {
    fprintf(stderr, "Failed to set EVP_PKEY_CTX signature to SHA256\n");
    return 0;
  }
  // Only the first key_size bytes of the signature are read.
  const size_t used = key_size > 0 ? static_cast<size_t>(key_size) : 0;
  int r = EVP_PKEY_verify(ctx.get(), signature, used, digest, kDigestSize);
  if (r < 0) {
    fprintf(stderr, "EVP_PKEY_verify indicates error: %d\n", r);
    return 0;
  }
  return r > 0 ? 1 : 0;
}

}  // namespace

extern "C" int verify_signature_keyring(const hash_handle *handle) {
  const long count = partition_key_count();
  for (long i = 0; i < count; i++) {
    KeyPtr key(partition_key(static_cast<size_t>(i)));
    if (key && verify_signature(handle, key.get()) == 0) {
      return 1;
    }
  }

  // No partition key fits: the certificate keyring checks the SHA-256 of
  // the signed data, the exclusion table followed by the hash table.
  const hash_header_info &info = *handle->info;
  const uint64_t exclusion_bytes =
      uint64_t{info.exclusion_count} * info.exclusion_size;
  uint64_t hash_bytes = 0;
  uint64_t total = 0;
  bool fits = partkit::checked_mul(info.hash_count, uint64_t{info.hash_size},
                                   &hash_bytes) &&
              partkit::checked_add(exclusion_bytes, hash_bytes, &total) &&
              total <= SIZE_MAX;
  if (fits && total == 0) {
    fprintf(stderr, "Cannot allocate 0 bytes!\n");
    return 0;
  }
  MallocPtr<uint8_t> data(
      fits ? static_cast<uint8_t *>(malloc(static_cast<size_t>(total)))
           : nullptr);
  if (!data) {
    if (!fits) {
      errno = ENOMEM;
    }
    fprintf(stderr, "Failed to allocate data buffer: %s\n", strerror(errno));
    return 0;
  }
  if (exclusion_bytes != 0) {
    memcpy(data.get(), handle->exclusion_table,
           static_cast<size_t>(exclusion_bytes));
  }
  if (hash_bytes != 0) {
    memcpy(data.get() + exclusion_bytes, handle->hash_table,
           static_cast<size_t>(hash_bytes));
  }
  MallocPtr<uint8_t> digest(static_cast<uint8_t *>(malloc(kDigestSize)));
  if (!digest) {
    fprintf(stderr, "Failed to allocate *hash_buf_ptr buffer: %s\n",
            strerror(errno));
    return 0;
  }
  SHA256(data.get(), static_cast<size_t>(total), digest.get());
  data.reset();
  return verify_digest_cert_keyring(digest.get(), VESK_HASH_SHA256,
                                    handle->signature, PARTKIT_SIGNATURE_SIZE);
}

extern "C" int verify_digest_keyring(const uint8_t *digest, int algo,
                                     const uint8_t *signature, size_t sig_len) {
  const long count = partition_key_count();
  for (long i = 0; i < count; i++) {
    KeyPtr key(partition_key(static_cast<size_t>(i)));
    if (key && digest_fits_key(*key, digest, algo, signature, sig_len) == 1) {
      return 1;
    }
  }
  return verify_digest_cert_keyring(digest, algo, signature, sig_len);
}
