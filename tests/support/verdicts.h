// In-process equivalents of the two programs, for tests that check many
// images: each runs the library calls its program makes, on a file, and
// answers with the program's exit status.  Tests that use them check a
// sample of their images with the programs themselves as well.
#ifndef PARTKIT_TESTS_SUPPORT_VERDICTS_H_
#define PARTKIT_TESTS_SUPPORT_VERDICTS_H_

#include <string>

#include "partkit/signature/signature.h"

namespace partkit_test {

// blockverify_status answers what `blockverify path` exits with: 0 when
// every block verifies, 1 when one does not, 255 when the file, its handle
// or its header copy cannot be had.  It stops at the first failing block,
// which does not change the status.  The library's messages go to standard
// error as the program's do.
int blockverify_status(const std::string &path);

// sigverify_status answers what `sigverify KEYFILE path` exits with when
// KEYFILE holds the public key of |key|: 0 when the signature is valid and
// the header binds the file (check_signature_binding), 1 when not, 255 when
// no handle can be built.  The program's own "Failed to validate
// signature\n" is not written.
int sigverify_status(const std::string &path, const verify_handle *key);

// both_pass tells whether blockverify and `sigverify KEYFILE` would both
// exit 0 for the file at |path|: the checks of the two functions above over
// one loaded handle (both programs load the same handle from the same
// bytes), the signature first, then the blocks up to the first that fails.
bool both_pass(const std::string &path, const verify_handle *key);

}  // namespace partkit_test

#endif  // PARTKIT_TESTS_SUPPORT_VERDICTS_H_
