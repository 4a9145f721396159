// The two outside scripts of the certificate keyring, as tests set them up
// inside a private-root sandbox (tests/support/sandbox.h), and what they
// record there.
//
// The load script "/etc/vesk/vozo/rudu-apps-load-certs.sh" appends its
// argument (the keyring description) to /partkit-test/descriptions; when it
// builds, it creates a keyring with exactly that description in the session
// keyring (where the library's lookup finds it), appends its serial to
// /partkit-test/keyrings, adds each certificate /partkit-test/certs/N.der in
// order as an "asymmetric" key with keyutils' keyctl, and appends the
// keyring's list of key serials, in the kernel's list order, to
// /partkit-test/keys.  The delete script "/bin/delete_rudu_cert_keyring.sh"
// appends its argument to /partkit-test/deleted and invalidates that
// keyring, which makes it unreachable at once (an unlinked keyring lingers
// until the kernel's garbage collector runs).  Both scripts exist only in
// the sandbox.
//
// The kernel does not list a keyring's keys in the order they were added;
// list_order() tells a scenario the order before the library runs the load
// script, so that it can sign with, say, the second key of the list.
#ifndef PARTKIT_TESTS_SUPPORT_CERT_SCRIPTS_H_
#define PARTKIT_TESTS_SUPPORT_CERT_SCRIPTS_H_

#include <keyutils.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace partkit_test {

enum class LoadScript {
  kBuilds,         // builds the keyring and exits 0
  kMissing,        // no file at the path
  kNotExecutable,  // the building script with mode 0644
  kFails,          // records its argument and exits 1
  kNoKeyring,      // records its argument and exits 0, building nothing
};

enum class DeleteScript {
  kWorks,           // removes the keyring and exits 0
  kMissing,         // no file at the path
  kNotExecutable,   // the removing script with mode 0644
  kWorksThenFails,  // removes the keyring and exits 1
};

// ScriptRecord is what the scripts recorded in the sandbox.
struct ScriptRecord {
  std::vector<std::string> descriptions;  // load script arguments
  std::vector<key_serial_t> keyrings;     // keyrings the load script made
  std::vector<key_serial_t> keys;         // its keys, in list order
  std::vector<key_serial_t> deleted;      // delete script arguments

  // read reads the record; only inside a sandboxed scenario.
  static ScriptRecord read();
  // expand replaces "$D" in |text| by the last description and "$S" by the
  // last keyring's serial.
  std::string expand(const std::string &text) const;
};

struct CertScripts {
  LoadScript load = LoadScript::kBuilds;
  DeleteScript del = DeleteScript::kWorks;
  std::vector<std::vector<uint8_t>> certs;  // DER certificates, in order

  // sandbox is a sandbox holding the two scripts, the certificates and an
  // empty /partkit-test for the record.
  Sandbox sandbox() const;

  // expect_consistent checks, inside the scenario and after one call of the
  // library, that the scripts ran as their kinds say: the load script with a
  // "vesk_cert_verification_<uuid>" description when it can run; the
  // kernel asked to verify with exactly the first |tried| keys of the
  // keyring, in order; the delete script run with the keyring's serial
  // exactly when the keyring was built and the script is runnable, and the
  // keyring gone after it ran (left behind otherwise).
  void expect_consistent(const ScriptRecord &rec, int tried) const;

  // list_order adds the certificates, in order, to a scratch keyring and
  // returns their indices in the order the kernel lists them; only inside a
  // scenario.  A keyring built the same way lists its keys the same way,
  // which expect_consistent() confirms for the real one.
  std::vector<size_t> list_order() const;
};

// keyring_exists tells whether the key |serial| still exists.
bool keyring_exists(key_serial_t serial);

}  // namespace partkit_test

#endif  // PARTKIT_TESTS_SUPPORT_CERT_SCRIPTS_H_
