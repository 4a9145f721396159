// Mutation campaigns: for a signed image of each algorithm, every byte of
// the header, of the exclusion table and of the hash table, every byte of
// block 0 and a sample of bytes in every other block is changed, one at a
// time, and the changed image is checked as blockverify and sigverify check
// it.  No changed image may pass both unless the change lies only in an
// excluded range or in a header byte that neither check interprets; and the
// images that do pass are exactly those whose change lies in an excluded
// byte that the signature does not read either.
//
// The bulk runs in process with the library calls the programs make
// (tests/support/verdicts.h); a sample of the changed images is run through
// the programs themselves and must get the same statuses.

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/common/owners.h"
#include "partkit/signature/signature.h"
#include "tests/support/image_builder.h"
#include "tests/support/keys.h"
#include "tests/support/process.h"
#include "tests/support/verdicts.h"

namespace {

using partkit_test::Bytes;
using partkit_test::Exclusion;
using partkit_test::ImageSpec;

// Header bytes that neither check interprets as a field: the two bytes after
// the magic, 0x210, 0x218..0x21f and 0x22c..0x22f, and the signature field
// beyond the signature of a 2048-bit key (0x108..0x207).  blockverify still
// hashes them as part of block 0 unless an exclusion covers them; the
// signature field always is excluded.  A new byte that a changed image may
// alter unnoticed must be added here on purpose.
std::set<uint64_t> uninterpreted_header_bytes() {
  std::set<uint64_t> bytes = {6, 7, 0x210};
  for (uint64_t b = 0x218; b < 0x220; b++) bytes.insert(b);
  for (uint64_t b = 0x22c; b < 0x230; b++) bytes.insert(b);
  for (uint64_t b = 0x108; b < 0x208; b++) bytes.insert(b);
  return bytes;
}

constexpr uint64_t kSignatureBytes = 256;  // RSA 2048

struct CampaignImage {
  const char *name;
  uint8_t algo;
  uint16_t hash_size;
  uint32_t block_size;
  uint64_t size;
  std::vector<Exclusion> exclusions;
};

void PrintTo(const CampaignImage &c, std::ostream *os) { *os << c.name; }

const Exclusion kSectionHeaders = {0, 32, 262144, ~0ull};

const CampaignImage kImages[] = {
    {"SHA-256, section headers excluded", 1, 32, 4096, 2 * 262144 + 5000,
     {kSectionHeaders}},
    {"SHA3-512", 2, 64, 8192, 2 * 262144 + 3000, {}},
    {"BLAKE2b-16", 0, 16, 4096, 262144 + 100000, {}},
    {"BLAKE2b-64, section headers excluded", 0, 64, 8192, 2 * 262144,
     {kSectionHeaders}},
};

ImageSpec spec_of(const CampaignImage &c) {
  ImageSpec shape;
  shape.size = c.size;
  shape.block_size = c.block_size;
  shape.hash_algo = c.algo;
  shape.hash_size = c.hash_size;
  shape.exclusions = c.exclusions;
  return shape;
}

// excluded_bytes marks each file byte whose value cannot change its block's
// hash: blanking gives the same block from two different contents.
std::vector<bool> excluded_bytes(const ImageSpec &shape) {
  std::vector<bool> excluded(shape.size);
  const std::vector<Exclusion> exclusions = partkit_test::table_exclusions(shape);
  const uint64_t bs = shape.block_size;
  for (uint64_t i = 0; i * bs < shape.size; i++) {
    Bytes a(bs, 0xff), b(bs, 0xaa);
    // Words 12..15 and 18..21 differ unless both are blanked.
    a[12] ^= 1;
    b[12] ^= 1;
    partkit_test::reference_prepare(a, i, exclusions);
    partkit_test::reference_prepare(b, i, exclusions);
    for (uint64_t k = 0; k < bs && i * bs + k < shape.size; k++) {
      excluded[i * bs + k] = a[k] == b[k];
    }
  }
  return excluded;
}

// signed_bytes marks the file bytes of the exclusion and hash tables.
std::vector<bool> signed_bytes(const ImageSpec &shape) {
  std::vector<bool> marked(shape.size);
  auto mark = [&](uint64_t pos, uint64_t n) {
    for (uint64_t k = 0; k < n; k++) {
      marked.at(partkit_test::payload_to_file(pos + k)) = true;
    }
  };
  mark(partkit_test::exclusion_table_pos(shape),
       partkit_test::table_exclusions(shape).size() * 24);
  mark(partkit_test::hash_table_pos(shape),
       partkit_test::hash_count(shape) * shape.hash_size);
  return marked;
}

struct Mutation {
  uint64_t at;
  uint8_t mask;
};

// The changes of one campaign: every header byte (two ways), every table
// byte, every byte of block 0, and the first, the last and one more byte of
// every block.
std::vector<Mutation> mutations(const ImageSpec &shape) {
  std::map<uint64_t, std::set<uint8_t>> chosen;
  const uint64_t h = partkit_test::header_file_offset(shape);
  for (uint64_t k = 0; k < 560; k++) {
    chosen[h + k] = {0x01, 0x80};
  }
  const std::vector<bool> tables = signed_bytes(shape);
  for (uint64_t at = 0; at < shape.size; at++) {
    if (tables[at]) chosen[at].insert(0x01);
  }
  const uint64_t bs = shape.block_size;
  for (uint64_t at = 0; at < bs; at++) {
    chosen[at].insert(0x01);
  }
  for (uint64_t i = 0; i * bs < shape.size; i++) {
    const uint64_t first = i * bs;
    const uint64_t last = std::min(first + bs, shape.size) - 1;
    chosen[first].insert(0x01);
    chosen[last].insert(0x01);
    chosen[first + (i * 7919) % (last - first + 1)].insert(0x01);
  }
  std::vector<Mutation> out;
  for (const auto &[at, masks] : chosen) {
    for (uint8_t m : masks) out.push_back({at, m});
  }
  return out;
}

class MutationCampaignTest : public testing::TestWithParam<CampaignImage> {
 protected:
  MutationCampaignTest() : key_(partkit_test::test_rsa_key(2048, 0)) {
    Bytes der = partkit_test::public_key_der_rsa(key_);
    verify_key_ = verify_handle_from_der(der.data(), static_cast<int>(der.size()));
    pem_ = dir_.file("key.pem");
    partkit_test::write_public_key_pem(key_, pem_);
  }
  ~MutationCampaignTest() override { free_verify_handle(verify_key_); }

  const EVP_PKEY *key_;
  verify_handle *verify_key_;
  partkit_test::TempDir dir_;
  std::string pem_;
};

TEST_P(MutationCampaignTest, NoChangedImagePassesBothChecksUnlessExcluded) {
  const ImageSpec shape = spec_of(GetParam());
  ASSERT_NE(verify_key_, nullptr);
  Bytes image = partkit_test::build_image(shape);
  partkit_test::set_signature_field(
      image, shape,
      partkit_test::sign_sha256(key_, partkit_test::signed_data(image, shape)));
  const std::string path = dir_.file("image");
  partkit_test::write_file(path, image);
  ASSERT_EQ(partkit_test::blockverify_status(path), 0);
  ASSERT_EQ(partkit_test::sigverify_status(path, verify_key_), 0);

  const uint64_t h = partkit_test::header_file_offset(shape);
  const std::vector<bool> excluded = excluded_bytes(shape);
  const std::vector<bool> tables = signed_bytes(shape);
  const std::set<uint64_t> uninterpreted = uninterpreted_header_bytes();
  auto may_pass = [&](uint64_t at) {
    return excluded[at] ||
           (at >= h && at < h + 560 && uninterpreted.count(at - h) != 0);
  };
  // Excluded bytes that the signature does not read either.
  auto should_pass = [&](uint64_t at) {
    const bool signature = at >= h + 8 && at < h + 8 + kSignatureBytes;
    return excluded[at] && !tables[at] && !signature;
  };

  const std::vector<Mutation> all = mutations(shape);
  partkit::ScopedFd fd(open(path.c_str(), O_RDWR));
  ASSERT_TRUE(fd.valid());
  std::vector<std::string> against_rule, unexpected;
  size_t passed = 0;
  testing::internal::CaptureStderr();  // the refusals' messages
  for (const Mutation &m : all) {
    const uint8_t changed = image[m.at] ^ m.mask;
    const off_t at = static_cast<off_t>(m.at);
    ASSERT_EQ(pwrite(fd.get(), &changed, 1, at), 1);
    const bool passes = partkit_test::both_pass(path, verify_key_);
    ASSERT_EQ(pwrite(fd.get(), &image[m.at], 1, at), 1);
    const std::string where =
        std::to_string(m.at) + "^" + std::to_string(m.mask) +
        (m.at >= h && m.at < h + 560 ? " (header +" + std::to_string(m.at - h) + ")"
                                     : "");
    passed += passes;
    if (passes && !may_pass(m.at)) against_rule.push_back(where);
    if (passes != should_pass(m.at)) {
      unexpected.push_back(where + (passes ? " passed" : " failed"));
    }
  }
  fflush(stderr);
  testing::internal::GetCapturedStderr();

  auto first = [](const std::vector<std::string> &v) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < 20; i++) s += v[i] + "; ";
    return s;
  };
  EXPECT_TRUE(against_rule.empty())
      << against_rule.size() << " changed images pass both checks although "
      << "the change is neither excluded nor uninterpreted: " << first(against_rule);
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " of " << all.size()
                                  << " changes: " << first(unexpected);
  // At least the signature field's unused tail passes.
  EXPECT_GE(passed, 512 - kSignatureBytes);
  RecordProperty("mutations", static_cast<int>(all.size()));
}

// A sample of changed images through the programs themselves: each must get
// the statuses the in-process checks give.
TEST_P(MutationCampaignTest, ProgramsAgreeWithTheInProcessChecks) {
  const ImageSpec shape = spec_of(GetParam());
  ASSERT_NE(verify_key_, nullptr);
  Bytes image = partkit_test::build_image(shape);
  partkit_test::set_signature_field(
      image, shape,
      partkit_test::sign_sha256(key_, partkit_test::signed_data(image, shape)));
  const uint64_t h = partkit_test::header_file_offset(shape);
  const uint64_t exclusions =
      partkit_test::payload_to_file(partkit_test::exclusion_table_pos(shape));
  const uint64_t hashes =
      partkit_test::payload_to_file(partkit_test::hash_table_pos(shape));
  const struct {
    const char *name;
    uint64_t at;
  } kSamples[] = {
      {"section header byte of section 1", 262144 + 5},
      {"hash_header_pos", 0x22},
      {"magic", h},
      {"byte after the magic", h + 6},
      {"signature", h + 8},
      {"signature field tail", h + 8 + 300},
      {"hash_count", h + 0x208},
      {"byte 0x210", h + 0x210},
      {"hash_algo", h + 0x211},
      {"hash_size", h + 0x212},
      {"block_size", h + 0x215},
      {"byte 0x21c", h + 0x21c},
      {"exclusion_count", h + 0x220},
      {"hash_table_pos", h + 0x224},
      {"exclusion_table_offset", h + 0x228},
      {"byte 0x22f", h + 0x22f},
      {"exclusion table", exclusions + 3},
      {"hash table", hashes + shape.hash_size + 1},
      {"block 3", 3 * shape.block_size + 100},
      {"last byte", shape.size - 1},
  };
  testing::internal::CaptureStderr();
  std::vector<std::string> disagreements;
  for (const auto &s : kSamples) {
    Bytes changed = image;
    changed.at(s.at) ^= 0x01;
    const std::string path = dir_.file("changed");
    partkit_test::write_file(path, changed);
    const int block_status = partkit_test::blockverify_status(path);
    const int sig_status = partkit_test::sigverify_status(path, verify_key_);
    const partkit_test::ProcessResult b =
        partkit_test::run_process({partkit_test::tool_path("blockverify"), path});
    const partkit_test::ProcessResult v = partkit_test::run_process(
        {partkit_test::tool_path("sigverify"), pem_, path});
    if (b.status != block_status || v.status != sig_status) {
      disagreements.push_back(std::string(s.name) + ": blockverify " +
                              std::to_string(b.status) + " vs " +
                              std::to_string(block_status) + ", sigverify " +
                              std::to_string(v.status) + " vs " +
                              std::to_string(sig_status));
    }
  }
  fflush(stderr);
  testing::internal::GetCapturedStderr();
  for (const std::string &d : disagreements) ADD_FAILURE() << d;
}

INSTANTIATE_TEST_SUITE_P(
    EveryAlgorithm, MutationCampaignTest, testing::ValuesIn(kImages),
    [](const testing::TestParamInfo<CampaignImage> &info) {
      return std::to_string(info.index) + "_" +
             (info.param.algo == 0   ? "blake2b" + std::to_string(info.param.hash_size)
              : info.param.algo == 1 ? std::string("sha256")
                                     : std::string("sha3_512"));
    });

}  // namespace
