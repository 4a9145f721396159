// X.509 certificates made at test time, for keyrings of "asymmetric" kernel
// keys, and a record of the kernel verifications the library asks for.
//
// The record: this file defines keyctl_pkey_verify() itself, so that a test
// program that uses it (any helper of this file pulls it in) binds the
// library's calls to this definition.  It notes the key serial of each call
// and hands the call on, unchanged, to libkeyutils' keyctl_pkey_verify: the
// kernel still does every verification.  It lets a test see which keys of a
// certificate keyring were tried, and in which order, which the kernel does
// not tell.
#ifndef PARTKIT_TESTS_SUPPORT_CERTS_H_
#define PARTKIT_TESTS_SUPPORT_CERTS_H_

#include <keyutils.h>
#include <openssl/evp.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace partkit_test {

// self_signed_cert_der is a DER X.509 v3 certificate for the public half of
// |key|, self-signed with SHA-256, valid from a day ago for a year, with the
// common name |common_name| and subject and authority key identifiers, as
// the kernel's "asymmetric" key type parses it.  Empty after ADD_FAILURE on
// error.
std::vector<uint8_t> self_signed_cert_der(EVP_PKEY *key,
                                          const std::string &common_name);

// pkey_verify_calls is the serials that keyctl_pkey_verify() was called with
// since the last reset_pkey_verify_calls(), in call order.
const std::vector<key_serial_t> &pkey_verify_calls();
void reset_pkey_verify_calls();

}  // namespace partkit_test

#endif  // PARTKIT_TESTS_SUPPORT_CERTS_H_
