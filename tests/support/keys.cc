/*
 * OpenSSL helpers that give tests RSA keys, their public encodings and PKCS#1 v1.5 SHA-256
 * signatures. Keys come from generate_rsa_key, usually through the process-wide cache of
 * test_rsa_key. The encoders and signers only read a key, so one cached key can serve many tests.
 * Each failure records a test failure carrying the drained OpenSSL error queue and returns an
 * empty or null result.
 */
#include "tests/support/keys.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <utility>

#include "gtest/gtest.h"

namespace partkit_test {
namespace {

std::string openssl_errors() {
  std::string text;
  unsigned long e;
  // Draining the queue gathers every pending error and keeps stale ones out of the next report;
  // each entry is cut to 255 characters and joined with "; ".
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += buf;
    text += "; ";
  }
  return text;
}

// The OpenSSL 3.0 encoders take a non-const key although they only read it.
EVP_PKEY *mutable_key(const EVP_PKEY *key) {
  return const_cast<EVP_PKEY *>(key);
}

}  // namespace

PkeyPtr generate_rsa_key(unsigned bits) {
  // The bit count travels through a variadic argument, where the RSA form expects a size_t.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits}));
  if (!key) {
    ADD_FAILURE() << "RSA " << bits << " key generation: " << openssl_errors();
  }
  return key;
}

EVP_PKEY *test_rsa_key(unsigned bits, int slot) {
  // Kept until exit on purpose: the cache outlives every test.
  static auto *cache = new std::map<std::pair<unsigned, int>, PkeyPtr>;
  // Each (bits, slot) pair names one key, so a test that needs two different keys of one size asks
  // for two slots; a failed generation leaves a null entry that the next call retries.
  auto &entry = (*cache)[{bits, slot}];
  if (!entry) {
    entry = generate_rsa_key(bits);
  }
  return entry.get();
}

std::string public_key_pem(const EVP_PKEY *key) {
  partkit::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), mutable_key(key)) != 1) {
    ADD_FAILURE() << "PEM_write_bio_PUBKEY: " << openssl_errors();
    return {};
  }
  char *data = nullptr;
  // The PEM text, a SubjectPublicKeyInfo block, lives inside the BIO and is copied into the string
  // before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

void write_public_key_pem(const EVP_PKEY *key, const std::string &path) {
  std::string pem = public_key_pem(key);
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    ADD_FAILURE() << "fopen " << path;
    return;
  }
  if (fwrite(pem.data(), 1, pem.size(), f) != pem.size()) {
    ADD_FAILURE() << "fwrite " << path;
  }
  if (fclose(f) != 0) {
    ADD_FAILURE() << "fclose " << path;
  }
}

std::vector<uint8_t> public_key_der_rsa(const EVP_PKEY *key) {
  // For an RSA key i2d_PublicKey writes the PKCS#1 RSAPublicKey.
  int n = i2d_PublicKey(mutable_key(key), nullptr);
  if (n <= 0) {
    ADD_FAILURE() << "i2d_PublicKey: " << openssl_errors();
    return {};
  }
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char *p = der.data();
  if (i2d_PublicKey(mutable_key(key), &p) != n) {
    ADD_FAILURE() << "i2d_PublicKey: " << openssl_errors();
    return {};
  }
  return der;
}

std::vector<uint8_t> public_key_der_spki(const EVP_PKEY *key) {
  // i2d_PUBKEY writes the SubjectPublicKeyInfo form, which wraps the key together with its
  // algorithm identifier.
  int n = i2d_PUBKEY(mutable_key(key), nullptr);
  if (n <= 0) {
    ADD_FAILURE() << "i2d_PUBKEY: " << openssl_errors();
    return {};
  }
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char *p = der.data();
  if (i2d_PUBKEY(mutable_key(key), &p) != n) {
    ADD_FAILURE() << "i2d_PUBKEY: " << openssl_errors();
    return {};
  }
  return der;
}

std::vector<uint8_t> sign_sha256(const EVP_PKEY *key,
                                 std::span<const uint8_t> data) {
  partkit::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The first EVP_DigestSign call only reports the largest signature length; the second one signs
  // and may lower len, hence the resize.
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                         mutable_key(key)) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) !=
          1) {
    ADD_FAILURE() << "EVP_DigestSign: " << openssl_errors();
    return {};
  }
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) !=
      1) {
    ADD_FAILURE() << "EVP_DigestSign: " << openssl_errors();
    return {};
  }
  sig.resize(len);
  return sig;
}

std::vector<uint8_t> sign_sha256_digest(const EVP_PKEY *key,
                                        std::span<const uint8_t> digest) {
  partkit::UniquePtr<EVP_PKEY_CTX> ctx(
      EVP_PKEY_CTX_new(mutable_key(key), nullptr));
  size_t len = 0;
  // Setting the signature digest makes the padding step wrap the given SHA-256 digest in its
  // DigestInfo, so the result equals sign_sha256 over the data that hashes to it.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) !=
          1) {
    ADD_FAILURE() << "EVP_PKEY_sign: " << openssl_errors();
    return {};
  }
  std::vector<uint8_t> sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(),
                    digest.size()) != 1) {
    ADD_FAILURE() << "EVP_PKEY_sign: " << openssl_errors();
    return {};
  }
  sig.resize(len);
  return sig;
}

std::vector<uint8_t> signed_data(const hash_handle &handle) {
  const hash_header_info &info = *handle.info;
  // Both products are computed in size_t. For example, 4 exclusions of 24 bytes and 16 hashes of
  // 32 bytes give 96 + 512 = 608 signed bytes, with the exclusion table first.
  size_t exclusion_bytes = size_t{info.exclusion_count} * info.exclusion_size;
  size_t hash_bytes = static_cast<size_t>(info.hash_count) * info.hash_size;
  std::vector<uint8_t> data(handle.exclusion_table,
                            handle.exclusion_table + exclusion_bytes);
  data.insert(data.end(), handle.hash_table, handle.hash_table + hash_bytes);
  return data;
}

std::vector<uint8_t> sha256(std::span<const uint8_t> data) {
  std::vector<uint8_t> digest(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(),
                 nullptr) != 1 ||
      len != 32) {
    ADD_FAILURE() << "EVP_Digest: " << openssl_errors();
    return {};
  }
  return digest;
}

}  // namespace partkit_test
