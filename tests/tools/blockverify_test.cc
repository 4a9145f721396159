// blockverify run as a process: exit status, standard error byte for byte,
// nothing on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/process.h"

namespace partkit_test {
namespace {

// Fixture for running blockverify on images stored in a per-test temporary directory; run()
// prepends the tool path and checks on every call that the process ended on its own, within its
// time, with empty standard output.
class Blockverify : public testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {tool_path("blockverify")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv);
    EXPECT_EQ(0, r.signal);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ("", r.out);
    return r;
  }
  // Writes |image| under |name|; reusing a name overwrites the earlier file.
  std::string store(const Bytes &image, const std::string &name = "image") {
    std::string path = dir_.file(name);
    write_file(path, image);
    return path;
  }
  TempDir dir_;
};

// 791432 bytes over 65536-byte blocks: 12 full blocks and a 5000-byte last one, block 12. The one
// exclusion blanks bytes 0..31 of every 262144, that is at 0, 262144, 524288 and 786432.
ImageSpec sample_spec(uint8_t algo, uint16_t hash_size) {
  ImageSpec shape;
  shape.size = 3 * 262144 + 5000;  // a short last block
  shape.block_size = 65536;
  shape.hash_algo = algo;
  shape.hash_size = hash_size;
  shape.exclusions = {{0, 32, 262144, ~0ull}};
  return shape;
}

TEST_F(Blockverify, IntactImagesOfEveryAlgorithm) {
  static const struct {
    uint8_t algo;
    uint16_t hash_size;
    uint32_t block_size;
  } kCases[] = {
      {0, 64, 65536}, {0, 32, 4096},  {0, 1, 4096},     {0, 20, 1048576},
      {1, 32, 65536}, {1, 32, 262144}, {1, 40, 4096},  {2, 64, 65536},
      {2, 64, 262144},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::to_string(c.algo) + "/" + std::to_string(c.hash_size) +
                 "/" + std::to_string(c.block_size));
    // The sample's size stays, so each block size yields its own block count, always with a short
    // last block.
    ImageSpec shape = sample_spec(c.algo, c.hash_size);
    shape.block_size = c.block_size;
    ProcessResult r = run({store(build_image(shape))});
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
  }
}

TEST_F(Blockverify, ReportsEveryFailingBlock) {
  ImageSpec shape = sample_spec(1, 32);
  Bytes image = build_image(shape);
  // Byte 131172 sits in block 2 outside any exclusion; the last byte is in block 12. Both lines
  // appear, so the program goes on past the first failing block and still exits 1.
  image[2 * 65536 + 100] ^= 1;  // block 2
  image[image.size() - 1] ^= 0x80;  // the short last block, 12
  ProcessResult r = run({store(image)});
  EXPECT_EQ("Block 2 failed to validate\nBlock 12 failed to validate\n", r.err);
  EXPECT_EQ(1, r.status);
}

TEST_F(Blockverify, ChangesInExcludedBytesPass) {
  ImageSpec shape = sample_spec(0, 64);
  Bytes image = build_image(shape);
  // 262149 lies inside the 32 excluded bytes starting at 262144, so flipping it changes no block's
  // hash.
  image[262144 + 5] ^= 0xff;                  // a section header
  image[header_file_offset(shape) + 8] ^= 0xff;  // the signature field
  ProcessResult r = run({store(image)});
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
}

TEST_F(Blockverify, NoBlocks) {
  ImageSpec shape = sample_spec(1, 32);
  // With no hash entries nothing is checked and the program stays silent.
  shape.hash_count = 0;
  ProcessResult r = run({store(build_image(shape))});
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
}

TEST_F(Blockverify, UnknownAlgorithmFailsEveryBlock) {
  ImageSpec shape = sample_spec(3, 32);
  // Three 4096-byte blocks keep the expected text short: one three-line message per block, each
  // with error code 9.
  shape.size = 3 * 4096;
  shape.block_size = 4096;
  ProcessResult r = run({store(build_image(shape))});
  std::string want;
  for (int i = 0; i < 3; i++) {
    want += "Unknown hash algorithm 3 in hash header, unable to handle that.\n"
            "Unable to calculate hash data for the current block " +
            std::to_string(i) + ", internal error code: 9\nBlock " +
            std::to_string(i) + " failed to validate\n";
  }
  EXPECT_EQ(want, r.err);
  EXPECT_EQ(1, r.status);
}

TEST_F(Blockverify, SetupFailures) {
  ImageSpec shape = sample_spec(1, 32);
  Bytes no_magic = build_image(shape);
  // Overwrites byte 5 of the header so that no handle can be built.
  no_magic[header_file_offset(shape) + 5] = 'M';
  std::string no_magic_path = store(no_magic, "no-magic");

  ImageSpec small = sample_spec(1, 32);
  small.size = 8192;
  small.block_size = 256;  // the header ends beyond block 0
  std::string small_path = store(build_image(small), "small-blocks");

  static const std::string kHeaderOutside =
      "Unable to fetch hash header offset from file, internal error code: "
      "-12. Does the hash header extend over multiple chunks? Do we need to "
      "handle that? Stopping here.\n";
  // Every case fails before any block is checked, so each must end with 255 and exactly the given
  // standard error.
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {"no argument", {}, "Failed to open file: Bad address\n"},
      {"missing file", {dir_.file("missing")},
       "Failed to open file: No such file or directory\n"},
      {"a directory", {dir_.path()}, "Failed to create hash handle\n"},
      {"no magic", {no_magic_path}, "Failed to create hash handle\n"},
      {"header beyond block 0", {small_path},
       kHeaderOutside + "Failed to get hash header of file " + small_path + ".\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(c.args);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(255, r.status);
  }
}

TEST_F(Blockverify, ExtraArgumentsAreIgnored) {
  // Only the first argument is read; the trailing one changes neither output nor status.
  ProcessResult r = run({store(build_image(sample_spec(2, 64))), "ignored"});
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
}

}  // namespace
}  // namespace partkit_test
