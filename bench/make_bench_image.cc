// make_bench_image OUT SIZE BLOCK_SIZE ALGO HASH_SIZE [--sign KEY.pem]
//
// Writes a benchmark image of SIZE bytes: pseudo-random content, blocks of
// BLOCK_SIZE bytes hashed with ALGO (0 BLAKE2b, 1 SHA-256, 2 SHA3-512) into
// HASH_SIZE-byte entries.  The exclusions are those a signing tool writes:
// the signature field and the hash table's file range (one entry per block
// they touch), plus one periodic entry for the 32-byte section headers.
// The layout and the hashes come from the test image builder; only the
// content is filled here, word by word, so GiB images take seconds.
// With --sign the tables are signed with the RSA private key in KEY.pem.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/support/image_builder.h"

using partkit_test::Bytes;
using partkit_test::Exclusion;
using partkit_test::ImageSpec;

namespace {

void put_le(Bytes &b, uint64_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) {
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

void fill_content(Bytes &image, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  size_t i = 0;
  for (; i + 8 <= image.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(&image[i], &x, 8);
  }
  for (; i < image.size(); i++) {
    image[i] = static_cast<uint8_t>(i);
  }
}


}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr,
            "usage: make_bench_image OUT SIZE BLOCK_SIZE ALGO HASH_SIZE "
            "[--sign KEY.pem]\n");
    return 2;
  }
  ImageSpec shape;
  shape.size = strtoull(argv[2], nullptr, 0);
  shape.block_size = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
  shape.hash_algo = static_cast<uint8_t>(atoi(argv[4]));
  shape.hash_size = static_cast<uint16_t>(atoi(argv[5]));
  shape.exclusions = {Exclusion{0, 32, 262144, UINT64_MAX}};
  const char *key = nullptr;
  if (argc >= 8 && strcmp(argv[6], "--sign") == 0) {
    key = argv[7];
  }

  Bytes image(shape.size);
  fill_content(image, shape.size ^ shape.block_size ^ shape.hash_algo);
  const uint64_t h = partkit_test::header_file_offset(shape);
  put_le(image, 0x22, shape.hash_header_pos, 2);
  memcpy(&image[h], "chksum\0\0", 8);
  memset(&image[h + 8], 0, 512);
  put_le(image, h + 0x208, partkit_test::hash_count(shape), 8);
  image[h + 0x210] = 0;
  image[h + 0x211] = shape.hash_algo;
  put_le(image, h + 0x212, shape.hash_size, 2);
  put_le(image, h + 0x214, shape.block_size, 4);
  const std::vector<Exclusion> exclusions =
      partkit_test::table_exclusions(shape);
  put_le(image, h + 0x220, exclusions.size(), 2);
  put_le(image, h + 0x222, 24, 2);
  put_le(image, h + 0x224, partkit_test::hash_table_pos(shape), 4);
  put_le(image, h + 0x228, shape.exclusion_table_offset, 4);
  Bytes table(exclusions.size() * 24);
  for (size_t i = 0; i < exclusions.size(); i++) {
    put_le(table, i * 24, exclusions[i].start, 8);
    put_le(table, i * 24 + 8, exclusions[i].length, 4);
    put_le(table, i * 24 + 12, exclusions[i].period, 4);
    put_le(table, i * 24 + 16, exclusions[i].end, 8);
  }
  partkit_test::write_payload(image, partkit_test::exclusion_table_pos(shape),
                              table);
  partkit_test::rehash(image, shape);
  if (key != nullptr) {
    Bytes sig;
    if (!partkit_test::sign_with_key_file(key, partkit_test::signed_data(image, shape), &sig)) {
      return 1;
    }
    partkit_test::set_signature_field(image, shape, sig);
  }

  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE *out = fopen(tmp.c_str(), "wb");
  if (out == nullptr || fwrite(image.data(), 1, image.size(), out) !=
                            image.size() ||
      fclose(out) != 0 || rename(tmp.c_str(), argv[1]) != 0) {
    perror(argv[1]);
    return 1;
  }
  printf("%s: %zu exclusions, %llu blocks\n", argv[1], exclusions.size(),
         static_cast<unsigned long long>(partkit_test::hash_count(shape)));
  return 0;
}
