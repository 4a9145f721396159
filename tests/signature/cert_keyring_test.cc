// verify_digest_cert_keyring against the real kernel: the load and delete
// scripts sit at their fixed paths inside a private-root sandbox, the load
// script builds the certificate keyring from X.509 certificates made here,
// and the kernel verifies with the "asymmetric" keys it parsed from them.
#include <errno.h>
#include <keyutils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/signature/signature.h"
#include "tests/support/cert_scripts.h"
#include "tests/support/certs.h"
#include "tests/support/keys.h"
#include "tests/support/sandbox.h"

namespace partkit_test {
namespace {

struct Case {
  const char *name;
  LoadScript load;
  DeleteScript del;
  unsigned bits;   // size of every certificate key
  int cert_count;  // certificates the load script adds
  int signer;      // position in the keyring's list of the key that
                   // signs; -1: a key not loaded
  size_t sig_len;  // bytes passed; the signature is zero-padded to it
  int algo;
  int result;
  int tried;  // keys of the list the kernel is asked to verify with
  // Standard error; $D stands for the keyring description, $S for the
  // keyring's serial.
  const char *err;
};

constexpr char kLoadMissing[] =
    "File /etc/vesk/vozo/rudu-apps-load-certs.sh does NOT exist.\n";
constexpr char kLoadNotExecutable[] =
    "File /etc/vesk/vozo/rudu-apps-load-certs.sh is not executable.\n";
constexpr char kDeleteMissing[] =
    "File /bin/delete_rudu_cert_keyring.sh does NOT exist.\n";
constexpr char kDeleteNotExecutable[] =
    "File /bin/delete_rudu_cert_keyring.sh is not executable.\n";

const Case kCases[] = {
    {"second of three verifies", LoadScript::kBuilds, DeleteScript::kWorks,
     2048, 3, 1, 256, 1, 1, 2, ""},
    {"first of one verifies", LoadScript::kBuilds, DeleteScript::kWorks, 2048,
     1, 0, 256, 1, 1, 1, ""},
    {"none of three verifies", LoadScript::kBuilds, DeleteScript::kWorks, 2048,
     3, -1, 256, 1, 0, 3, ""},
    {"4096-bit keys, whole 512-byte field", LoadScript::kBuilds,
     DeleteScript::kWorks, 4096, 2, 1, 512, 1, 1, 2, ""},
    // The kernel judges the length: 512 bytes do not fit a 2048-bit key.
    {"2048-bit key, sig_len 512", LoadScript::kBuilds, DeleteScript::kWorks,
     2048, 1, 0, 512, 1, 0, 1, ""},
    // The kernel would read 256 bytes whatever it is told, so a key whose
    // signature is longer than sig_len is never asked.
    {"2048-bit key, sig_len 128", LoadScript::kBuilds, DeleteScript::kWorks,
     2048, 1, 0, 128, 1, 0, 0, ""},
    {"2048-bit key, sig_len 255", LoadScript::kBuilds, DeleteScript::kWorks,
     2048, 2, 1, 255, 1, 0, 0, ""},
    {"algorithm 2", LoadScript::kBuilds, DeleteScript::kWorks, 2048, 3, 1, 256,
     2, 0, 0, "Not a valid vesk_hash_algo\n"},
    {"algorithm 0", LoadScript::kBuilds, DeleteScript::kWorks, 2048, 1, 0, 256,
     0, 0, 0, "Not a valid vesk_hash_algo\n"},
    {"empty certificate keyring", LoadScript::kBuilds, DeleteScript::kWorks,
     2048, 0, -1, 256, 1, 0, 0, "No key in the keyring\n"},
    {"load script missing", LoadScript::kMissing, DeleteScript::kWorks, 2048, 1,
     0, 256, 1, 0, 0, kLoadMissing},
    {"load script not executable", LoadScript::kNotExecutable,
     DeleteScript::kWorks, 2048, 1, 0, 256, 1, 0, 0, kLoadNotExecutable},
    {"load script exits 1", LoadScript::kFails, DeleteScript::kWorks, 2048, 1,
     0, 256, 1, 0, 0, ""},
    {"load script makes no keyring", LoadScript::kNoKeyring,
     DeleteScript::kWorks, 2048, 1, 0, 256, 1, 0, 0,
     "Failed to find key_index for keyring $D: Required key not available\n"
     "No key in the keyring\n"
     "keyring id not valid: -1 \n"},
    {"delete script missing after a valid signature", LoadScript::kBuilds,
     DeleteScript::kMissing, 2048, 2, 0, 256, 1, 1, 1, kDeleteMissing},
    {"delete script not executable", LoadScript::kBuilds,
     DeleteScript::kNotExecutable, 2048, 2, 1, 256, 1, 1, 2,
     kDeleteNotExecutable},
    {"delete script fails after removing", LoadScript::kBuilds,
     DeleteScript::kWorksThenFails, 2048, 1, 0, 256, 1, 1, 1, ""},
};

TEST(CertKeyring, VerifiesWithTheKeysTheLoadScriptLoads) {
  const std::vector<uint8_t> data = {'s', 'i', 'g', 'n', 'e', 'd'};
  const std::vector<uint8_t> digest = sha256(data);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    CertScripts world;
    world.load = c.load;
    world.del = c.del;
    for (int i = 0; i < c.cert_count; i++) {
      world.certs.push_back(self_signed_cert_der(test_rsa_key(c.bits, i),
                                                 "cert " + std::to_string(i)));
    }
    // A key of the same size that no certificate holds stands for a signer
    // the certificate keyring does not know.
    test_rsa_key(c.bits, 9);

    SandboxResult r = world.sandbox().run([&] {
      std::vector<size_t> order = world.list_order();
      ASSERT_LT(c.signer, static_cast<int>(order.size()));
      int slot = c.signer >= 0 ? static_cast<int>(order[c.signer]) : 9;
      std::vector<uint8_t> sig =
          sign_sha256_digest(test_rsa_key(c.bits, slot), digest);
      // The buffer always holds the whole signature (zero-padded up to a
      // longer sig_len): with a shorter sig_len, the bytes past it must not
      // count.
      sig.resize(std::max(sig.size(), c.sig_len), 0);
      reset_pkey_verify_calls();
      testing::internal::CaptureStderr();
      int got = verify_digest_cert_keyring(digest.data(), c.algo, sig.data(),
                                           c.sig_len);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(got, c.result);
      ScriptRecord rec = ScriptRecord::read();
      EXPECT_EQ(err, rec.expand(c.err));
      world.expect_consistent(rec, c.tried);
    });
    EXPECT_TRUE(r.passed());
  }
  ASSERT_NE(access("/etc/vesk", F_OK), 0) << "/etc/vesk reached the host";
  ASSERT_NE(access("/bin/delete_rudu_cert_keyring.sh", F_OK), 0);
}

TEST(CertKeyring, EveryCallBuildsAKeyringOfItsOwn) {
  const std::vector<uint8_t> digest(32, 0x5a);
  CertScripts world;
  world.certs.push_back(self_signed_cert_der(test_rsa_key(2048, 0), "cert"));
  std::vector<uint8_t> sig = sign_sha256_digest(test_rsa_key(2048, 0), digest);
  SandboxResult r = world.sandbox().run([&] {
    EXPECT_EQ(
        verify_digest_cert_keyring(digest.data(), 1, sig.data(), sig.size()),
        1);
    EXPECT_EQ(
        verify_digest_cert_keyring(digest.data(), 1, sig.data(), sig.size()),
        1);
    ScriptRecord rec = ScriptRecord::read();
    ASSERT_EQ(rec.descriptions.size(), 2u);
    EXPECT_NE(rec.descriptions[0], rec.descriptions[1]);
    ASSERT_EQ(rec.keyrings.size(), 2u);
    EXPECT_EQ(rec.deleted, rec.keyrings);
    for (key_serial_t ring : rec.keyrings) {
      EXPECT_FALSE(keyring_exists(ring)) << ring;
    }
  });
  EXPECT_TRUE(r.passed());
}

}  // namespace
}  // namespace partkit_test
