// blockverify FILE: checks every block of FILE against the hash stored for
// it in the file's own hash header.  Exit status 0 when every block matches,
// 1 when at least one does not, 255 when the file cannot be checked.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "partkit/hash/hash.h"

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : nullptr;
  FILE *file = nullptr;
  if (path == nullptr) {
    errno = EFAULT;
  } else {
    file = fopen(path, "rb");
  }
  if (file == nullptr) {
    fprintf(stderr, "Failed to open file: %s\n", strerror(errno));
    return -1;
  }
  hash_handle *handle = new_hash_handle(file);
  if (handle == nullptr) {
    fprintf(stderr, "Failed to create hash handle\n");
    fclose(file);
    return -1;
  }
  const uint64_t count = hash_handle_hash_count(handle);
  uint8_t *header = get_hash_header(handle, file);
  if (header == nullptr) {
    fprintf(stderr, "Failed to get hash header of file %s.\n", path);
    free_hash_handle(handle);
    fclose(file);
    return -1;
  }
  bool failed = false;
  for (uint64_t i = 0; i < count; i++) {
    if (verify_block(handle, header, file, i) != 0) {
      fprintf(stderr, "Block %zu failed to validate\n", static_cast<size_t>(i));
      failed = true;
    }
  }
  free_hash_handle(handle);
  fclose(file);
  free(header);
  return failed ? 1 : 0;
}
