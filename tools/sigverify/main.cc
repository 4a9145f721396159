// sigverify FILE: checks the signature over FILE's exclusion and hash tables
// with each key of the kernel keyring "VSF_PARTITION_KEYS" in turn.
// sigverify KEYFILE FILE: checks it with the one PEM public key in KEYFILE.
// Exit status 0 when a key verifies the signature, 1 when keys were tried
// and none did, 255 when nothing could be checked.  Diagnostics go to
// standard error; nothing is written to standard output.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "partkit/hash/hash.h"
#include "partkit/signature/signature.h"

namespace {

const char kFailed[] = "Failed to validate signature\n";

int keyring_mode(const char *path) {
  hash_handle *handle = open_hash_handle(path);
  if (handle == nullptr) {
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
    if (r == 0) {
      free_hash_handle(handle);
      return 0;
    }
    status = 1;
  }
  fputs(kFailed, stderr);
  free_hash_handle(handle);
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
  hash_handle *handle = open_hash_handle(path);
  if (handle == nullptr) {
    fputs("Failed to build hash handle from file\n", stderr);
    free_verify_handle(key);
    return -1;
  }
  int status = 0;
  if (verify_signature(handle, key) != 0) {
    fputs(kFailed, stderr);
    status = 1;
  }
  free_verify_handle(key);
  free_hash_handle(handle);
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
