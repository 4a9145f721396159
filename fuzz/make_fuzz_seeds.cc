// make_fuzz_seeds DIR writes the seed corpus of every fuzz target into
// DIR/<target>/: valid images of each hash algorithm (with exclusions, and
// one whose hash table crosses into section 1), block-hashing inputs cut
// from them, public keys in DER and PEM, the example directory with
// parameters, and fragment lists.  Everything is made by the test support,
// so no binary corpus is kept in the tree.  Exits 1 on any failure.
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/directory/directory.h"
#include "tests/support/directory_fixtures.h"
#include "tests/support/image_builder.h"
#include "tests/support/keys.h"
#include "tests/support/process.h"

namespace {

using partkit_test::Bytes;
using partkit_test::ImageSpec;

// Root directory of the corpus, taken from the command line before any seed is written; every seed
// path is formed beneath it.
std::filesystem::path g_root;
// Number of files written, reported by main on success.
int g_written = 0;

// Writes one seed as DIR/<target>/<name>, making the target directory first if needed. A repeated
// target and name writes over the earlier file but still adds to the count.
void seed(const std::string &target, const std::string &name,
          const Bytes &data) {
  std::filesystem::path dir = g_root / target;
  std::filesystem::create_directories(dir);
  partkit_test::write_file((dir / name).string(), data);
  g_written++;
}

// Stores the low `width` bytes of v, least significant first, at offset `at`; at() throws
// std::out_of_range rather than writing past the end of b.
void put_le(Bytes &b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) {
    b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
  }
}

struct NamedSpec {
  const char *name;
  ImageSpec shape;
};

// All four algorithm images are 8192 bytes in blocks of 2048. The copies below read specs[2]
// (sha256) and specs[0] (blake2b-64), so they depend on the order of kAlgos.
std::vector<NamedSpec> image_specs() {
  std::vector<NamedSpec> specs;
  const struct {
    const char *name;
    uint8_t algo;
    uint16_t hash_size;
  } kAlgos[] = {{"blake2b-64", 0, 64},
                {"blake2b-20", 0, 20},
                {"sha256", 1, 32},
                {"sha3-512", 2, 64}};
  for (const auto &a : kAlgos) {
    ImageSpec s;
    s.size = 8192;
    s.block_size = 2048;
    s.hash_algo = a.algo;
    s.hash_size = a.hash_size;
    s.seed = a.algo + 7u;
    specs.push_back({a.name, s});
  }
  ImageSpec periodic = specs[2].shape;
  periodic.exclusions = {{2100, 16, 0, 0}, {100, 8, 1024, 8000}};
  specs.push_back({"sha256-exclusions", periodic});
  ImageSpec unnumbered = specs[0].shape;
  unnumbered.numbered_sections = false;
  unnumbered.hash_count = 2;
  specs.push_back({"blake2b-short-table", unnumbered});
  // A hash table that starts near the end of section 0's payload, so that
  // gathering it crosses a section header.
  ImageSpec crossing;
  crossing.size = 262144 + 4096;
  crossing.block_size = 8192;
  crossing.hash_algo = 1;
  crossing.hash_size = 32;
  // 262112 - 200 = 261912, so the table starts 200 bytes before byte 262112 of the 266240-byte
  // image.
  crossing.hash_table_pos = 262112 - 200;
  specs.push_back({"sha256-two-sections", crossing});
  return specs;
}

void image_seeds() {
  for (const auto &s : image_specs()) {
    Bytes image = partkit_test::build_image(s.shape);
    seed("image_fuzzer", s.name, image);
    seed("hash_file_fuzzer", s.name, image);
    // Only the two-section image (266240 bytes) exceeds this, so it gets no block-hashing seed.
    if (s.shape.size > 65536) {
      continue;
    }
    // Block-hashing input: the header with block 1 as its index, the
    // exclusion table, block 1.
    uint64_t h = partkit_test::header_file_offset(s.shape);
    // Takes 560 bytes from the header's file offset; the field at 0x218 (byte 536) lies inside
    // that range.
    Bytes input(image.begin() + static_cast<long>(h),
                image.begin() + static_cast<long>(h) + 560);
    put_le(input, 0x218, 1, 8);
    std::vector<partkit_test::Exclusion> table =
        partkit_test::table_exclusions(s.shape);
    // Each exclusion entry takes 24 bytes here, so a table of two entries adds 48 bytes.
    Bytes excl = partkit_test::read_payload(
        image, partkit_test::exclusion_table_pos(s.shape), table.size() * 24);
    input.insert(input.end(), excl.begin(), excl.end());
    // Bytes block_size to 2 * block_size are block 1, matching the index of 1 set above. For a
    // 2048-byte block and no exclusions, the input is 560 + 2048 = 2608 bytes.
    input.insert(input.end(), image.begin() + s.shape.block_size,
                 image.begin() + 2 * s.shape.block_size);
    seed("block_hash_fuzzer", s.name, input);
  }
  // A header alone, no image around it.
  Bytes lone(600, 0);
  // The buffer is already zero, so this leaves the field at 0x22 holding 0.
  put_le(lone, 0x22, 0, 2);
  memcpy(lone.data() + 32, "chksum", 6);
  seed("image_fuzzer", "lone-header", lone);
}

void key_seeds() {
  for (unsigned bits : {1024u, 2048u}) {
    partkit_test::PkeyPtr key = partkit_test::generate_rsa_key(bits);
    // If a key cannot be generated, the loop stops, so a failure at 1024 bits also skips the
    // 2048-bit seeds.
    if (!key) {
      return;
    }
    std::string b = std::to_string(bits);
    seed("key_fuzzer", "rsa" + b + ".der",
         partkit_test::public_key_der_rsa(key.get()));
    seed("key_fuzzer", "rsa" + b + ".spki.der",
         partkit_test::public_key_der_spki(key.get()));
    std::string pem = partkit_test::public_key_pem(key.get());
    seed("key_fuzzer", "rsa" + b + ".pem", Bytes(pem.begin(), pem.end()));
  }
}

// Lays out the directory bytes followed by a 27-byte parameter block. The fields are at offsets 0,
// 2, 6, 10, 14, 16, 20 and 24; bytes 25 and 26 stay zero. After the block come 8 bytes per
// fragment.
Bytes directory_input(const partition_directory &dir, int number,
                      uint32_t section, uint32_t relative, int32_t wanted,
                      uint16_t capacity, uint32_t lower, int32_t init,
                      const std::vector<fragment> &frags) {
  Bytes input(dir.bytes, dir.bytes + PDIR_SIZE);
  Bytes params(27, 0);
  put_le(params, 0, static_cast<uint64_t>(number), 2);
  put_le(params, 2, section, 4);
  put_le(params, 6, relative, 4);
  // Signed values go through uint32_t, so a negative number is stored as its two's-complement
  // bytes.
  put_le(params, 10, static_cast<uint32_t>(wanted), 4);
  put_le(params, 14, capacity, 2);
  put_le(params, 16, lower, 4);
  put_le(params, 20, static_cast<uint32_t>(init), 4);
  // Only the low 8 bits of the fragment count are stored.
  params[24] = static_cast<uint8_t>(frags.size());
  for (const fragment &f : frags) {
    Bytes b(8, 0);
    put_le(b, 0, static_cast<uint32_t>(f.first_section), 4);
    put_le(b, 4, static_cast<uint32_t>(f.section_count), 4);
    params.insert(params.end(), b.begin(), b.end());
  }
  input.insert(input.end(), params.begin(), params.end());
  return input;
}

void directory_seeds() {
  partition_directory example = partkit_test::example_directory();
  seed("directory_fuzzer", "example-delete-3",
       directory_input(example, 3, 22, 7, 6, 8, 0, 100, {}));
  seed("directory_fuzzer", "example-set-4",
       directory_input(example, 4, 40, 0, 20, 4, 30, 64,
                       {{14, 2}, {25, 3}, {40, 10}}));
  seed("directory_fuzzer", "example-redefine-1",
       directory_input(example, 1, 5, 9, 3, 1404, 50, 2, {{14, 6}}));
  partition_directory empty;
  init_directory(&empty, 4096);
  seed("directory_fuzzer", "empty-4096",
       directory_input(empty, 7, 4095, 0, 4095, 2, 0, 1, {{1, 4095}}));
}

Bytes fragment_input(const std::vector<fragment> &a,
                     const std::vector<fragment> &b, int8_t capacity,
                     const std::vector<int32_t> &sections) {
  // Three leading bytes hold the two list lengths and the capacity; a negative capacity is stored
  // as its two's-complement byte. Each fragment of a, then each of b, takes 8 bytes, and each
  // section takes 4. For example, "touching" is 3 + 4*8 + 2*4 = 43 bytes.
  Bytes input = {static_cast<uint8_t>(a.size()), static_cast<uint8_t>(b.size()),
                 static_cast<uint8_t>(capacity)};
  for (const auto *list : {&a, &b}) {
    for (const fragment &f : *list) {
      Bytes e(8, 0);
      put_le(e, 0, static_cast<uint32_t>(f.first_section), 4);
      put_le(e, 4, static_cast<uint32_t>(f.section_count), 4);
      input.insert(input.end(), e.begin(), e.end());
    }
  }
  for (int32_t s : sections) {
    Bytes e(4, 0);
    put_le(e, 0, static_cast<uint32_t>(s), 4);
    input.insert(input.end(), e.begin(), e.end());
  }
  return input;
}

void fragment_seeds() {
  seed("fragment_list_fuzzer", "free-and-used",
       fragment_input({{14, 6}, {25, 5}, {35, 65}}, {{1, 10}, {11, 3}, {20, 5}},
                      4, {3, 4, 5, 9, 10, 2}));
  seed("fragment_list_fuzzer", "touching",
       fragment_input({{1, 1}, {3, 2}}, {{2, 1}, {5, 10}}, 1, {7, 8}));
  seed("fragment_list_fuzzer", "extremes",
       fragment_input({{INT32_MAX - 1, 5}, {-4, 2}}, {{0, INT32_MAX}}, 2,
                      {INT32_MAX, INT32_MIN, -1, 0}));
}

}  // namespace

int main(int argc, char **argv) {
  // A wrong argument count exits with 2, distinct from the failure exit of 1.
  if (argc != 2) {
    fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
    return 2;
  }
  g_root = argv[1];
  image_seeds();
  key_seeds();
  directory_seeds();
  fragment_seeds();
  // The test support reports problems as gtest assertions made outside any test, which gtest
  // records in the ad hoc result. Those failures are checked only here, after every seed has been
  // attempted.
  if (testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
    fprintf(stderr, "make_fuzz_seeds: the test support failed\n");
    return 1;
  }
  printf("make_fuzz_seeds: %d seeds in %s\n", g_written, argv[1]);
  return 0;
}
