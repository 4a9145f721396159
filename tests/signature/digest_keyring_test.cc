// verify_digest_keyring and verify_signature_keyring: every partition key
// of a real "VSF_PARTITION_KEYS" keyring first, then the certificate
// keyring that the load script builds, all inside a private-root sandbox
// (the scripts live at fixed system paths).
#include <keyutils.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/signature/signature.h"
#include "tests/support/cert_scripts.h"
#include "tests/support/certs.h"
#include "tests/support/keyring.h"
#include "tests/support/keys.h"
#include "tests/support/sandbox.h"

namespace partkit_test {
namespace {

// Key slots: partition keys use 0 and 1, certificates 3 to 5 (2048 bits) or
// 0 and 1 (4096 bits, certificates only then); slot 9 is a key that neither
// keyring holds.
constexpr int kStranger = 9;
constexpr int kUnreadable = -1;

struct PartitionKey {
  unsigned bits;
  int slot;  // kUnreadable: a key whose payload cannot be read
};

// Where the keys of a case come from and who signs.
struct Keys {
  bool keyring = true;  // whether "VSF_PARTITION_KEYS" exists
  std::vector<PartitionKey> partition = {};
  unsigned cert_bits = 2048;
  std::vector<int> cert_slots = {};  // the load script's certificates, in order
  LoadScript load = LoadScript::kBuilds;
  unsigned signer_bits = 2048;
  int signer_slot = kStranger;
  int signer_cert = -1;  // when >= 0: the key at this position of the
                         // certificate keyring's list signs instead
};

constexpr char kLoadMissing[] =
    "File /etc/vesk/vozo/rudu-apps-load-certs.sh does NOT exist.\n";
constexpr char kSize2048[] =
    "Warning: sig_len 512 differs from pkey_size 256\n";

CertScripts scripts_for(const Keys &k) {
  CertScripts world;
  world.load = k.load;
  for (int slot : k.cert_slots) {
    world.certs.push_back(self_signed_cert_der(test_rsa_key(k.cert_bits, slot),
                                               "cert " + std::to_string(slot)));
  }
  // Every key the scenario may need is made here, before the fork, so that
  // cases share them.
  for (const PartitionKey &p : k.partition) {
    if (p.slot != kUnreadable) {
      test_rsa_key(p.bits, p.slot);
    }
  }
  test_rsa_key(k.signer_bits, k.signer_slot);
  return world;
}

// set_up_keys builds the partition keyring of |k| (or makes sure there is
// none) and returns the key that signs; only inside a scenario.
EVP_PKEY *set_up_keys(const Keys &k, const CertScripts &world) {
  if (!k.keyring) {
    join_fresh_session_keyring();
  } else {
    key_serial_t ring = make_partition_keyring();
    for (size_t i = 0; i < k.partition.size(); i++) {
      const PartitionKey &p = k.partition[i];
      std::string name = "partition key " + std::to_string(i);
      if (p.slot == kUnreadable) {
        add_unreadable_key(ring, name);
      } else {
        add_user_key(ring, name,
                     public_key_der_rsa(test_rsa_key(p.bits, p.slot)));
      }
    }
  }
  if (k.signer_cert < 0) {
    return test_rsa_key(k.signer_bits, k.signer_slot);
  }
  std::vector<size_t> order = world.list_order();
  if (static_cast<size_t>(k.signer_cert) >= order.size()) {
    ADD_FAILURE() << "no certificate at position " << k.signer_cert;
    return nullptr;
  }
  return test_rsa_key(k.cert_bits, k.cert_slots[order[k.signer_cert]]);
}

// expect_certificate_path checks what the scripts recorded: nothing at all
// when the certificate path must not run, else consistency with |tried|.
void expect_certificate_path(const CertScripts &world, const ScriptRecord &rec,
                             bool reached, int tried) {
  if (reached) {
    world.expect_consistent(rec, tried);
  } else {
    EXPECT_TRUE(rec.descriptions.empty()) << "the load script ran";
    EXPECT_TRUE(pkey_verify_calls().empty());
  }
}

struct DigestCase {
  const char *name;
  Keys keys;
  size_t sig_len;
  int algo;
  int result;
  bool reaches_certs;  // whether the certificate path runs
  int tried;           // certificate keys the kernel is asked to verify with
  std::string err;     // standard error; $D is the keyring description
};

TEST(DigestKeyring, PartitionKeysFirstThenTheCertificateKeyring) {
  const std::vector<uint8_t> digest =
      sha256(std::vector<uint8_t>{'d', 'a', 't', 'a'});
  const std::vector<PartitionKey> two = {{2048, 0}, {2048, 1}};
  const std::vector<PartitionKey> one = {{2048, 0}};
  // One case per entry, its expectations on its last lines.
  // clang-format off
  const DigestCase kCases[] = {
      {"second partition key verifies",
       {.partition = two, .cert_slots = {3}, .signer_slot = 1}, 256, 1, 1,
       false, 0, ""},
      {"sig_len 512 with 2048-bit keys: warned, first 256 bytes verified",
       {.partition = two, .cert_slots = {3}, .signer_slot = 1}, 512, 1, 1,
       false, 0, std::string(kSize2048) + kSize2048},
      {"sig_len 128 with a 2048-bit key: not tried",
       {.partition = one, .cert_slots = {3}, .signer_slot = 0}, 128, 1, 0, true,
       0,
       "Warning: sig_len 128 differs from pkey_size 256\n"
       "Signature length is not valid.\n"},
      {"algorithm 2: refused per key, then by the certificate path",
       {.partition = two, .cert_slots = {3, 4, 5}, .signer_slot = 0}, 256, 2, 0,
       true, 0,
       "Not a valid vesk_hash_algo\nNot a valid vesk_hash_algo\n"
       "Not a valid vesk_hash_algo\n"},
      {"algorithm 0: the length is compared first",
       {.partition = one, .cert_slots = {3}, .signer_slot = 0}, 512, 0, 0, true,
       0,
       std::string(kSize2048) +
           "Not a valid vesk_hash_algo\nNot a valid vesk_hash_algo\n"},
      {"no partition keyring: straight to the certificates",
       {.keyring = false, .cert_slots = {3, 4, 5}, .signer_cert = 1}, 256, 1,
       1, true, 2, ""},
      {"empty partition keyring: straight to the certificates",
       {.cert_slots = {3, 4, 5}, .signer_cert = 0}, 256, 1, 1, true, 1, ""},
      {"no partition key fits; the second of three certificates does",
       {.partition = one, .cert_slots = {3, 4, 5}, .signer_cert = 1}, 256, 1, 1,
       true, 2, ""},
      {"an unreadable partition key is passed over",
       {.partition = {{2048, kUnreadable}, {2048, 1}}, .signer_slot = 1}, 256,
       1, 1, false, 0, "Failed to get size from key: Operation not supported\n"},
      {"nothing fits",
       {.partition = one, .cert_slots = {3, 4, 5}}, 256, 1, 0, true, 3, ""},
      {"4096-bit partition key with sig_len 512",
       {.partition = {{4096, 0}}, .signer_bits = 4096, .signer_slot = 0}, 512,
       1, 1, false, 0, ""},
      {"load script missing after the partition keys",
       {.partition = one, .load = LoadScript::kMissing}, 256, 1, 0, true, 0,
       kLoadMissing},
  };
  // clang-format on
  for (const DigestCase &c : kCases) {
    SCOPED_TRACE(c.name);
    CertScripts world = scripts_for(c.keys);
    SandboxResult r = world.sandbox().run([&] {
      EVP_PKEY *signer = set_up_keys(c.keys, world);
      ASSERT_NE(signer, nullptr);
      std::vector<uint8_t> sig = sign_sha256_digest(signer, digest);
      // The buffer always holds the whole signature, zero-padded to a
      // longer sig_len.
      sig.resize(std::max(sig.size(), c.sig_len), 0);
      reset_pkey_verify_calls();
      testing::internal::CaptureStderr();
      int got =
          verify_digest_keyring(digest.data(), c.algo, sig.data(), c.sig_len);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(got, c.result);
      ScriptRecord rec = ScriptRecord::read();
      EXPECT_EQ(err, rec.expand(c.err));
      expect_certificate_path(world, rec, c.reaches_certs, c.tried);
    });
    EXPECT_TRUE(r.passed());
  }
  EXPECT_NE(access("/etc/vesk", F_OK), 0) << "/etc/vesk reached the host";
}

// A hash_handle over tables held here: what verify_signature_keyring reads.
struct TestHandle {
  hash_header_info info{};
  std::vector<uint8_t> exclusions;
  std::vector<uint8_t> hashes;
  std::vector<uint8_t> signature = std::vector<uint8_t>(PARTKIT_SIGNATURE_SIZE);
  hash_handle handle{};

  TestHandle(uint16_t exclusion_count, uint64_t hash_count) {
    info.exclusion_count = exclusion_count;
    info.exclusion_size = PARTKIT_EXCLUSION_SIZE;
    info.hash_count = hash_count;
    info.hash_size = 32;
    exclusions.resize(size_t{exclusion_count} * PARTKIT_EXCLUSION_SIZE);
    hashes.resize(static_cast<size_t>(hash_count) * 32);
    for (size_t i = 0; i < exclusions.size(); i++) {
      exclusions[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    for (size_t i = 0; i < hashes.size(); i++) {
      hashes[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    handle.info = &info;
    handle.exclusion_table = exclusions.data();
    handle.hash_table = hashes.data();
    handle.signature = signature.data();
  }
};

struct HandleCase {
  const char *name;
  Keys keys;
  uint16_t exclusion_count;
  uint64_t hash_count;
  int result;
  bool reaches_certs;
  int tried;
  std::string err;
};

TEST(SignatureKeyring, PartitionKeysThenTheDigestOfTheSignedData) {
  // One case per entry, its expectations on its last lines.
  // clang-format off
  const HandleCase kCases[] = {
      {"second partition key verifies; no certificate keyring is built",
       {.partition = {{2048, 0}, {2048, 1}}, .cert_slots = {3}, .signer_slot = 1},
       2, 3, 1, false, 0, ""},
      {"no partition keyring: a 4096-bit certificate checks the whole field",
       {.keyring = false,
        .cert_bits = 4096,
        .cert_slots = {0, 1},
        .signer_bits = 4096,
        .signer_cert = 1},
       0, 4, 1, true, 2, ""},
      {"no partition key fits; the certificate path gets the digest",
       {.partition = {{2048, 0}},
        .cert_bits = 4096,
        .cert_slots = {0},
        .signer_bits = 4096,
        .signer_cert = 0},
       3, 2, 1, true, 1, ""},
      // The field's 512 bytes go to the kernel whole, and a 2048-bit key
      // takes exactly 256.
      {"2048-bit certificate: 512 bytes do not fit it",
       {.keyring = false, .cert_slots = {3}, .signer_cert = 0}, 1, 1, 0, true,
       1, ""},
      {"load script missing",
       {.partition = {{2048, 0}}, .load = LoadScript::kMissing}, 1, 1, 0, true,
       0, kLoadMissing},
      {"empty signed data: nothing to check, no certificate keyring",
       {.partition = {{2048, 0}}, .cert_slots = {3}}, 0, 0, 0, false, 0,
       "Cannot allocate 0 bytes!\n"},
  };
  // clang-format on
  for (const HandleCase &c : kCases) {
    SCOPED_TRACE(c.name);
    CertScripts world = scripts_for(c.keys);
    SandboxResult r = world.sandbox().run([&] {
      EVP_PKEY *signer = set_up_keys(c.keys, world);
      ASSERT_NE(signer, nullptr);
      TestHandle h(c.exclusion_count, c.hash_count);
      std::vector<uint8_t> sig = sign_sha256(signer, signed_data(h.handle));
      ASSERT_LE(sig.size(), h.signature.size());
      std::copy(sig.begin(), sig.end(), h.signature.begin());
      reset_pkey_verify_calls();
      testing::internal::CaptureStderr();
      int got = verify_signature_keyring(&h.handle);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(got, c.result);
      ScriptRecord rec = ScriptRecord::read();
      EXPECT_EQ(err, rec.expand(c.err));
      expect_certificate_path(world, rec, c.reaches_certs, c.tried);
    });
    EXPECT_TRUE(r.passed());
  }
  EXPECT_NE(access("/etc/vesk", F_OK), 0) << "/etc/vesk reached the host";
}

}  // namespace
}  // namespace partkit_test
