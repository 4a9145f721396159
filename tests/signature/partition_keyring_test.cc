// Keys of the partition keyring "VSF_PARTITION_KEYS", in a fresh session
// keyring of the test process.

#include <openssl/evp.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "partkit/signature/signature.h"
#include "tests/support/keyring.h"
#include "tests/support/keys.h"

namespace {

using partkit_test::add_user_key;
using partkit_test::public_key_der_rsa;
using partkit_test::test_rsa_key;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Lets a VerifyPtr release what partition_key or verify_handle_from_der returned through
// free_verify_handle, also when an ASSERT leaves the test early.
struct VerifyHandleDeleter {
  void operator()(verify_handle *h) const { free_verify_handle(h); }
};
using VerifyPtr = std::unique_ptr<verify_handle, VerifyHandleDeleter>;

// partition_key prints this only for an index past the count: with 0 keys, index 0 is null and
// silent while index 1 prints it; with 3 keys, index 3 is silent and 4 prints.
const char kIndexMessage[] = "Index > count for retrieving key from kernel\n";

// Counting must never print; it gives -1 when the keyring is absent and 0 when it is empty.
long count_quietly() {
  CaptureStderr();
  long n = partition_key_count();
  EXPECT_EQ(GetCapturedStderr(), "");
  return n;
}

// partition_key(index), with what it wrote to standard error.
VerifyPtr fetch(size_t index, std::string *err) {
  // Capture starts before the call so anything partition_key prints lands in |err|; |err| is
  // overwritten on each call and is "" when nothing was printed.
  CaptureStderr();
  VerifyPtr h(partition_key(index));
  *err = GetCapturedStderr();
  return h;
}

// |v| is taken by value, so the caller's bytes stay whole; a smaller |n| truncates, for instance a
// DER key cut to 100 bytes.
std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

// Copies the characters only, with no terminating zero byte.
std::vector<uint8_t> bytes(const std::string &s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Each test joins a new session keyring, so keys from earlier tests are out of reach; here no
// keyring named VSF_PARTITION_KEYS exists, and both counting and fetching must fail without
// printing anything.
TEST(PartitionKeyring, AbsentKeyringGivesMinusOneAndNoMessage) {
  ASSERT_GT(partkit_test::join_fresh_session_keyring(), 0);
  EXPECT_EQ(count_quietly(), -1);
  std::string err;
  EXPECT_FALSE(fetch(0, &err));
  EXPECT_EQ(err, "");

  // Only a keyring of that name counts: neither a user key named so nor a
  // keyring of a similar name.
  key_serial_t session = partkit_test::join_fresh_session_keyring();
  ASSERT_GT(session, 0);
  // A user key with the exact name must not be taken for the keyring, so the lookup has to match
  // on type as well as name.
  ASSERT_GT(add_user_key(session, "VSF_PARTITION_KEYS",
                         public_key_der_rsa(test_rsa_key(2048))),
            0);
  // A keyring whose name only starts with the wanted name, holding a valid key, must be ignored
  // too.
  key_serial_t other =
      partkit_test::add_keyring(session, "VSF_PARTITION_KEYS_OLD");
  ASSERT_GT(other, 0);
  ASSERT_GT(add_user_key(other, "k", public_key_der_rsa(test_rsa_key(2048))),
            0);
  EXPECT_EQ(count_quietly(), -1);
  EXPECT_FALSE(fetch(0, &err));
  EXPECT_EQ(err, "");
}

TEST(PartitionKeyring, EmptyKeyring) {
  ASSERT_GT(partkit_test::make_partition_keyring(), 0);
  EXPECT_EQ(count_quietly(), 0);
  std::string err;
  EXPECT_FALSE(fetch(0, &err));
  EXPECT_EQ(err, "");
  // Index 1 is past a count of 0, so this is the first index that prints the message.
  EXPECT_FALSE(fetch(1, &err));
  EXPECT_EQ(err, kIndexMessage);
}

TEST(PartitionKeyring, KeysByIndexAndTheIndexEdges) {
  key_serial_t ring = partkit_test::make_partition_keyring();
  ASSERT_GT(ring, 0);
  // The 3072-bit key in the middle differs in size from its neighbours, which the size check after
  // the loop relies on.
  const EVP_PKEY *keys[] = {test_rsa_key(2048, 0), test_rsa_key(3072),
                            test_rsa_key(2048, 1)};
  // The returned list has one entry per linked key, so a size of 3 means all three payloads were
  // added.
  ASSERT_EQ(partkit_test::add_user_keys_in_order(
                ring, {public_key_der_rsa(keys[0]), public_key_der_rsa(keys[1]),
                       public_key_der_rsa(keys[2])})
                .size(),
            3u);
  EXPECT_EQ(count_quietly(), 3);
  std::string err;
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    VerifyPtr h = fetch(i, &err);
    EXPECT_EQ(err, "");
    ASSERT_TRUE(h);
    EXPECT_EQ(EVP_PKEY_get_id(h->key), EVP_PKEY_RSA);
    // Index i gives back the i-th key added, so this keyring lists user keys in the order they
    // were linked.
    EXPECT_EQ(EVP_PKEY_eq(h->key, keys[i]), 1);
  }
  // 3072 bits give 384 bytes; the temporary handle is freed at the end of the statement.
  EXPECT_EQ(EVP_PKEY_get_size(fetch(1, &err)->key), 384);

  static const struct {
    size_t index;
    const char *err;
  } kBeyond[] = {{3, ""}, {4, kIndexMessage}, {SIZE_MAX, kIndexMessage}};
  for (const auto &c : kBeyond) {
    SCOPED_TRACE(c.index);
    EXPECT_FALSE(fetch(c.index, &err));
    EXPECT_EQ(err, c.err);
  }

  // Every call reads the list afresh: a key linked after the count is
  // there at the next index.
  ASSERT_GT(add_user_key(ring, "late", public_key_der_rsa(keys[0])), 0);
  // Index 3 was null a moment ago; it now finds the key linked afterwards without any new count.
  VerifyPtr late = fetch(3, &err);
  EXPECT_EQ(err, "");
  ASSERT_TRUE(late);
  EXPECT_EQ(count_quietly(), 4);
}

TEST(PartitionKeyring, PayloadsThatAreNoRsaPublicKey) {
  const EVP_PKEY *key = test_rsa_key(2048);
  enum Kind { kUser, kUnreadable, kDenied, kKeyring };
  const struct {
    const char *name;
    Kind kind;
    std::vector<uint8_t> payload;
    const char *err;
  } kCases[] = {
      {"DER SubjectPublicKeyInfo", kUser, partkit_test::public_key_der_spki(key),
       ""},
      {"PEM text", kUser, bytes(partkit_test::public_key_pem(key)), ""},
      {"RSAPublicKey cut short", kUser, cut(public_key_der_rsa(key), 100),
       ""},
      {"one zero byte", kUser, {0}, ""},
      // A keyring linked in: its payload, an empty list, reads as 0 bytes.
      {"empty payload", kKeyring, {}, ""},
      {"key type without a readable payload", kUnreadable, {},
       "Failed to get size from key: Operation not supported\n"},
      {"payload the process may not read", kDenied,
       public_key_der_rsa(key),
       "Failed to get size from key: Permission denied\n"},
  };
  // Each case builds its own new keyring, so it holds exactly one entry at index 0.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    key_serial_t ring = partkit_test::make_partition_keyring();
    ASSERT_GT(ring, 0);
    switch (c.kind) {
      case kUser:
        ASSERT_GT(add_user_key(ring, "k", c.payload), 0);
        break;
      case kUnreadable:
        ASSERT_GT(partkit_test::add_unreadable_key(ring, "k"), 0);
        break;
      // deny_read reports success with 0, unlike add_user_key, which returns a positive serial.
      case kDenied:
        ASSERT_EQ(partkit_test::deny_read(add_user_key(ring, "k", c.payload)),
                  0);
        break;
      case kKeyring:
        ASSERT_GT(partkit_test::add_keyring(ring, "k"), 0);
        break;
    }
    // Every entry is counted, even one that yields no key, so the count is 1 while index 0 gives
    // null.
    EXPECT_EQ(count_quietly(), 1);
    std::string err;
    EXPECT_FALSE(fetch(0, &err));
    // Only a payload that cannot be read prints a message; a payload that reads but does not parse
    // as an RSA public key fails silently.
    EXPECT_EQ(err, c.err);
  }
}

// The list of a keyring with more than 32 keys is read whole, so every key
// is reachable and no serial is made up.
TEST(PartitionKeyring, MoreThanThirtyTwoKeys) {
  key_serial_t ring = partkit_test::make_partition_keyring();
  ASSERT_GT(ring, 0);
  const EVP_PKEY *wrong = test_rsa_key(2048, 0);
  const EVP_PKEY *right = test_rsa_key(2048, 1);
  constexpr int kKeys = 40;
  // Every key but the last is the same wrong key, so only index 39 can match |right|, and only if
  // the list is read past its 32nd entry.
  std::vector<std::vector<uint8_t>> payloads(kKeys, public_key_der_rsa(wrong));
  payloads.back() = public_key_der_rsa(right);
  ASSERT_EQ(partkit_test::add_user_keys_in_order(ring, payloads).size(),
            size_t{kKeys});
  EXPECT_EQ(count_quietly(), kKeys);
  std::string err;
  for (size_t i = 0; i < kKeys; i++) {
    SCOPED_TRACE(i);
    VerifyPtr h = fetch(i, &err);
    EXPECT_EQ(err, "");
    ASSERT_TRUE(h);
    EXPECT_EQ(EVP_PKEY_eq(h->key, i == kKeys - 1 ? right : wrong), 1);
  }
  // The same edges as with three keys: index 40 equals the count and is silent, while 41 prints
  // the message.
  EXPECT_FALSE(fetch(kKeys, &err));
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fetch(kKeys + 1, &err));
  EXPECT_EQ(err, kIndexMessage);
}

}  // namespace
