// The signature over an image's tables, checked with one key; keys from PEM
// streams and DER RSAPublicKey bytes.

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/common/owners.h"
#include "partkit/signature/signature.h"
#include "tests/support/keys.h"
#include "tests/support/process.h"

namespace {

using partkit_test::PkeyPtr;
using partkit_test::test_rsa_key;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A hash_handle built by hand: the signature code reads only info, the two
// tables and the signature field.
class Handle {
 public:
  // Entry counts come from dividing each table's byte size by its entry size: 48 bytes at 24 give
  // exclusion_count 2, and 128 bytes at 32 give hash_count 4. calloc leaves the signature field
  // all zeros until sign or set_signature fills it.
  Handle(const std::vector<uint8_t> &exclusions, uint16_t exclusion_size,
         const std::vector<uint8_t> &hashes, uint16_t hash_size,
         size_t signature_bytes = PARTKIT_SIGNATURE_SIZE) {
    // calloc zeroes the header fields that are not set below.
    h_.info = static_cast<hash_header_info *>(calloc(1, sizeof *h_.info));
    h_.info->exclusion_size = exclusion_size;
    h_.info->exclusion_count =
        static_cast<uint16_t>(exclusions.size() / exclusion_size);
    h_.info->hash_size = hash_size;
    h_.info->hash_count = hashes.size() / hash_size;
    h_.exclusion_table = dup(exclusions);
    h_.hash_table = dup(hashes);
    h_.signature = static_cast<uint8_t *>(calloc(1, signature_bytes));
    signature_bytes_ = signature_bytes;
  }
  // The handle owns all four buffers, each from malloc or calloc, and frees them here.
  ~Handle() {
    free(h_.info);
    free(h_.exclusion_table);
    free(h_.hash_table);
    free(h_.signature);
  }
  // A copy would share these buffers and free them twice.
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

  // The pointer stays valid only while the Handle lives; tests change tables and signature bytes
  // through it.
  hash_handle *get() { return &h_; }
  std::vector<uint8_t> signed_data() const {
    return partkit_test::signed_data(h_);
  }
  // Signs the tables with |key| and stores the signature at the front of
  // the signature field.
  void sign(const EVP_PKEY *key) {
    // Whatever partkit_test::sign_sha256 returns must fit into signature_bytes_, or
    // set_signature's ASSERT fails.
    set_signature(partkit_test::sign_sha256(key, signed_data()));
  }
  // Only sig.size() bytes are copied, and bytes after them keep their old values; ASSERT_LE can
  // only return early because this function returns void.
  void set_signature(const std::vector<uint8_t> &sig) {
    ASSERT_LE(sig.size(), signature_bytes_);
    memcpy(h_.signature, sig.data(), sig.size());
  }

 private:
  // The extra byte keeps the allocation nonzero in size, so an empty table still gets its own
  // block.
  static uint8_t *dup(const std::vector<uint8_t> &v) {
    auto *p = static_cast<uint8_t *>(malloc(v.size() + 1));
    if (!v.empty()) {
      memcpy(p, v.data(), v.size());
    }
    return p;
  }
  // Value-initialised, so every hash_handle field the constructor does not set is zero or null.
  hash_handle h_{};
  size_t signature_bytes_;
};

// Bytes run seed, seed+7, seed+14, and so on, modulo 256; for seed 0x11 that is 0x11, 0x18, 0x1F.
// They are deterministic, so two calls give the same table.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return v;
}

struct VerifyHandleDeleter {
  void operator()(verify_handle *h) const { free_verify_handle(h); }
};
using VerifyPtr = std::unique_ptr<verify_handle, VerifyHandleDeleter>;

// A verify_handle holding the public half of |key|, as a keyring would
// deliver it.
VerifyPtr public_handle(const EVP_PKEY *key) {
  // The key is encoded as DER RSAPublicKey; verify_handle_from_der returns null on failure, which
  // callers check with ASSERT_TRUE.
  std::vector<uint8_t> der = partkit_test::public_key_der_rsa(key);
  return VerifyPtr(
      verify_handle_from_der(der.data(), static_cast<int>(der.size())));
}

// A rejected signature must print nothing; it only shows as -1.
int verify(Handle &h, const VerifyPtr &key) {
  CaptureStderr();
  int r = verify_signature(h.get(), key.get());
  EXPECT_EQ(GetCapturedStderr(), "");
  return r;
}

// Two exclusion entries and four SHA-256 entries.
std::vector<uint8_t> exclusions() { return pattern(48, 0x11); }
// 128 bytes give four 32-byte entries; with exclusions() and entry size 24 there are two exclusion
// entries.
std::vector<uint8_t> hashes() { return pattern(128, 0x80); }

// An RSA signature is as long as the modulus in bytes: 2048 bits give 256 bytes, 3072 give 384 and
// 4096 give 512.
TEST(VerifySignature, KeySizeDecidesHowMuchOfTheFieldIsSigned) {
  static const struct {
    unsigned bits;
    size_t signature_size;
  } kCases[] = {{2048, 256}, {3072, 384}, {4096, 512}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.bits);
    const EVP_PKEY *key = test_rsa_key(c.bits);
    VerifyPtr pub = public_handle(key);
    ASSERT_TRUE(pub);
    Handle h(exclusions(), 24, hashes(), 32);
    h.sign(key);
    EXPECT_EQ(verify(h, pub), 0);

    // Bytes of the field after the signature play no part.
    for (size_t i = c.signature_size; i < PARTKIT_SIGNATURE_SIZE; i++) {
      // Any nonzero filler will do; these bytes lie past the signature, so the result must not
      // change.
      h.get()->signature[i] = static_cast<uint8_t>(0xA5 ^ i);
    }
    EXPECT_EQ(verify(h, pub), 0);

    // Every byte of the signature itself does.
    for (size_t i : {size_t{0}, c.signature_size / 2, c.signature_size - 1}) {
      // Flips the first, middle and last byte of the signature.
      SCOPED_TRACE(i);
      h.get()->signature[i] ^= 0x01;
      EXPECT_EQ(verify(h, pub), -1);
      // Restores the byte so the next flip tests a single change.
      h.get()->signature[i] ^= 0x01;
    }
    // Verifying again after the restores shows the handle is back to a valid signature.
    EXPECT_EQ(verify(h, pub), 0);
  }
}

// Flips one bit of each of the 176 table bytes in turn, and each flip alone must break the
// signature.
TEST(VerifySignature, AnySingleByteOfEitherTableMatters) {
  const EVP_PKEY *key = test_rsa_key(2048);
  VerifyPtr pub = public_handle(key);
  ASSERT_TRUE(pub);
  Handle h(exclusions(), 24, hashes(), 32);
  h.sign(key);
  ASSERT_EQ(verify(h, pub), 0);

  // The sizes match exclusions() and hashes(); the pointers refer to the handle's own buffers, so
  // writes through them change what is verified.
  struct Table {
    const char *name;
    uint8_t *bytes;
    size_t size;
  } tables[] = {{"exclusion table", h.get()->exclusion_table, 48},
                {"hash table", h.get()->hash_table, 128}};
  for (const Table &t : tables) {
    for (size_t i = 0; i < t.size; i++) {
      SCOPED_TRACE(std::string(t.name) + " byte " + std::to_string(i));
      t.bytes[i] ^= 0x40;
      // Only the result is checked here; stderr is not captured for each byte.
      EXPECT_EQ(verify_signature(h.get(), pub.get()), -1);
      t.bytes[i] ^= 0x40;
    }
  }
  EXPECT_EQ(verify(h, pub), 0);
}

// Signatures are made over hand-built byte sequences instead of Handle::sign, so only the exact
// concatenation of the tables can verify.
TEST(VerifySignature, SignedDataIsExactlyTheTwoTables) {
  const EVP_PKEY *key = test_rsa_key(2048);
  VerifyPtr pub = public_handle(key);
  ASSERT_TRUE(pub);
  std::vector<uint8_t> ex = exclusions();
  std::vector<uint8_t> hs = hashes();

  static const struct {
    const char *name;
    bool include_exclusions;
    bool include_hashes;
    bool extra_byte;
    int want;
  } kCases[] = {
      {"exclusion table then hash table", true, true, false, 0},
      {"hash table alone", false, true, false, -1},
      {"exclusion table alone", true, false, false, -1},
      {"one byte more at the end", true, true, true, -1},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data;
    if (c.include_exclusions) {
      data.insert(data.end(), ex.begin(), ex.end());
    }
    if (c.include_hashes) {
      data.insert(data.end(), hs.begin(), hs.end());
    }
    if (c.extra_byte) {
      data.push_back(0);
    }
    // Every case uses the same tables; only the signed bytes differ.
    Handle h(ex, 24, hs, 32);
    h.set_signature(partkit_test::sign_sha256(key, data));
    EXPECT_EQ(verify(h, pub), c.want);
  }

  // Hash table first, then the exclusion table: the order is fixed.
  std::vector<uint8_t> swapped = hs;
  // Same bytes as the good case but in the other order, so only the order is tested.
  swapped.insert(swapped.end(), ex.begin(), ex.end());
  Handle h(ex, 24, hs, 32);
  h.set_signature(partkit_test::sign_sha256(key, swapped));
  EXPECT_EQ(verify(h, pub), -1);
}

TEST(VerifySignature, EmptyTables) {
  const EVP_PKEY *key = test_rsa_key(2048);
  VerifyPtr pub = public_handle(key);
  ASSERT_TRUE(pub);

  // No exclusions: the hash table alone is signed.
  Handle no_exclusions({}, 24, hashes(), 32);
  // An empty exclusion table gives exclusion_count 0, and the signature over the hash table alone
  // verifies.
  no_exclusions.set_signature(partkit_test::sign_sha256(key, hashes()));
  EXPECT_EQ(verify(no_exclusions, pub), 0);

  // Nothing at all: the signature over zero bytes.
  Handle nothing({}, 24, {}, 32);
  nothing.set_signature(partkit_test::sign_sha256(key, {}));
  EXPECT_EQ(verify(nothing, pub), 0);
  // A signature over bytes the handle does not hold fails even though the key is right.
  nothing.set_signature(partkit_test::sign_sha256(key, hashes()));
  EXPECT_EQ(verify(nothing, pub), -1);
}

TEST(VerifySignature, OtherKeyFails) {
  Handle h(exclusions(), 24, hashes(), 32);
  h.sign(test_rsa_key(2048, 0));
  VerifyPtr other = public_handle(test_rsa_key(2048, 1));
  ASSERT_TRUE(other);
  EXPECT_EQ(verify(h, other), -1);
  // An all-zero field is no signature for any key.
  Handle blank(exclusions(), 24, hashes(), 32);
  // The blank handle was never signed, so its field is still calloc's zeros.
  VerifyPtr pub = public_handle(test_rsa_key(2048, 0));
  EXPECT_EQ(verify(blank, pub), -1);
}

TEST(VerifySignature, KeyLargerThanTheFieldIsRefused) {
  // 4608 bits: 576-byte signatures, which the 512-byte field cannot hold.
  // The handle's signature buffer holds a valid 576-byte signature, so the
  // only reason to refuse is the key's size; the field's 512 bytes are all
  // that a handle from an image holds, and none of them is read.
  const EVP_PKEY *key = test_rsa_key(4608);
  VerifyPtr pub = public_handle(key);
  ASSERT_TRUE(pub);
  // 4608 bits / 8 = 576 bytes.
  ASSERT_EQ(EVP_PKEY_get_size(pub->key), 576);
  Handle h(exclusions(), 24, hashes(), 32, 576);
  h.sign(key);
  // The refusal is silent: verify() also requires empty stderr.
  EXPECT_EQ(verify(h, pub), -1);
}

// An Ed25519 signing context takes no streamed data, so every update fails.
TEST(DigestUpdateCallback, ReportsAFailedUpdate) {
  // EVP_PKEY_Q_keygen makes a new Ed25519 key for this test; it needs no fixed test key.
  PkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed);
  partkit::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // Ed25519 signs in one shot, so the digest argument is null and no update is accepted
  // afterwards.
  ASSERT_EQ(
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, ed.get()), 1);
  const uint8_t data[3] = {1, 2, 3};
  CaptureStderr();
  // The context goes in as the untyped context argument, in the same way stream_signed_data passes
  // it to its callback.
  int r = digest_update_callback(data, sizeof data, ctx.get());
  std::string err = GetCapturedStderr();
  EXPECT_EQ(r, -1);
  const std::string message = "Failed to update verify context\n";
  // Anything longer than the message means OpenSSL's queue was printed after it.
  ASSERT_GT(err.size(), message.size()) << err;
  EXPECT_EQ(err.substr(0, message.size()), message);
  // Then OpenSSL's error queue, one "error:..." line per entry.
  EXPECT_NE(err.find("error:", message.size()), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
}

// Feeding 60 and then 40 bytes must give the same SHA-256 as hashing all 100 bytes at once.
TEST(DigestUpdateCallback, FeedsTheDigest) {
  partkit::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestInit(ctx.get(), EVP_sha256()), 1);
  std::vector<uint8_t> data = pattern(100, 3);
  EXPECT_EQ(digest_update_callback(data.data(), 60, ctx.get()), 0);
  EXPECT_EQ(digest_update_callback(data.data() + 60, 40, ctx.get()), 0);
  // 32 bytes is the SHA-256 digest size.
  std::vector<uint8_t> digest(32);
  unsigned int len = 0;
  ASSERT_EQ(EVP_DigestFinal(ctx.get(), digest.data(), &len), 1);
  EXPECT_EQ(digest, partkit_test::sha256(data));
}

// One callback call as stream_signed_data made it, with the pointers themselves rather than
// copies.
struct Call {
  const uint8_t *data;
  size_t length;
  void *context;
};
struct Recorder {
  std::vector<Call> calls;
  std::vector<int> results;  // what the callback answers, call by call
};
// The n-th call answers results[n-1], so |results| must hold at least as many entries as the calls
// made.
int record(const uint8_t *data, size_t length, void *context) {
  auto *r = static_cast<Recorder *>(context);
  r->calls.push_back({data, length, context});
  return r->results[r->calls.size() - 1];
}

// 72 bytes of exclusions at 24 and 40 bytes of hashes at 20. A nonzero answer to the first call
// stops streaming before the hash table, and any nonzero answer, 3, -1 or 7, is returned as it is.
TEST(StreamSignedData, ExclusionTableThenHashTableAndStopsOnNonZero) {
  Handle h(pattern(72, 1), 24, pattern(40, 2), 20);
  static const struct {
    std::vector<int> results;
    size_t calls;
    int want;
  } kCases[] = {{{0, 0}, 2, 0}, {{0, 7}, 2, 7}, {{-1, 0}, 1, -1},
                {{3, 0}, 1, 3}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.results));
    Recorder rec;
    rec.results = c.results;
    EXPECT_EQ(stream_signed_data(h.get(), record, &rec), c.want);
    ASSERT_EQ(rec.calls.size(), c.calls);
    // The callback sees the handle's own table pointer and the whole table length in one call.
    EXPECT_EQ(rec.calls[0].data, h.get()->exclusion_table);
    EXPECT_EQ(rec.calls[0].length, 72u);
    EXPECT_EQ(rec.calls[0].context, &rec);
    if (c.calls == 2) {
      EXPECT_EQ(rec.calls[1].data, h.get()->hash_table);
      EXPECT_EQ(rec.calls[1].length, 40u);
    }
  }
}

// F_GETFD fails with EBADF on a descriptor that is not open.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Opens |path| and hands the stream to verify_handle_from_pem_file, checking
// that the stream's descriptor is closed afterwards.
VerifyPtr from_pem(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) {
    return nullptr;
  }
  // The number is taken before the call, since |f| must not be used once the function has it.
  int fd = fileno(f);
  CaptureStderr();
  VerifyPtr h(verify_handle_from_pem_file(f));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(fd_open(fd)) << "the stream was left open";
  return h;
}

TEST(VerifyHandleFromPemFile, ReadsThePublicKeyAndClosesTheStream) {
  partkit_test::TempDir dir;
  const EVP_PKEY *key = test_rsa_key(3072);
  // The DER checks below would need the key in memory; this one goes through a PEM file on disk.
  partkit_test::write_public_key_pem(key, dir.file("key.pem"));
  VerifyPtr h = from_pem(dir.file("key.pem"));
  ASSERT_TRUE(h);
  EXPECT_EQ(EVP_PKEY_eq(h->key, key), 1);
  // 3072 bits give a 384-byte key size.
  EXPECT_EQ(EVP_PKEY_get_size(h->key), 384);

  // Text around the PEM block and a second key after it: the first key
  // counts.
  std::string two = "comment line\n" +
                    partkit_test::public_key_pem(test_rsa_key(2048, 0)) +
                    partkit_test::public_key_pem(test_rsa_key(2048, 1));
  partkit_test::write_file(dir.file("two.pem"),
                           std::vector<uint8_t>(two.begin(), two.end()));
  // Assigning frees the previous handle through the deleter.
  h = from_pem(dir.file("two.pem"));
  ASSERT_TRUE(h);
  EXPECT_EQ(EVP_PKEY_eq(h->key, test_rsa_key(2048, 0)), 1);

  // The key checks signatures.
  Handle image(exclusions(), 24, hashes(), 32);
  image.sign(test_rsa_key(2048, 0));
  // The key read from PEM verifies a signature made with the matching private key.
  EXPECT_EQ(verify(image, h), 0);
}

TEST(VerifyHandleFromPemFile, NoPublicKeyGivesNullAndClosesTheStream) {
  partkit_test::TempDir dir;
  std::string pem = partkit_test::public_key_pem(test_rsa_key(2048));
  // Drops everything up to and including the first newline, which removes the BEGIN line.
  std::string body = pem.substr(pem.find('\n') + 1);
  std::vector<uint8_t> spki =
      partkit_test::public_key_der_spki(test_rsa_key(2048));
  // The last entry is a PEM block whose body does not parse as a key.
  static const std::string kNotAKey[] = {
      "",
      "no PEM block at all\n",
      "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n",
  };
  std::vector<std::vector<uint8_t>> files;
  for (const std::string &s : kNotAKey) {
    files.emplace_back(s.begin(), s.end());
  }
  files.emplace_back(body.begin(), body.end());  // no BEGIN line
  files.push_back(spki);                         // DER, not PEM
  for (size_t i = 0; i < files.size(); i++) {
    SCOPED_TRACE(i);
    // Each file overwrites the previous one under the same name.
    partkit_test::write_file(dir.file("key"), files[i]);
    EXPECT_FALSE(from_pem(dir.file("key")));
  }
}

TEST(VerifyHandleFromDer, AcceptsOnlyRsaPublicKey) {
  const EVP_PKEY *k2048 = test_rsa_key(2048);
  const EVP_PKEY *k4096 = test_rsa_key(4096);
  std::vector<uint8_t> der = partkit_test::public_key_der_rsa(k2048);
  std::string pem = partkit_test::public_key_pem(k2048);
  std::vector<uint8_t> truncated(der.begin(), der.end() - 1);
  // A one-byte buffer holding a zero byte.
  std::vector<uint8_t> empty_buffer(1, 0);
  const struct {
    const char *name;
    std::vector<uint8_t> bytes;
    int length;  // -1: bytes.size()
    // 0 means null is expected; otherwise it is the expected EVP_PKEY_get_size.
    int want_size;
  } kCases[] = {
      {"RSAPublicKey 2048", der, -1, 256},
      {"RSAPublicKey 4096", partkit_test::public_key_der_rsa(k4096), -1, 512},
      {"SubjectPublicKeyInfo", partkit_test::public_key_der_spki(k2048), -1,
       0},
      {"PEM text", std::vector<uint8_t>(pem.begin(), pem.end()), -1, 0},
      {"truncated", truncated, -1, 0},
      {"length 0", der, 0, 0},
      {"negative length", der, -5, 0},
      {"a zero byte", empty_buffer, -1, 0},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // Resolves the -1 sentinel; for the length 0 and -5 cases the real bytes are present but the
    // length given is not.
    int length = c.length == -1 ? static_cast<int>(c.bytes.size()) : c.length;
    CaptureStderr();
    VerifyPtr h(verify_handle_from_der(c.bytes.data(), length));
    // Every rejection is silent as well.
    EXPECT_EQ(GetCapturedStderr(), "");
    if (c.want_size == 0) {
      EXPECT_FALSE(h);
      continue;
    }
    ASSERT_TRUE(h);
    EXPECT_EQ(EVP_PKEY_get_id(h->key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_size(h->key), c.want_size);
  }
  // The bytes stay the caller's: the handle works after they are gone.
  std::vector<uint8_t> copy = der;
  VerifyPtr h(verify_handle_from_der(copy.data(), static_cast<int>(copy.size())));
  // The bytes are zeroed and then freed before the key is used, so the handle must not depend on
  // them.
  memset(copy.data(), 0, copy.size());
  copy.clear();
  copy.shrink_to_fit();
  ASSERT_TRUE(h);
  EXPECT_EQ(EVP_PKEY_eq(h->key, k2048), 1);
}

}  // namespace
