// sigverify as a process: exit status, standard error byte for byte, and
// nothing on standard output, in PEM mode and in keyring mode.

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/image_builder.h"
#include "tests/support/keyring.h"
#include "tests/support/keys.h"
#include "tests/support/process.h"

namespace {

using partkit_test::Bytes;
using partkit_test::public_key_der_rsa;
using partkit_test::test_rsa_key;

// The exact text sigverify writes to standard error for any argument count other than one or two;
// expect_result compares standard error byte for byte, so any change to the program's message must
// be made here too.
const char kUsage[] =
    "Either provide path to pem file with key, or just one argument to use "
    "kernel keystore\n";
// Written once whenever no key vouched for the image, whether keys were tried (status 1) or none
// could be fetched (status 255), and after any per-key message.
const char kFailed[] = "Failed to validate signature\n";

// Each test gets its own TempDir for images and key files. spec_ is the default shape: 262144 +
// 65536 bytes in 65536-byte blocks, which is five blocks.
class SigverifyTest : public testing::Test {
 protected:
  SigverifyTest() {
    spec_.size = 262144 + 65536;
    spec_.block_size = 65536;
  }

  // Writes an image signed with |key| to |name| in the test's directory.
  std::string signed_image(const std::string &name, const EVP_PKEY *key) {
    // Uses spec_ as it stands when called, so a test that changes spec_ must do so before calling
    // this.
    return signed_image(name, key, spec_);
  }
  std::string signed_image(const std::string &name, const EVP_PKEY *key,
                           const partkit_test::ImageSpec &shape) {
    // Order matters: the signed data is read from the built image's tables, so signing comes after
    // building, and the signature is then written into the image's own header.
    Bytes image = partkit_test::build_image(shape);
    partkit_test::set_signature_field(
        image, shape,
        partkit_test::sign_sha256(key, partkit_test::signed_data(image, shape)));
    std::string path = dir_.file(name);
    partkit_test::write_file(path, image);
    return path;
  }

  std::string pem_file(const std::string &name, const EVP_PKEY *key) {
    std::string path = dir_.file(name);
    partkit_test::write_public_key_pem(key, path);
    return path;
  }

  // args are the arguments after the program name, so run({image}) gives sigverify argc 2 (keyring
  // mode) and run({key, image}) gives argc 3 (PEM mode).
  static partkit_test::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), partkit_test::tool_path("sigverify"));
    return partkit_test::run_process(args);
  }

  partkit_test::ImageSpec spec_;
  partkit_test::TempDir dir_;
};

// sigverify returns -1 from main, which the exit status reports as 255. signal 0 means the process
// ended by itself rather than being killed.
void expect_result(const partkit_test::ProcessResult &r, int status,
                   const std::string &err) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.out, "");
}

// The partition keyring exists, so only the argument count can explain the usage error. Zero,
// three and four arguments make argc 1, 4 and 5, none of which main accepts.
TEST_F(SigverifyTest, WrongArgumentCount) {
  ASSERT_GT(partkit_test::make_partition_keyring(), 0);
  static const std::vector<std::string> kArgs[] = {
      {}, {"a", "b", "c"}, {"a", "b", "c", "d"}};
  for (const auto &args : kArgs) {
    SCOPED_TRACE(args.size());
    expect_result(run(args), 255, kUsage);
  }
}

TEST_F(SigverifyTest, PemMode) {
  const EVP_PKEY *key = test_rsa_key(2048, 0);
  std::string image = signed_image("image", key);
  std::string good_key = pem_file("good.pem", key);
  std::string other_key = pem_file("other.pem", test_rsa_key(2048, 1));
  std::string big_key = pem_file("big.pem", test_rsa_key(4096));
  // The image is signed with a 4096-bit key from test_rsa_key(4096), the same key written to
  // big.pem.
  std::string big_image = signed_image("big-image", test_rsa_key(4096));

  // Content changed and rehashed after signing: the hash table no longer
  // matches the signature.
  Bytes altered = partkit_test::read_file(image);
  // 100000 / 65536 puts the flipped byte in block 1. Rehashing keeps blockverify satisfied, but
  // the signature still covers the old hash table, so only sigverify fails.
  altered[100000] ^= 1;
  partkit_test::rehash(altered, spec_);
  partkit_test::write_file(dir_.file("altered"), altered);

  // No exclusion table at all: the hash table alone is signed.
  partkit_test::ImageSpec bare = spec_;
  bare.own_exclusions = false;
  std::string bare_image = signed_image("bare", key, bare);
  // A hash table of 8192 entries runs from section 0 into section 1; the
  // signed data skips the section header between them.
  partkit_test::ImageSpec long_table = spec_;
  // 524288 / 64 = 8192 blocks, hence 8192 hash entries.
  long_table.size = 2 * 262144;
  long_table.block_size = 64;
  std::string long_image = signed_image("long-table", key, long_table);

  partkit_test::write_file(dir_.file("no-key.pem"),
                           Bytes{'n', 'o', ' ', 'k', 'e', 'y', '\n'});
  // 300000 bytes of 0x5a carry no hash header, so new_hash_handle fails and sigverify stops with
  // 255.
  partkit_test::write_file(dir_.file("no-header"), Bytes(300000, 0x5a));

  // In "no key in key file, image missing", the key file is read first and fails. The missing
  // image is never reached, so only the verify-handle message appears.
  const struct {
    const char *name;
    std::string key_file;
    std::string file;
    int status;
    std::string err;
  } kCases[] = {
      {"valid", good_key, image, 0, ""},
      {"valid, 4096-bit key", big_key, big_image, 0, ""},
      {"valid, no exclusion table", good_key, bare_image, 0, ""},
      {"valid, hash table across sections", good_key, long_image, 0, ""},
      {"other key", other_key, image, 1, kFailed},
      {"4096-bit key, image signed with another", big_key, image, 1, kFailed},
      {"altered image", good_key, dir_.file("altered"), 1, kFailed},
      {"key file missing", dir_.file("missing.pem"), image, 255,
       "Failed to open cert file: No such file or directory\n"},
      {"no key in key file, image missing", dir_.file("no-key.pem"),
       dir_.file("missing"), 255,
       "Failed to build verify handle from cert file\n"},
      {"image missing", good_key, dir_.file("missing"), 255,
       "Failed to build hash handle from file\n"},
      {"no hash header", good_key, dir_.file("no-header"), 255,
       "Failed to build hash handle from file\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    expect_result(run({c.key_file, c.file}), c.status, c.err);
  }
}

// The keys of a keyring case, in list order.
enum KeyKind {
  kRight,       // the key that signed the image
  kWrong,       // another RSA key
  kNotRsaKey,   // a payload that is no DER RSAPublicKey (no message)
  kUnreadable,  // a payload the process may not read
};

// Each case builds its keyring from scratch. The status rule comes from keyring_mode: -1 until
// some key is fetched and verified, then 1, then 0 on a valid signature with binding.
TEST_F(SigverifyTest, KeyringMode) {
  const EVP_PKEY *right = test_rsa_key(2048, 0);
  const EVP_PKEY *wrong = test_rsa_key(2048, 1);
  std::string image = signed_image("image", right);
  // The per-key message for a payload whose read is refused. The kNotRsaKey payload is skipped
  // without one, which is why "no key can be fetched" shows this message just once.
  const std::string size_failure =
      "Failed to get size from key: Permission denied\n";

  const struct {
    const char *name;
    bool keyring;
    std::vector<KeyKind> keys;
    int status;
    std::string err;
  } kCases[] = {
      {"one key that fits", true, {kRight}, 0, ""},
      {"the right key second", true, {kWrong, kRight}, 0, ""},
      {"the right key first: the rest are not fetched", true,
       {kRight, kUnreadable}, 0, ""},
      {"unreadable key, then a wrong one", true, {kUnreadable, kWrong}, 1,
       size_failure + kFailed},
      {"only wrong keys", true, {kWrong, kWrong}, 1, kFailed},
      {"no key can be fetched", true, {kNotRsaKey, kUnreadable}, 255,
       size_failure + kFailed},
      {"empty keyring", true, {}, 255, kFailed},
      {"no keyring", false, {}, 255, kFailed},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.keyring) {
      // Joining a fresh session keyring leaves no partition keyring from earlier cases for the run
      // to find, so no key is listed and the status stays 255.
      ASSERT_GT(partkit_test::join_fresh_session_keyring(), 0);
    } else {
      key_serial_t ring = partkit_test::make_partition_keyring();
      ASSERT_GT(ring, 0);
      std::vector<Bytes> payloads;
      for (KeyKind k : c.keys) {
        // kUnreadable gets the wrong key's DER; only the later deny_read makes it unreadable.
        payloads.push_back(k == kRight      ? public_key_der_rsa(right)
                           : k == kNotRsaKey ? Bytes{0x30, 0x00}
                                             : public_key_der_rsa(wrong));
      }
      std::vector<key_serial_t> serials =
          partkit_test::add_user_keys_in_order(ring, payloads);
      // Serials must line up with c.keys by index, because deny_read below picks them by position.
      ASSERT_EQ(serials.size(), c.keys.size());
      for (size_t i = 0; i < c.keys.size(); i++) {
        if (c.keys[i] == kUnreadable) {
          ASSERT_EQ(partkit_test::deny_read(serials[i]), 0);
        }
      }
    }
    expect_result(run({image}), c.status, c.err);
  }
}

// keyring_mode walks all partition_key_count keys with no cap, so the right key in 40th place,
// after 39 wrong ones, must still give 0.
TEST_F(SigverifyTest, KeyringModeTriesEveryKeyOfALongList) {
  const EVP_PKEY *right = test_rsa_key(2048, 0);
  std::string image = signed_image("image", right);
  key_serial_t ring = partkit_test::make_partition_keyring();
  ASSERT_GT(ring, 0);
  std::vector<Bytes> payloads(40, public_key_der_rsa(test_rsa_key(2048, 1)));
  payloads.back() = public_key_der_rsa(right);
  ASSERT_EQ(partkit_test::add_user_keys_in_order(ring, payloads).size(), 40u);
  expect_result(run({image}), 0, "");
}

// keyring_mode opens the image before fetching any key, so a present key never runs. The message
// names the path, unlike PEM mode's.
TEST_F(SigverifyTest, KeyringModeWithoutAnImage) {
  key_serial_t ring = partkit_test::make_partition_keyring();
  ASSERT_GT(ring, 0);
  ASSERT_GT(partkit_test::add_user_key(
                ring, "k", public_key_der_rsa(test_rsa_key(2048))),
            0);
  partkit_test::write_file(dir_.file("no-header"), Bytes(300000, 0x5a));
  for (const std::string &path : {dir_.file("missing"), dir_.file("no-header")}) {
    SCOPED_TRACE(path);
    expect_result(run({path}), 255,
                  "Failed to build hash handle from file: " + path + "\n");
  }
}

}  // namespace
