// check_signature_binding: honest images of every algorithm are accepted;
// each header that lets signed bytes be re-read so that they no longer bind
// every block is refused with its one line.

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/common/owners.h"
#include "partkit/hash/hash.h"
#include "partkit/signature/signature.h"
#include "tests/support/image_builder.h"
#include "tests/support/process.h"

namespace {

using partkit_test::Bytes;
using partkit_test::ImageSpec;

const char kPrefix[] = "Signature cannot vouch for this file: ";

void put_le(Bytes &b, uint64_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) {
    b.at(at + static_cast<uint64_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Five 64 KiB blocks over 320 KiB: the header at payload 0x40, the
// exclusion table right behind it, the hash table right behind that.
ImageSpec small_spec(uint8_t algo, uint16_t hash_size) {
  ImageSpec shape;
  shape.size = 262144 + 65536;
  shape.block_size = 65536;
  shape.hash_algo = algo;
  shape.hash_size = hash_size;
  return shape;
}

class BindingTest : public testing::Test {
 protected:
  // Writes |image|, loads its handle and runs the check; returns its result
  // and stores what it wrote on standard error in |err|.
  int check(const Bytes &image, std::string *err) {
    std::string path = dir_.file("image");
    partkit_test::write_file(path, image);
    partkit::ScopedFile file(fopen(path.c_str(), "rb"));
    EXPECT_TRUE(file);
    hash_handle *handle = new_hash_handle(file.get());
    EXPECT_NE(handle, nullptr) << "the image must load";
    if (handle == nullptr) {
      return 99;
    }
    testing::internal::CaptureStderr();
    int r = check_signature_binding(handle, file.get());
    fflush(stderr);
    *err = testing::internal::GetCapturedStderr();
    free_hash_handle(handle);
    return r;
  }

  partkit_test::TempDir dir_;
};

TEST_F(BindingTest, HonestImagesOfEveryAlgorithmAreBound) {
  struct Layout {
    const char *name;
    ImageSpec shape;
  };
  std::vector<Layout> layouts;
  layouts.push_back({"SHA-256", small_spec(1, 32)});
  layouts.push_back({"SHA3-512", small_spec(2, 64)});
  for (uint16_t size = 16; size <= 64; size++) {
    layouts.push_back({"BLAKE2b", small_spec(0, size)});
  }
  // A short last block: the last block reaches past the end of the file.
  ImageSpec short_last = small_spec(1, 32);
  short_last.size = 262144 + 65536 + 1000;
  layouts.push_back({"short last block", short_last});
  // A hash table that runs from section 0 into section 1.
  ImageSpec long_table = small_spec(2, 64);
  long_table.size = 2 * 262144;
  long_table.block_size = 128;
  layouts.push_back({"hash table across sections", long_table});
  // No exclusion table: the hash table right behind the header.
  ImageSpec bare = small_spec(1, 32);
  bare.own_exclusions = false;
  layouts.push_back({"no exclusions", bare});
  // Section headers excluded, an exclusion in the last byte, room between
  // the tables.
  ImageSpec more = small_spec(0, 32);
  more.exclusions = {{0, 32, 262144, ~0ull}, {more.size - 1, 1, 0, 0}};
  more.hash_table_pos = 0x1000;
  layouts.push_back({"more exclusions, room between the tables", more});

  for (const Layout &l : layouts) {
    SCOPED_TRACE(std::string(l.name) + " " + std::to_string(l.shape.hash_size));
    std::string err;
    EXPECT_EQ(check(partkit_test::build_image(l.shape), &err), 0);
    EXPECT_EQ(err, "");
  }
}

TEST_F(BindingTest, HeadersThatDoNotBindTheFileAreRefused) {
  const uint64_t h = 0x40 + 32;  // the header's file offset
  const uint32_t exclusions = 0x40 + 560;  // payload position

  const struct {
    const char *name;
    ImageSpec shape;
    // Header fields written over the built image: offset, value, width.
    std::vector<std::tuple<uint64_t, uint64_t, int>> fields;
    uint64_t append;  // bytes added at the end of the file
    std::string reason;
  } kCases[] = {
      {"SHA-256, 31-byte entries", small_spec(1, 32), {{0x212, 31, 2}}, 0,
       "SHA-256 hash size 31 is not 32"},
      {"SHA-256, 64-byte entries", small_spec(1, 32), {{0x212, 64, 2}}, 0,
       "SHA-256 hash size 64 is not 32"},
      {"SHA3-512, 32-byte entries", small_spec(2, 64), {{0x212, 32, 2}}, 0,
       "SHA3-512 hash size 32 is not 64"},
      {"SHA3-512, 65-byte entries", small_spec(2, 64), {{0x212, 65, 2}}, 0,
       "SHA3-512 hash size 65 is not 64"},
      {"BLAKE2b, 1-byte entries", small_spec(0, 16), {{0x212, 1, 2}}, 0,
       "BLAKE2b hash size 1 is outside 16..64"},
      {"BLAKE2b, 15-byte entries", small_spec(0, 16), {{0x212, 15, 2}}, 0,
       "BLAKE2b hash size 15 is outside 16..64"},
      {"BLAKE2b, 65-byte entries", small_spec(0, 64), {{0x212, 65, 2}}, 0,
       "BLAKE2b hash size 65 is outside 16..64"},
      // Same table read as BLAKE2b-256: entries of full strength, so the
      // header binds (its blocks simply do not verify).
      {"SHA-256 table read as BLAKE2b", small_spec(1, 32), {{0x211, 0, 1}}, 0,
       ""},
      {"unknown algorithm", small_spec(1, 32), {{0x211, 3, 1}}, 0,
       "hash algorithm 3 is unknown"},
      {"algorithm 255", small_spec(1, 32), {{0x211, 255, 1}}, 0,
       "hash algorithm 255 is unknown"},
      {"one block fewer than the file holds", small_spec(1, 32),
       {{0x208, 4, 8}}, 0, "4 blocks of 65536 bytes do not cover its 327680 bytes"},
      {"no block at all", small_spec(1, 32), {{0x208, 0, 8}}, 0,
       "0 blocks of 65536 bytes do not cover its 327680 bytes"},
      {"a tail behind the last block", small_spec(1, 32), {}, 1,
       "5 blocks of 65536 bytes do not cover its 327681 bytes"},
      {"hash table inside the header", small_spec(1, 32),
       {{0x224, 0x40 + 0x100, 4}}, 0, "its hash table overlaps the hash header"},
      {"hash table on the header's last byte", small_spec(1, 32),
       {{0x224, 0x40 + 559, 4}}, 0, "its hash table overlaps the hash header"},
      {"exclusion table on the header's last byte", small_spec(1, 32),
       {{0x228, 559, 4}}, 0, "its exclusion table overlaps the hash header"},
      {"exclusion table before the header, reaching into it",
       small_spec(1, 32), {{0x228, 0xffffffe8u, 4}}, 0,
       "its exclusion table overlaps the hash header"},
      {"hash table over the second exclusion entry", small_spec(1, 32),
       {{0x224, exclusions + 24, 4}}, 0,
       "its hash table overlaps the exclusion table"},
      {"exclusion table grown over the hash table", small_spec(1, 32),
       {{0x220, 3, 2}}, 0, "its hash table overlaps the exclusion table"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes image = partkit_test::build_image(c.shape);
    for (const auto &[offset, value, width] : c.fields) {
      put_le(image, h + offset, value, width);
    }
    image.resize(image.size() + c.append, 0x5a);
    std::string err;
    if (c.reason.empty()) {
      EXPECT_EQ(check(image, &err), 0);
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_EQ(check(image, &err), -1);
    EXPECT_EQ(err, kPrefix + c.reason + "\n");
  }
}

TEST_F(BindingTest, ExclusionsThatNameNoByteOfTheFileAreRefused) {
  ImageSpec shape = small_spec(1, 32);
  const struct {
    uint64_t start;
    int result;
    std::string err;
  } kCases[] = {
      {shape.size - 1, 0, ""},
      {shape.size, -1,
       std::string(kPrefix) +
           "exclusion 2 starts at 327680, past the end of its 327680 bytes\n"},
      {~0ull, -1,
       std::string(kPrefix) + "exclusion 2 starts at 18446744073709551615, "
                              "past the end of its 327680 bytes\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.start);
    shape.exclusions = {{c.start, 1, 0, 0}};
    std::string err;
    EXPECT_EQ(check(partkit_test::build_image(shape), &err), c.result);
    EXPECT_EQ(err, c.err);
  }
}

// The check reads the header again; a file changed since the handle was
// loaded is refused rather than judged by a header the handle did not use.
TEST_F(BindingTest, AFileChangedAfterLoadingIsRefused) {
  ImageSpec shape = small_spec(1, 32);
  std::string path = dir_.file("image");
  const struct {
    const char *name;
    bool truncate;
    std::string reason;
  } kCases[] = {
      {"hash_count rewritten", false,
       "its hash header changed while it was read"},
      {"file emptied", true, "its hash header cannot be read"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    partkit_test::write_file(path, partkit_test::build_image(shape));
    partkit::ScopedFile file(fopen(path.c_str(), "r+b"));
    ASSERT_TRUE(file);
    hash_handle *handle = new_hash_handle(file.get());
    ASSERT_NE(handle, nullptr);
    if (c.truncate) {
      ASSERT_EQ(ftruncate(fileno(file.get()), 0), 0);
    } else {
      const uint8_t four[8] = {4};
      ASSERT_EQ(pwrite(fileno(file.get()), four, sizeof four, 0x60 + 0x208),
                8);
    }
    testing::internal::CaptureStderr();
    int r = check_signature_binding(handle, file.get());
    fflush(stderr);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              kPrefix + c.reason + "\n");
    free_hash_handle(handle);
  }
}

TEST(BindingNullTest, NothingToCheckIsRefused) {
  testing::internal::CaptureStderr();
  int r = check_signature_binding(nullptr, stdin);
  fflush(stderr);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(kPrefix) + "its hash header cannot be read\n");
}

}  // namespace
