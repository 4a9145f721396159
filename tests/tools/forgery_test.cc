// Forgeries made from one validly signed image by editing what the
// signature does not cover: the header's fields and the blocks.  Each keeps
// the signed bytes (the exclusion table followed by the hash table) as they
// were, so the signature itself still verifies, and each passes blockverify.
// sigverify must not vouch for any of them: it names why on one line, then
// "Failed to validate signature", and ends with status 1.

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/signature/signature.h"
#include "tests/support/image_builder.h"
#include "tests/support/keyring.h"
#include "tests/support/keys.h"
#include "tests/support/process.h"

namespace {

using partkit_test::Bytes;
using partkit_test::Exclusion;
using partkit_test::ImageSpec;

const char kFailed[] = "Failed to validate signature\n";
const char kPrefix[] = "Signature cannot vouch for this file: ";

void put_le(Bytes &b, uint64_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) {
    b.at(at + static_cast<uint64_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
  }
}

uint64_t get_le(const Bytes &b, uint64_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; i++) {
    v |= static_cast<uint64_t>(b.at(at + static_cast<uint64_t>(i))) << (8 * i);
  }
  return v;
}

Bytes slice(const Bytes &b, uint64_t from, uint64_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

class ForgeryTest : public testing::Test {
 protected:
  ForgeryTest() : key_(partkit_test::test_rsa_key(2048, 0)) {
    pem_ = dir_.file("key.pem");
    partkit_test::write_public_key_pem(key_, pem_);
  }

  Bytes signed_image(const ImageSpec &shape) {
    Bytes image = partkit_test::build_image(shape);
    sign(image, shape);
    return image;
  }
  void sign(Bytes &image, const ImageSpec &shape) {
    partkit_test::set_signature_field(
        image, shape,
        partkit_test::sign_sha256(key_, partkit_test::signed_data(image, shape)));
  }

  static partkit_test::ProcessResult run(const std::string &tool,
                                         std::vector<std::string> args) {
    args.insert(args.begin(), partkit_test::tool_path(tool));
    return partkit_test::run_process(args);
  }

  // The library's own signature check of the file at |path|, as sigverify
  // makes it before it looks at the header.
  int signature_alone(const std::string &path) {
    hash_handle *handle = open_hash_handle(path.c_str());
    EXPECT_NE(handle, nullptr);
    if (handle == nullptr) {
      return 99;
    }
    Bytes der = partkit_test::public_key_der_rsa(key_);
    verify_handle *key =
        verify_handle_from_der(der.data(), static_cast<int>(der.size()));
    int r = verify_signature(handle, key);
    free_verify_handle(key);
    free_hash_handle(handle);
    return r;
  }

  // Asserts that the honest image and its forgery both pass blockverify and
  // carry a valid signature, that sigverify accepts the honest one, and that
  // it refuses the forgery in both modes with |reason|.
  void expect_refused(const Bytes &honest, const Bytes &forged,
                      const std::string &reason) {
    const std::string good = dir_.file("honest"), bad = dir_.file("forged");
    partkit_test::write_file(good, honest);
    partkit_test::write_file(bad, forged);
    for (const std::string &path : {good, bad}) {
      SCOPED_TRACE(path);
      partkit_test::ProcessResult r = run("blockverify", {path});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(signature_alone(path), 0);
    }
    partkit_test::ProcessResult r = run("sigverify", {pem_, good});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    const std::string refusal = kPrefix + reason + "\n" + kFailed;
    r = run("sigverify", {pem_, bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(r.out, "");
    key_serial_t ring = partkit_test::make_partition_keyring();
    ASSERT_GT(ring, 0);
    ASSERT_GT(partkit_test::add_user_key(
                  ring, "k", partkit_test::public_key_der_rsa(key_)),
              0);
    r = run("sigverify", {bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(r.out, "");
  }

  const EVP_PKEY *key_;
  partkit_test::TempDir dir_;
  std::string pem_;
};

// The 160 signed bytes of five SHA-256 entries, read again as 160 one-byte
// BLAKE2b entries over 2 KiB blocks.  Each block then needs only about 256
// tries of two free bytes to match its entry, whatever else it holds: here
// everything behind the header and tables is replaced.
TEST_F(ForgeryTest, ShortHashesLetAnyContentThrough) {
  ImageSpec shape;
  shape.size = 262144 + 65536;
  shape.block_size = 65536;
  shape.hash_algo = 1;
  shape.hash_size = 32;
  const Bytes honest = signed_image(shape);
  const uint64_t h = partkit_test::header_file_offset(shape);
  const Bytes table = partkit_test::read_payload(
      honest, partkit_test::hash_table_pos(shape), 5 * 32);

  Bytes forged = honest;
  const uint32_t block = 2048;
  forged.at(h + 0x211) = 0;            // BLAKE2b
  put_le(forged, h + 0x212, 1, 2);     // one byte per entry
  put_le(forged, h + 0x214, block, 4);
  put_le(forged, h + 0x208, table.size(), 8);
  for (uint64_t at = 4096; at < forged.size(); at++) {
    forged[at] = static_cast<uint8_t>("forged content "[at % 15]);
  }
  const std::vector<Exclusion> exclusions =
      partkit_test::table_exclusions(shape);
  uint64_t tries = 0;
  for (uint64_t i = 0; i < table.size(); i++) {
    const uint64_t free_bytes = i * block + block - 8;
    bool found = false;
    for (uint32_t t = 0; t < 65536 && !found; t++, tries++) {
      put_le(forged, free_bytes, t, 2);
      Bytes b = slice(forged, i * block, block);
      partkit_test::reference_prepare(b, i, exclusions);
      found = partkit_test::reference_hash(0, 1, b)[0] == table[i];
    }
    ASSERT_TRUE(found) << "block " << i;
  }
  // About 256 tries a block; far fewer than 2^16 in any case.
  EXPECT_LT(tries, table.size() * 1024);
  expect_refused(honest, forged, "BLAKE2b hash size 1 is outside 16..64");
}

// Bytes behind the last block are checked by nobody.
TEST_F(ForgeryTest, ATailBehindTheLastBlockIsNotChecked) {
  ImageSpec shape;
  shape.size = 262144 + 65536;
  shape.block_size = 65536;
  const Bytes honest = signed_image(shape);
  Bytes forged = honest;
  forged.resize(forged.size() + 262144, 0xee);
  expect_refused(honest, forged,
                 "5 blocks of 65536 bytes do not cover its 589824 bytes");
}

// Moving the boundary between the tables: four more exclusion entries made
// of the first 96 signed hash bytes, the hash table 96 bytes later and three
// entries shorter.  Block i of the forgery is then checked against entry
// i + 3 of the honest table.  Blocks 1.. of the forgery are the honest blocks
// 4..; block 0 holds the edited header, so it passes only where the honest
// image has a block that looks like it after blanking: here a signer was
// given such a block 3 (content a user of the signing service could supply).
TEST_F(ForgeryTest, MovingTheTableBoundaryShiftsTheBlocks) {
  ImageSpec shape;
  shape.size = 8 * 65536;
  shape.block_size = 65536;
  shape.numbered_sections = false;  // no block carries its number
  const uint64_t bs = shape.block_size;
  const uint64_t h = partkit_test::header_file_offset(shape);
  Bytes honest = partkit_test::build_image(shape);
  ASSERT_EQ(partkit_test::table_exclusions(shape).size(), 2u);

  auto edit_header = [&](Bytes &image) {
    put_le(image, h + 0x220, 6, 2);
    put_le(image, h + 0x224, partkit_test::hash_table_pos(shape) + 96, 4);
    put_le(image, h + 0x208, 5, 8);
  };
  // The forgery's exclusions: the two honest ones, then honest hash entries
  // 0..2 (which depend on blocks 0..2 only) read as four entries.
  const Bytes moved = partkit_test::read_payload(
      honest, partkit_test::hash_table_pos(shape), 96);
  std::vector<Exclusion> forged_exclusions =
      partkit_test::table_exclusions(shape);
  for (uint64_t e = 0; e < 4; e++) {
    forged_exclusions.push_back(
        {get_le(moved, e * 24, 8), static_cast<uint32_t>(get_le(moved, e * 24 + 8, 4)),
         static_cast<uint32_t>(get_le(moved, e * 24 + 12, 4)),
         get_le(moved, e * 24 + 16, 8)});
  }
  Bytes block0 = slice(honest, 0, bs);
  edit_header(block0);
  partkit_test::reference_prepare(block0, 0, forged_exclusions);
  std::copy(block0.begin(), block0.end(),
            honest.begin() + static_cast<std::ptrdiff_t>(3 * bs));
  partkit_test::rehash(honest, shape);
  ASSERT_EQ(partkit_test::read_payload(honest, partkit_test::hash_table_pos(shape),
                                       96),
            moved);
  sign(honest, shape);

  Bytes forged = slice(honest, 0, bs);
  edit_header(forged);
  forged.insert(forged.end(), honest.begin() + static_cast<std::ptrdiff_t>(4 * bs),
                honest.end());
  ASSERT_EQ(forged.size(), 5 * bs);
  expect_refused(honest, forged,
                 "exclusion 2 starts at " + std::to_string(forged_exclusions[2].start) +
                     ", past the end of its 327680 bytes");
}

// Honest signed images of every algorithm pass sigverify.
TEST_F(ForgeryTest, HonestImagesOfEveryAlgorithmPass) {
  const struct {
    uint8_t algo;
    uint16_t hash_size;
    uint32_t block_size;
  } kCases[] = {
      {1, 32, 65536}, {2, 64, 4096}, {0, 16, 16384}, {0, 32, 65536}, {0, 64, 8192},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::to_string(c.algo) + "/" + std::to_string(c.hash_size));
    ImageSpec shape;
    shape.size = 2 * 262144 + 1000;
    shape.block_size = c.block_size;
    shape.hash_algo = c.algo;
    shape.hash_size = c.hash_size;
    shape.exclusions = {{0, 32, 262144, ~0ull}};
    const std::string path = dir_.file("image");
    partkit_test::write_file(path, signed_image(shape));
    for (const std::string tool : {"blockverify", "sigverify"}) {
      partkit_test::ProcessResult r =
          tool == "blockverify" ? run(tool, {path}) : run(tool, {pem_, path});
      EXPECT_EQ(r.status, 0) << tool;
      EXPECT_EQ(r.err, "") << tool;
    }
  }
}

}  // namespace
