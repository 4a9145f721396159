// Locating the header, gathering the tables across sections, loading a
// handle and reading blocks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "partkit/hash/hash.h"
#include "tests/support/hash_owners.h"
#include "tests/support/image_builder.h"
#include "tests/support/process.h"

namespace partkit_test {
namespace {

// Each 262144-byte section is read as 32 leading bytes and then 262112 payload bytes. The cases
// below rely on that split: section 0's payload ends at payload position 262112, and the next
// payload byte is file byte 0x40020.
constexpr uint64_t kSection = 262144;


// A buffer whose every byte tells its own position.
Bytes position_pattern(uint64_t size) {
  // The byte at i depends only on i, through a multiply and a shift. This lets read_payload over
  // the same buffer predict what a copy from any payload position must hold.
  Bytes b(size);
  for (uint64_t i = 0; i < size; i++) {
    b[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  }
  return b;
}

// The header position is the little-endian 16-bit field at bytes 0x22..0x23, and the magic sits 32
// bytes past it. A hit needs 592 bytes from the position. For example, position 100 with length
// 692 gives 100 + 32 = 132, while length 691 gives -12.
TEST(FindHashHeader, Bounds) {
  static const struct {
    const char *name;
    uint16_t pos;
    size_t len;
    int64_t want;
  } kCases[] = {
      {"header ending at the buffer's end", 100, 100 + 592, 132},
      {"one byte short", 100, 100 + 591, -12},
      {"small position", 4, 4 + 592, 36},
      {"largest position", 0xffff, 0xffff + 592, 0xffff + 32},
      {"shorter than the position field", 0, 35, -12},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // The extra byte lets the 35-byte case still write byte 0x23, while find_hash_header is only
    // told about c.len bytes.
    Bytes buf(c.len + 1, 0);
    buf[0x22] = static_cast<uint8_t>(c.pos);
    buf[0x23] = static_cast<uint8_t>(c.pos >> 8);
    // The magic is written whenever its six bytes fit, so the "one byte short" case has a magic
    // and still fails. That shows the length rule covers the whole 592 bytes, not just the magic.
    if (c.len >= c.pos + 38u) {
      memcpy(&buf[c.pos + 32], "chksum", 6);
    }
    EXPECT_EQ(c.want, find_hash_header(buf.data(), c.len));
  }
}

// The position is 10, so the magic is expected at 10 + 32 = 42. Flipping bit 0x20 in any one of
// the six magic bytes gives -22. The two bytes after the magic are not compared.
TEST(FindHashHeader, MagicBytes) {
  Bytes buf(1000, 0);
  buf[0x22] = 10;
  memcpy(&buf[42], "chksum\xff\xee", 8);  // the two bytes after are free
  EXPECT_EQ(42, find_hash_header(buf.data(), buf.size()));
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    Bytes bad = buf;
    bad[42 + i] ^= 0x20;
    EXPECT_EQ(-22, find_hash_header(bad.data(), bad.size()));
  }
}

// The copied table is checked against read_payload. Take "a whole payload and one byte beyond
// section 0": it starts at 262102 and holds 262123 bytes, so its last byte is payload position
// 524224 = 2 * 262112. That is the first payload byte of section 2, which is why it needs the
// third section. A table must also begin before payload position 262112. An empty table still
// yields a buffer.
TEST(CopyTable, GathersAcrossSections) {
  const Bytes image = position_pattern(3 * kSection);
  static const struct {
    const char *name;
    uint32_t pos;
    uint64_t n;
    uint64_t len;
    bool fits;
  } kCases[] = {
      {"ends exactly at the end of section 0", 262112 - 64, 64, 3 * kSection, true},
      {"one more byte comes from 0x40020", 262112 - 64, 65, 3 * kSection, true},
      {"a whole payload and one byte beyond section 0", 262112 - 10,
       10 + 262112 + 1, 3 * kSection, true},
      {"ends at the last byte available", 262112 - 10, 10 + 262112,
       2 * kSection, true},
      {"one byte past the bytes available", 262112 - 10, 10 + 262112 + 1,
       2 * kSection, false},
      {"empty table", 5, 0, 3 * kSection, true},
      {"begins at payload position 262112", 262112, 1, 3 * kSection, false},
      {"begins far beyond section 0", 0xffffffffu, 1, 3 * kSection, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    Buffer got(copy_hash_table(image.data(), c.len, c.n, c.pos, 1));
    if (!c.fits) {
      EXPECT_EQ(nullptr, got);
      continue;
    }
    ASSERT_NE(nullptr, got);
    Bytes want = read_payload(image, c.pos, c.n);
    EXPECT_EQ(want, Bytes(got.get(), got.get() + c.n));
  }
  // The one byte after section 0's payload is file byte 0x40020, and a table
  // reaching one byte into section 2 takes file byte 0x80020.
  Buffer one(copy_hash_table(image.data(), image.size(), 65, 262112 - 64, 1));
  // Index 64 is payload position 262112, the first byte of section 1's payload. It lies 32 bytes
  // past the section's start, at 0x40000 + 0x20.
  EXPECT_EQ(image[0x40020], one.get()[64]);
  Buffer two(copy_hash_table(image.data(), image.size(), 10 + 262112 + 1,
                             262112 - 10, 1));
  EXPECT_EQ(image[0x80020], two.get()[10 + 262112]);
}

// (UINT64_MAX / 2 + 1) entries of 2 bytes wrap to 0 in 64 bits. UINT64_MAX bytes starting at 100
// wrap the end position. Both give no table. Three 24-byte exclusion entries at 40 copy 72 bytes.
// 0xffff entries of 0xffff bytes exceed the 262144-byte buffer.
TEST(CopyTable, SizesThatOverflowGiveNoTable) {
  const Bytes image = position_pattern(kSection);
  EXPECT_EQ(nullptr, copy_hash_table(image.data(), image.size(),
                                     UINT64_MAX / 2 + 1, 0, 2));
  EXPECT_EQ(nullptr, copy_hash_table(image.data(), image.size(), UINT64_MAX,
                                     100, 1));
  Buffer entries(copy_exclusion_table(image.data(), image.size(), 3, 24, 40));
  ASSERT_NE(nullptr, entries);
  EXPECT_EQ(read_payload(image, 40, 72), Bytes(entries.get(), entries.get() + 72));
  EXPECT_EQ(nullptr, copy_exclusion_table(image.data(), image.size(), 0xffff,
                                          0xffff, 0));
}

// load rewrites the same temporary file on each call, so every case reads only the image it
// passes. A refused image comes back as a null Handle.
class LoadHandle : public testing::Test {
 protected:
  Handle load(const Bytes &image) {
    std::string path = dir_.file("image");
    write_file(path, image);
    return Handle(open_hash_handle(path.c_str()));
  }
  TempDir dir_;
};

TEST_F(LoadHandle, HoldsTheHeaderAndTables) {
  ImageSpec shape;
  shape.size = 3 * kSection + 1000;
  shape.block_size = 4096;
  shape.hash_algo = 2;
  shape.hash_size = 64;
  shape.exclusions = {{0, 32, 262144, ~0ull}};
  Bytes image = build_image(shape);
  // The signature bytes follow i * 7, so a copy that is shifted or truncated would not match.
  Bytes sig(512);
  for (int i = 0; i < 512; i++) {
    sig[i] = static_cast<uint8_t>(i * 7);
  }
  set_signature_field(image, shape, sig);
  Handle h = load(image);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(hash_count(shape), h->info->hash_count);
  EXPECT_EQ(hash_count(shape), hash_handle_hash_count(h.get()));
  EXPECT_EQ(4096u, hash_handle_block_size(h.get()));
  EXPECT_EQ(64u, hash_info_hash_size(h->info));
  // Exclusion entries are 24 bytes each. signed_data holds the exclusion table first and the hash
  // table right after it, so x splits the two.
  const size_t x = table_exclusions(shape).size() * 24;
  EXPECT_EQ(x / 24, h->info->exclusion_count);
  EXPECT_EQ(24u, h->info->exclusion_size);
  EXPECT_EQ(exclusion_table_pos(shape), h->info->exclusion_table_pos);
  EXPECT_EQ(hash_table_pos(shape), h->info->hash_table_pos);
  Bytes tables = signed_data(image, shape);
  EXPECT_EQ(Bytes(tables.begin(), tables.begin() + x),
            Bytes(h->exclusion_table, h->exclusion_table + x));
  EXPECT_EQ(Bytes(tables.begin() + x, tables.end()),
            Bytes(h->hash_table, h->hash_table + tables.size() - x));
  EXPECT_EQ(sig, Bytes(h->signature, h->signature + 512));
}

TEST_F(LoadHandle, EmptyTablesGiveAValidHandle) {
  ImageSpec shape;
  shape.size = 8192;
  shape.block_size = 4096;
  // With no hashes and own_exclusions off, both tables are empty, yet the handle still carries
  // non-null table pointers.
  shape.own_exclusions = false;
  shape.hash_count = 0;
  Handle h = load(build_image(shape));
  ASSERT_NE(nullptr, h);
  EXPECT_NE(nullptr, h->exclusion_table);
  EXPECT_NE(nullptr, h->hash_table);
  EXPECT_EQ(0u, hash_handle_hash_count(h.get()));
}

// Header fields at their offsets from the header's first byte.
void patch(Bytes &image, const ImageSpec &shape, size_t field, uint64_t value,
           int width) {
  // Writes little-endian, low byte first: value 0x1234 with width 2 becomes 0x34, 0x12.
  for (int i = 0; i < width; i++) {
    image[header_file_offset(shape) + field + i] =
        static_cast<uint8_t>(value >> (8 * i));
  }
}

// Each case patches one field of an image that loads. 2 * 262144 bytes in 65536-byte blocks make 8
// blocks, so a hash count of 9 names block 8, which starts at byte 524288, the file's end. The
// exclusion table offset is counted from 0x40. In the wrap case, field + 0x40 equals 262112 modulo
// 2^32.
TEST_F(LoadHandle, RefusesHeadersThatCannotBeChecked) {
  ImageSpec shape;
  shape.size = 2 * kSection;
  shape.block_size = 65536;
  const Bytes good = build_image(shape);
  ASSERT_NE(nullptr, load(good));
  static const struct {
    const char *name;
    size_t field;
    uint64_t value;
    int width;
  } kCases[] = {
      {"exclusion entries of 23 bytes", PARTKIT_HDR_EXCLUSION_SIZE, 23, 2},
      {"exclusion entries of 25 bytes", PARTKIT_HDR_EXCLUSION_SIZE, 25, 2},
      {"blocks of 21 bytes", PARTKIT_HDR_BLOCK_SIZE, 21, 4},
      {"hashes of 0 bytes", PARTKIT_HDR_HASH_SIZE, 0, 2},
      {"a block beginning at the end of the file", PARTKIT_HDR_HASH_COUNT, 9, 8},
      {"hash table beyond the file", PARTKIT_HDR_HASH_COUNT, 1ull << 40, 8},
      {"hash table past payload 262112", PARTKIT_HDR_HASH_TABLE_POS, 262112, 4},
      {"exclusion table leaving section 0", PARTKIT_HDR_EXCLUSION_TABLE_OFFSET,
       262112 - 0x40 - 10, 4},
      {"exclusion table position wrapping to 262112",
       PARTKIT_HDR_EXCLUSION_TABLE_OFFSET, 0x100000000ull - 0x40 + 262112, 4},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes image = good;
    patch(image, shape, c.field, c.value, c.width);
    EXPECT_EQ(nullptr, load(image));
  }
  // A changed first magic byte, an empty file and a 35-byte file each give no handle.
  Bytes no_magic = good;
  no_magic[header_file_offset(shape)] = 'C';
  EXPECT_EQ(nullptr, load(no_magic));
  EXPECT_EQ(nullptr, load(Bytes()));
  EXPECT_EQ(nullptr, load(Bytes(good.begin(), good.begin() + 35)));
  // The hash table ends in the file's last bytes: one byte less is too short.
  ImageSpec tail = shape;
  // There are 8 hashes of 32 bytes at 262112 - 257, so the table ends at payload position 262111,
  // which is file byte 32 + 262111 = 262143. A 262143-byte prefix lacks exactly that byte.
  tail.hash_table_pos = static_cast<uint32_t>(262112 - 8 * 32 - 1);
  Bytes at_end = build_image(tail);
  ASSERT_NE(nullptr, load(at_end));
  EXPECT_EQ(nullptr, load(Bytes(at_end.begin(), at_end.begin() + 262143)));
}

TEST_F(LoadHandle, OpenFailsForAMissingFile) {
  EXPECT_EQ(nullptr, open_hash_handle(dir_.file("none").c_str()));
}

// read_block reads block index * size with a positioned read and leaves the stream's position (123
// here) where it was. Block 2 of 400 bytes finds only bytes 800..999, returns 200 and leaves the
// rest of the buffer untouched. Block 7 starts at 2800, past the end, and returns 0.
TEST(ReadBlock, PartialLastBlockAndFilePosition) {
  TempDir dir;
  Bytes data = position_pattern(1000);
  write_file(dir.file("f"), data);
  File f(fopen(dir.file("f").c_str(), "rb"));
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(0, fseek(f.get(), 123, SEEK_SET));
  Bytes buf(400, 0xab);
  EXPECT_EQ(400, read_block(buf.data(), 400, 1, f.get()));
  EXPECT_EQ(Bytes(data.begin() + 400, data.begin() + 800), buf);
  EXPECT_EQ(123, ftell(f.get()));
  Bytes tail(400, 0xab);
  EXPECT_EQ(200, read_block(tail.data(), 400, 2, f.get()));
  EXPECT_EQ(Bytes(data.begin() + 800, data.end()),
            Bytes(tail.begin(), tail.begin() + 200));
  EXPECT_EQ(Bytes(200, 0xab), Bytes(tail.begin() + 200, tail.end()));
  EXPECT_EQ(123, ftell(f.get()));
  EXPECT_EQ(0, read_block(tail.data(), 400, 7, f.get()));
}

TEST(FreeHashHandle, ReleasesPartlyBuiltHandles) {
  free_hash_handle(nullptr);
  // calloc zeroes the handle's other pointers, so free_hash_handle must cope with fields that were
  // never filled.
  auto *h = static_cast<hash_handle *>(calloc(1, sizeof(hash_handle)));
  h->info = static_cast<hash_header_info *>(calloc(1, sizeof(hash_header_info)));
  h->exclusion_table = static_cast<uint8_t *>(malloc(1));
  free_hash_handle(h);  // the leak checker and ASan watch this
}

TEST(GetHashHeader, CopiesTheHeaderFromBlockZero) {
  TempDir dir;
  ImageSpec shape;
  shape.size = 4 * 4096;
  shape.block_size = 4096;
  Bytes image = build_image(shape);
  write_file(dir.file("img"), image);
  File f(fopen(dir.file("img").c_str(), "rb"));
  Handle h(new_hash_handle(f.get()));
  ASSERT_NE(nullptr, h);
  Buffer copy(get_hash_header(h.get(), f.get()));
  ASSERT_NE(nullptr, copy);
  // The copy is 560 bytes from the magic, which matches the 592 bytes find_hash_header needs from
  // the position field.
  uint64_t at = header_file_offset(shape);
  EXPECT_EQ(Bytes(image.begin() + at, image.begin() + at + 560),
            Bytes(copy.get(), copy.get() + 560));
}

TEST(GetHashHeader, HeaderOutsideBlockZero) {
  TempDir dir;
  ImageSpec shape;
  shape.size = 8192;
  shape.block_size = 256;  // the header ends at byte 0x40 + 32 + 560
  Bytes image = build_image(shape);
  write_file(dir.file("img"), image);
  File f(fopen(dir.file("img").c_str(), "rb"));
  Handle h(new_hash_handle(f.get()));
  ASSERT_NE(nullptr, h);
  // With 256-byte blocks the header runs to 0x60 + 560 = 0x290, past block 0. The only report is
  // this message, and the result is null.
  testing::internal::CaptureStderr();
  Buffer copy(get_hash_header(h.get(), f.get()));
  EXPECT_EQ(
      "Unable to fetch hash header offset from file, internal error code: -12. "
      "Does the hash header extend over multiple chunks? Do we need to handle "
      "that? Stopping here.\n",
      testing::internal::GetCapturedStderr());
  EXPECT_EQ(nullptr, copy);
}

}  // namespace
}  // namespace partkit_test
