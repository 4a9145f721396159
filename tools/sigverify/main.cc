// sigverify FILE: checks the signature over FILE's exclusion and hash tables
// with each key of the kernel keyring "VSF_PARTITION_KEYS" in turn.
// sigverify KEYFILE FILE: checks it with the one PEM public key in KEYFILE.
// Exit status 0 when a key verifies the signature and the header binds every
// byte of FILE to the signed tables (check_signature_binding), 1 when keys
// were tried and none did or the header does not bind the file, 255 when
// nothing could be checked.  Diagnostics go to
// standard error; nothing is written to standard output.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "partkit/hash/hash.h"
#include "partkit/signature/signature.h"

namespace {

const char kFailed[] = "Failed to validate signature\n";

// open_image loads the hash handle of |path| and keeps the file open, so
// that the header the handle came from can be checked for binding.  Returns
// false, with nothing left open, when either fails.
bool open_image(const char *path, FILE **file, hash_handle **handle) {
  *file = fopen(path, "rb");
  *handle = *file == nullptr ? nullptr : new_hash_handle(*file);
  if (*handle == nullptr) {
    if (*file != nullptr) {
      fclose(*file);
    }
    return false;
  }
  return true;
}

int keyring_mode(const char *path) {
  FILE *file;
  hash_handle *handle;
  if (!open_image(path, &file, &handle)) {
    fprintf(stderr, "Failed to build hash handle from file: %s\n", path);
    return -1;
  }
  const long count = partition_key_count();
  int status = -1;
  for (long i = 0; i < count; i++) {
    verify_handle *key = partition_key(static_cast<size_t>(i));
    if (key == nullptr) {
      continue;
    }
    int r = verify_signature(handle, key);
    free_verify_handle(key);
    status = 1;
    if (r == 0) {
      // The signature is valid; it vouches for the file only when the
      // header binds every block to the signed tables.  That does not
      // depend on the key, so no further key is tried.
      if (check_signature_binding(handle, file) == 0) {
        free_hash_handle(handle);
        fclose(file);
        return 0;
      }
      break;
    }
  }
  fputs(kFailed, stderr);
  free_hash_handle(handle);
  fclose(file);
  return status;
}

int pem_mode(const char *key_path, const char *path) {
  FILE *stream = fopen(key_path, "r");
  if (stream == nullptr) {
    fprintf(stderr, "Failed to open cert file: %s\n", strerror(errno));
    return -1;
  }
  // The stream is closed by the time this returns.
  verify_handle *key = verify_handle_from_pem_file(stream);
  if (key == nullptr) {
    fputs("Failed to build verify handle from cert file\n", stderr);
    return -1;
  }
  FILE *file;
  hash_handle *handle;
  if (!open_image(path, &file, &handle)) {
    fputs("Failed to build hash handle from file\n", stderr);
    free_verify_handle(key);
    return -1;
  }
  int status = 0;
  if (verify_signature(handle, key) != 0 ||
      check_signature_binding(handle, file) != 0) {
    fputs(kFailed, stderr);
    status = 1;
  }
  free_verify_handle(key);
  free_hash_handle(handle);
  fclose(file);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2) {
    return keyring_mode(argv[1]);
  }
  if (argc == 3) {
    return pem_mode(argv[1], argv[2]);
  }
  fputs(
      "Either provide path to pem file with key, or just one argument to use "
      "kernel keystore\n",
      stderr);
  return -1;
}
