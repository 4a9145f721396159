/* A C program outside the partkit tree, built against an installed copy of
 * the library: it checks every block and the signature of IMAGE with the PEM
 * public key in KEYFILE, and uses the directory and device headers on the
 * way.  It prints one line of results on standard output. */
#include <partkit/device/device.h>
#include <partkit/directory/directory.h>
#include <partkit/hash/hash.h>
#include <partkit/signature/signature.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: consumer_c IMAGE KEYFILE\n");
    return 2;
  }
  FILE *file = fopen(argv[1], "rb");
  if (file == NULL) {
    perror(argv[1]);
    return 2;
  }
  hash_handle *handle = new_hash_handle(file);
  uint8_t *header = handle != NULL ? get_hash_header(handle, file) : NULL;
  if (header == NULL) {
    free_hash_handle(handle);
    fclose(file);
    return 3;
  }
  uint64_t count = hash_handle_hash_count(handle);
  uint64_t failed = 0;
  for (uint64_t i = 0; i < count; i++) {
    if (verify_block(handle, header, file, i) != 0) {
      failed++;
    }
  }
  int signature = -2;
  FILE *key_file = fopen(argv[2], "r");
  if (key_file != NULL) {
    verify_handle *key = verify_handle_from_pem_file(key_file);
    if (key != NULL) {
      signature = verify_signature(handle, key);
    }
    free_verify_handle(key);
  }

  /* A fresh directory for 64 sections: the free list holds 1..63. */
  static partition_directory dir;
  init_directory(&dir, 64);
  uint32_t section = physical_section(&dir, 0, 5);
  static const uint8_t bytes[] = {0xde, 0xad, 0x00, 0x7f};
  char *hex = bytes_to_hex(bytes, sizeof bytes);

  printf("blocks %llu failed %llu signature %d section %u hex %s\n",
         (unsigned long long)count, (unsigned long long)failed, signature,
         (unsigned)section, hex != NULL ? hex : "(null)");
  free(hex);
  free(header);
  free_hash_handle(handle);
  fclose(file);
  return 0;
}
