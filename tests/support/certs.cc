/*
 * Builds self-signed X.509 certificates in DER form for tests, and records every key serial passed
 * to keyctl_pkey_verify. self_signed_cert_der fills a new X509 in one short-circuit chain of
 * OpenSSL calls, adds the v3 extensions through add_extension, signs the result and serializes it
 * in two i2d_X509 passes: one for the size, one for the bytes. The keyctl_pkey_verify below
 * appends to the list that pkey_verify_calls returns and reset_pkey_verify_calls empties, then
 * forwards the call to the next definition that dlsym(RTLD_NEXT) finds.
 */
#include "tests/support/certs.h"

#include <dlfcn.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "gtest/gtest.h"

namespace partkit_test {
namespace {

// The list is allocated once and never deleted, so it is never destroyed at exit and a
// keyctl_pkey_verify call made late in program teardown still finds a live vector.
std::vector<key_serial_t> &calls() {
  static auto *list = new std::vector<key_serial_t>;
  return *list;
}

struct X509Deleter {
  void operator()(X509 *x) const { X509_free(x); }
};
struct ExtensionDeleter {
  void operator()(X509_EXTENSION *e) const { X509_EXTENSION_free(e); }
};

// The certificate is passed as both issuer and subject of the context, so the "hash" and
// "keyid:always" values are derived from the certificate itself. Returns false when the value text
// can't be turned into an extension or the add fails, and the unique_ptr frees ext on every path.
bool add_extension(X509 *cert, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionDeleter> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

std::vector<uint8_t> self_signed_cert_der(EVP_PKEY *key,
                                          const std::string &common_name) {
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  X509_NAME *name = cert ? X509_get_subject_name(cert.get()) : nullptr;
  // The chain stops at the first failing step, and the order matters: the public key is set before
  // the key identifier extensions that are derived from it, the subject key identifier comes
  // before the authority one that refers to it, and signing comes last, after every field. The
  // validity runs from 86400 seconds (one day) before now to 365 days after now, and the issuer
  // name is copied from the subject after CN is added.
  bool ok =
      name != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400) !=
          nullptr &&
      X509_set_pubkey(cert.get(), key) == 1 &&
      X509_NAME_add_entry_by_txt(
          name, "CN", MBSTRING_UTF8,
          reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1,
          0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 &&
      add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      add_extension(cert.get(), NID_key_usage, "digitalSignature") &&
      add_extension(cert.get(), NID_subject_key_identifier, "hash") &&
      add_extension(cert.get(), NID_authority_key_identifier, "keyid:always") &&
      X509_sign(cert.get(), key, EVP_sha256()) > 0;
  // With a null output pointer, i2d_X509 only returns the encoded length. A failed chain gives -1
  // here, so one n <= 0 test covers both a failed build and a failed length query.
  int n = ok ? i2d_X509(cert.get(), nullptr) : -1;
  if (n <= 0) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ADD_FAILURE() << "making the certificate " << common_name << ": " << buf;
    return {};
  }
  std::vector<uint8_t> der(static_cast<size_t>(n));
  // i2d_X509 advances p past the bytes it writes, so a copy of the pointer is passed and
  // der.data() is left untouched.
  unsigned char *p = der.data();
  if (i2d_X509(cert.get(), &p) != n) {
    ADD_FAILURE() << "i2d_X509 " << common_name;
    return {};
  }
  return der;
}

const std::vector<key_serial_t> &pkey_verify_calls() { return calls(); }

void reset_pkey_verify_calls() { calls().clear(); }

}  // namespace partkit_test

// Takes the place of libkeyutils' keyctl_pkey_verify in the test program:
// notes the serial, then lets libkeyutils and the kernel do the work.
extern "C" long keyctl_pkey_verify(key_serial_t id, const char *info,
                                   const void *data, size_t data_len,
                                   const void *sig, size_t sig_len) {
  using Verify = long (*)(key_serial_t, const char *, const void *, size_t,
                          const void *, size_t);
  // The lookup runs once, on the first call. RTLD_NEXT skips this definition and finds the next
  // one in load order.
  static Verify next =
      reinterpret_cast<Verify>(dlsym(RTLD_NEXT, "keyctl_pkey_verify"));
  // The serial is recorded before the lookup is checked, so a call still appears in
  // pkey_verify_calls when forwarding fails.
  partkit_test::calls().push_back(id);
  if (next == nullptr) {
    ADD_FAILURE() << "libkeyutils' keyctl_pkey_verify not found: " << dlerror();
    errno = ENOSYS;
    return -1;
  }
  return next(id, info, data, data_len, sig, sig_len);
}
