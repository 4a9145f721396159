// Images held in memory: the implied size, handles built from memory,
// blocks verified from memory and the signature field.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "partkit/hash/hash.h"
#include "tests/support/hash_owners.h"
#include "tests/support/image_builder.h"
#include "tests/support/process.h"

namespace partkit_test {
namespace {


// b.at checks the bounds, so a field placed past the buffer throws instead of writing out of
// range.
void put_le(Bytes &b, uint64_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) {
    b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  }
}

// A bare header at payload position 0x40 with the given table fields.
Bytes bare_header_image(size_t len, uint32_t table_pos, uint64_t count,
                        uint16_t hash_size) {
  Bytes image(len);
  // The position field says 0x40, so the magic goes at 0x40 + 32 = 0x60, and each field offset is
  // counted from the magic.
  put_le(image, 0x22, 0x40, 2);
  memcpy(&image[0x60], "chksum", 6);
  put_le(image, 0x60 + PARTKIT_HDR_HASH_COUNT, count, 8);
  put_le(image, 0x60 + PARTKIT_HDR_HASH_SIZE, hash_size, 2);
  put_le(image, 0x60 + PARTKIT_HDR_HASH_TABLE_POS, table_pos, 4);
  put_le(image, 0x60 + PARTKIT_HDR_BLOCK_SIZE, 65536, 4);
  put_le(image, 0x60 + PARTKIT_HDR_EXCLUSION_SIZE, 24, 2);
  return image;
}

TEST(ImageSize, CountsOneUnitPerSectionPlusOne) {
  Bytes image = bare_header_image(262145, 1000, 4, 64);
  // One more byte, which starts a second section, raises the result by 32. Spoiling the first
  // magic byte gives 0.
  EXPECT_EQ(1320u, image_size(image.data(), 262144));
  EXPECT_EQ(1352u, image_size(image.data(), 262145));
  image[0x60] = 'x';
  EXPECT_EQ(0u, image_size(image.data(), 262145));
}

TEST(HashHandleFromImage, HashTableBound) {
  // The table ends at payload position 262112, the end of section 0.
  Bytes image = bare_header_image(262144, 262112 - 4 * 64, 4, 64);
  hash_handle *raw = nullptr;
  ASSERT_EQ(0, hash_handle_from_image(image.data(), 262144, &raw));
  Handle h(raw);
  EXPECT_EQ(4u, h->info->hash_count);
  hash_handle *none = nullptr;
  EXPECT_EQ(-12, hash_handle_from_image(image.data(), 262143, &none));
  EXPECT_EQ(nullptr, none);
}

TEST(HashHandleFromImage, Failures) {
  ImageSpec shape;
  shape.size = 262144;
  shape.block_size = 4096;
  const Bytes good = build_image(shape);
  // The cases patch fields at offsets from the magic; the "no magic" case overwrites its first
  // byte.
  const uint64_t h = header_file_offset(shape);
  static const struct {
    const char *name;
    uint64_t at;
    uint64_t value;
    int width;
    int want;
  } kCases[] = {
      {"no magic", 0, 'C', 1, -22},
      {"hash table longer than the image", PARTKIT_HDR_HASH_COUNT, 1u << 20, 8, -12},
      {"exclusion entries of 23 bytes", PARTKIT_HDR_EXCLUSION_SIZE, 23, 2, -22},
      {"blocks of 21 bytes", PARTKIT_HDR_BLOCK_SIZE, 21, 4, -22},
      {"exclusion table past the image", PARTKIT_HDR_EXCLUSION_COUNT, 0xffff, 2, -12},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes image = good;
    put_le(image, h + c.at, c.value, c.width);
    hash_handle *out = nullptr;
    EXPECT_EQ(c.want, hash_handle_from_image(image.data(), image.size(), &out));
    EXPECT_EQ(nullptr, out);
  }
  hash_handle *out = nullptr;
  // 100 bytes hold the position field but not the header.
  EXPECT_EQ(-12, hash_handle_from_image(good.data(), 100, &out));
}

TEST(HashHandleFromImage, EqualsTheHandleOfTheFile) {
  ImageSpec shape;
  shape.size = 3 * 262144 + 77;
  shape.block_size = 65536;
  shape.hash_algo = 0;
  shape.hash_size = 48;
  shape.exclusions = {{0, 32, 262144, ~0ull}};
  Bytes image = build_image(shape);
  Bytes sig(512, 0x5c);
  set_signature_field(image, shape, sig);
  TempDir dir;
  write_file(dir.file("img"), image);
  Handle from_file(open_hash_handle(dir.file("img").c_str()));
  ASSERT_NE(nullptr, from_file);
  hash_handle *raw = nullptr;
  ASSERT_EQ(0, hash_handle_from_image(image.data(), image.size(), &raw));
  Handle from_memory(raw);
  const hash_header_info &a = *from_file->info, &b = *from_memory->info;
  EXPECT_EQ(a.hash_count, b.hash_count);
  EXPECT_EQ(a.block_size, b.block_size);
  EXPECT_EQ(a.exclusion_count, b.exclusion_count);
  EXPECT_EQ(a.exclusion_size, b.exclusion_size);
  EXPECT_EQ(a.hash_table_pos, b.hash_table_pos);
  EXPECT_EQ(a.exclusion_table_pos, b.exclusion_table_pos);
  EXPECT_EQ(a.hash_size, b.hash_size);
  // size_t{} widens the exclusion count before the multiply. x and n are the byte lengths of the
  // two tables.
  size_t x = size_t{a.exclusion_count} * 24, n = a.hash_count * a.hash_size;
  EXPECT_EQ(0, memcmp(from_file->exclusion_table, from_memory->exclusion_table, x));
  EXPECT_EQ(0, memcmp(from_file->hash_table, from_memory->hash_table, n));
  EXPECT_EQ(0, memcmp(from_file->signature, from_memory->signature, 512));
  EXPECT_EQ(sig, Bytes(raw->signature, raw->signature + 512));
}

TEST(VerifyBlockBuffer, LeavesTheCallersBytesAlone) {
  ImageSpec shape;
  shape.size = 262144 * 2;
  // One block per section. The exclusion clears the first 32 bytes of each section, and byte 1000
  // lies outside that range, so flipping it must fail the check.
  shape.block_size = 262144;
  shape.exclusions = {{0, 32, 262144, ~0ull}};
  Bytes image = build_image(shape);
  hash_handle *raw = nullptr;
  ASSERT_EQ(0, hash_handle_from_image(image.data(), image.size(), &raw));
  Handle h(raw);
  const uint8_t *header = image.data() + header_file_offset(shape);
  for (uint64_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    Bytes block(image.begin() + i * 262144, image.begin() + (i + 1) * 262144);
    const Bytes before = block;
    EXPECT_EQ(0, verify_block_buffer(h.get(), header, block.data(), i));
    // The exclusions are applied in the handle's own block buffer, so the caller's bytes stay as
    // they were.
    EXPECT_EQ(before, block);
    block[1000] ^= 1;
    EXPECT_EQ(-1, verify_block_buffer(h.get(), header, block.data(), i));
  }
}

TEST(SetSignature, ChangesExactlyTheSignatureField) {
  ImageSpec shape;
  shape.size = 65536;
  shape.block_size = 4096;
  const Bytes image = build_image(shape);
  Bytes sig(512);
  for (int i = 0; i < 512; i++) {
    sig[i] = static_cast<uint8_t>(255 - i);
  }
  Bytes copy = image;
  ASSERT_EQ(0, set_signature(copy.data(), copy.size(), sig.data(), 512));
  // The 512-byte signature field starts 8 bytes after the magic. Every byte outside it must match
  // the original.
  const uint64_t field = header_file_offset(shape) + 8;
  for (size_t i = 0; i < image.size(); i++) {
    bool inside = i >= field && i < field + 512;
    ASSERT_EQ(inside ? sig[i - field] : image[i], copy[i]) << "byte " << i;
  }
  Bytes too_long(513, 1);
  Bytes untouched = image;
  // A 513-byte signature gives -7 and changes nothing. A spoiled second magic byte gives -22, also
  // with no change.
  EXPECT_EQ(-7, set_signature(untouched.data(), untouched.size(), too_long.data(), 513));
  EXPECT_EQ(image, untouched);
  untouched[header_file_offset(shape) + 1] = 'X';
  Bytes no_magic = untouched;
  EXPECT_EQ(-22, set_signature(no_magic.data(), no_magic.size(), sig.data(), 512));
  EXPECT_EQ(untouched, no_magic);
  // A 40-byte view cannot hold the header, so it gives -12.
  EXPECT_EQ(-12, set_signature(no_magic.data(), 40, sig.data(), 512));
}

TEST(WriteSignature, ChangesExactlyTheFieldOfTheFile) {
  ImageSpec shape;
  shape.size = 3 * 262144 + 10;
  shape.block_size = 65536;
  const Bytes image = build_image(shape);
  TempDir dir;
  const std::string path = dir.file("img");
  write_file(path, image);
  // A 256-byte signature overwrites only the first half of the field; the other 256 bytes keep
  // their old values.
  Bytes sig(256, 0xa5);  // a 2048-bit signature fills the front
  {
    File f(fopen(path.c_str(), "r+b"));
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, write_signature(f.get(), sig.data(), sig.size()));
  }
  // The braces end f before the file is read back.
  Bytes want = image;
  std::copy(sig.begin(), sig.end(), want.begin() + header_file_offset(shape) + 8);
  EXPECT_EQ(want, read_file(path));

  write_file(path, Bytes());
  File empty(fopen(path.c_str(), "r+b"));
  // An empty file gives -1. A file without a header gives -22 and stays byte for byte the same.
  EXPECT_EQ(-1, write_signature(empty.get(), sig.data(), sig.size()));
  Bytes plain(4096, 7);
  write_file(path, plain);
  File no_header(fopen(path.c_str(), "r+b"));
  EXPECT_EQ(-22, write_signature(no_header.get(), sig.data(), sig.size()));
  EXPECT_EQ(plain, read_file(path));
}

TEST(OpeningRecordField, Is92BytesIntoTheSection) {
  Bytes section(262144);
  // The field sits 0x5C (92) bytes into the section.
  EXPECT_EQ(section.data() + 0x5C, opening_record_field(section.data()));
}

}  // namespace
}  // namespace partkit_test
