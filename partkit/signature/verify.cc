// The signature over an image's exclusion table and hash table, checked with
// one public key, and keys read from PEM files.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>

#include <utility>

#include "partkit/common/checked.h"
#include "partkit/common/owners.h"
#include "partkit/signature/internal.h"
#include "partkit/signature/signature.h"

using partkit::UniquePtr;

namespace partkit {

verify_handle *wrap_key(UniquePtr<EVP_PKEY> key) {
  auto *handle =
      static_cast<verify_handle *>(calloc(1, sizeof(verify_handle)));
  if (handle == nullptr) {
    return nullptr;
  }
  handle->key = key.release();
  return handle;
}

}  // namespace partkit

verify_handle *verify_handle_from_pem_file(FILE *stream) {
  if (stream == nullptr) {
    return nullptr;
  }
  // The BIO takes the stream over: freeing it closes the stream.
  UniquePtr<BIO> bio(BIO_new_fp(stream, BIO_CLOSE));
  if (!bio) {
    fclose(stream);
    return nullptr;
  }
  UniquePtr<EVP_PKEY> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  bio.reset();
  if (!key) {
    // A stream without a key leaves PEM's "no start line" in the queue.
    ERR_clear_error();
    return nullptr;
  }
  return partkit::wrap_key(std::move(key));
}

void free_verify_handle(verify_handle *handle) {
  if (handle == nullptr) {
    return;
  }
  EVP_PKEY_free(handle->key);
  free(handle);
}

int stream_signed_data(const hash_handle *handle, signed_data_callback callback,
                       void *context) {
  const hash_header_info *info = handle->info;
  size_t exclusion_bytes = size_t{info->exclusion_count} * info->exclusion_size;
  size_t hash_bytes = 0;
  if (!partkit::checked_mul(static_cast<size_t>(info->hash_count),
                            size_t{info->hash_size}, &hash_bytes)) {
    // A loaded handle holds the whole table, so this cannot be reached
    // for one built by the loaders.
    return -1;
  }
  int r = callback(handle->exclusion_table, exclusion_bytes, context);
  if (r != 0) {
    return r;
  }
  return callback(handle->hash_table, hash_bytes, context);
}

int digest_update_callback(const uint8_t *data, size_t length, void *context) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context), data, length) !=
      1) {
    fprintf(stderr, "Failed to update verify context\n");
    ERR_print_errors_fp(stderr);
    return -1;
  }
  return 0;
}

int verify_signature(const hash_handle *handle, const verify_handle *key) {
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) {
    return -1;
  }
  int size = EVP_PKEY_get_size(key->key);
  if (size <= 0 || size > static_cast<int>(PARTKIT_SIGNATURE_SIZE)) {
    return -1;
  }
  if (EVP_DigestInit(ctx.get(), EVP_sha256()) != 1) {
    ERR_clear_error();
    return -1;
  }
  if (stream_signed_data(handle, digest_update_callback, ctx.get()) != 0) {
    return -1;
  }
  int r = EVP_VerifyFinal(ctx.get(), handle->signature,
                          static_cast<unsigned int>(size), key->key);
  // A bad signature leaves its reason in the error queue; the caller reports
  // the outcome, and a later ERR_print_errors_fp must not show it.
  ERR_clear_error();
  return r == 1 ? 0 : -1;
}
