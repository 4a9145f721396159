// Builds sectioned images with a hash header for tests, independently of the
// library: the layout, the exclusion rule and the block-number rule are
// written out here again in their plainest form, and hashes come from
// one-shot OpenSSL and libb2 calls.  Known-answer tests pin the one-shot
// hashes, so the builder and the library cannot agree on a mistake.
#ifndef PARTKIT_TESTS_SUPPORT_IMAGE_BUILDER_H_
#define PARTKIT_TESTS_SUPPORT_IMAGE_BUILDER_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace partkit_test {

using Bytes = std::vector<uint8_t>;

struct Exclusion {
  uint64_t start = 0;
  uint32_t length = 0;
  uint32_t period = 0;
  uint64_t end = 0;
};

struct ImageSpec {
  uint64_t size = 4 * 262144;  // bytes of the whole file
  uint32_t block_size = 65536;
  uint8_t hash_algo = 1;  // 0 BLAKE2b, 1 SHA-256, 2 SHA3-512
  uint16_t hash_size = 32;
  uint16_t hash_header_pos = 0x40;  // payload position of the header
  // Exclusions of the image.  Unless own_exclusions is false, more stand in
  // front of them in the table: the header's signature field and the file
  // range of the hash table (one entry per block they touch), as a signing
  // tool writes both after hashing.  The hash table then starts right behind
  // the exclusion table, which may leave unused entries' room between them.
  std::vector<Exclusion> exclusions;
  bool own_exclusions = true;
  // Payload bytes from the header's first byte to the exclusion table;
  // default: right behind the 560-byte header.
  uint32_t exclusion_table_offset = 560;
  // Payload position of the hash table; default: right behind the exclusion
  // table.
  std::optional<uint32_t> hash_table_pos;
  // Blocks described; default: enough blocks to cover the file.
  std::optional<uint64_t> hash_count;
  uint32_t seed = 1;  // content of the blocks
  // Section headers whose words at bytes 12..15 and 18..21 agree, so blocks
  // that begin a section carry their own number.
  bool numbered_sections = true;
};

// payload_to_file maps a payload position to its file position.
uint64_t payload_to_file(uint64_t payload_pos);

// write_payload stores |data| from payload position |pos| of |image|,
// skipping section headers.
void write_payload(Bytes &image, uint64_t pos, const Bytes &data);
// read_payload gathers |n| bytes stored from payload position |pos|.
Bytes read_payload(const Bytes &image, uint64_t pos, uint64_t n);

// reference_hash hashes |data| with one-shot calls: BLAKE2b with
// |hash_size| output bytes, SHA-256 or SHA3-512.
Bytes reference_hash(uint8_t algo, uint16_t hash_size, const Bytes &data);

// reference_prepare blanks the exclusions of block |index| (held in |block|)
// by the plain rule, then writes the block number where bytes 12..15 and
// 18..21 agree.
void reference_prepare(Bytes &block, uint64_t index,
                       const std::vector<Exclusion> &exclusions);

// build_image lays out content, section headers, the header and both tables,
// and stores each block's hash as a verifier that reads the blocks in order
// into one buffer computes it (a short last block keeps the tail of the
// buffer from the block before).
Bytes build_image(const ImageSpec &shape);

// rehash recomputes and stores every block hash of |image| after the caller
// changed content or exclusions; |shape| describes the image.
void rehash(Bytes &image, const ImageSpec &shape);

// table_exclusions lists every entry of the exclusion table of |shape|.
std::vector<Exclusion> table_exclusions(const ImageSpec &shape);

// Layout facts of a built image.
uint64_t header_file_offset(const ImageSpec &shape);
uint32_t exclusion_table_pos(const ImageSpec &shape);
uint32_t hash_table_pos(const ImageSpec &shape);
uint64_t hash_count(const ImageSpec &shape);

// signed_data returns the exclusion table bytes followed by the hash table
// bytes of a built image.
Bytes signed_data(const Bytes &image, const ImageSpec &shape);

// set_signature_field stores up to 512 bytes in the header's signature field.
void set_signature_field(Bytes &image, const ImageSpec &shape, const Bytes &sig);

// sign_with_key_file signs |data| (RSASSA-PKCS1-v1_5, SHA-256) with the
// private key in the PEM file |key_path|; false, with a line on standard
// error, when the key cannot be read or used.  For the sample and benchmark
// image makers.
bool sign_with_key_file(const char *key_path, const Bytes &data, Bytes *sig);

std::string to_hex(const Bytes &data);
Bytes from_hex(const std::string &hex);

}  // namespace partkit_test

#endif  // PARTKIT_TESTS_SUPPORT_IMAGE_BUILDER_H_
