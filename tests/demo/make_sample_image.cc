// make_sample_image OUT [--sign KEY.pem] [--tamper-block N] [--tamper-table]
//
// Writes a small sample image for trying the tools: 1 MiB of content in four
// sections, SHA-256 hashes over 64 KiB blocks, section headers excluded.
// With --sign, the exclusion and hash tables are signed with the RSA private
// key in KEY.pem (RSASSA-PKCS1-v1_5, SHA-256).  --tamper-block N changes one
// byte of block N after hashing; --tamper-table changes one byte of the hash
// table after signing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/support/image_builder.h"

using partkit_test::Bytes;

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: make_sample_image OUT [--sign KEY.pem] [--tamper-block N] "
            "[--tamper-table]\n");
    return 2;
  }
  partkit_test::ImageSpec shape;
  shape.size = 4 * 262144;
  shape.block_size = 65536;
  shape.hash_algo = 1;
  shape.hash_size = 32;
  shape.exclusions = {{0, 32, 262144, ~0ull}};
  Bytes image = partkit_test::build_image(shape);
  for (int i = 2; i < argc; i++) {
    std::string opt = argv[i];
    if (opt == "--sign" && i + 1 < argc) {
      Bytes sig;
      if (!partkit_test::sign_with_key_file(
              argv[++i], partkit_test::signed_data(image, shape), &sig)) {
        return 1;
      }
      partkit_test::set_signature_field(image, shape, sig);
    } else if (opt == "--tamper-block" && i + 1 < argc) {
      uint64_t block = strtoull(argv[++i], nullptr, 10);
      image.at(block * shape.block_size + 1000) ^= 0x01;
    } else if (opt == "--tamper-table") {
      image.at(partkit_test::payload_to_file(partkit_test::hash_table_pos(shape)) + 5) ^= 0x01;
    } else {
      fprintf(stderr, "make_sample_image: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  FILE *out = fopen(argv[1], "wb");
  if (out == nullptr || fwrite(image.data(), 1, image.size(), out) != image.size() ||
      fclose(out) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
