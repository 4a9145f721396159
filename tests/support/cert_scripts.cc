/*
 * Builds the sandbox that holds the two scripts run by the certificate keyring code, and reads
 * back what they left there. CertScripts::sandbox places a load script and a delete script
 * according to the chosen kinds, together with the DER certificates. The scripts append
 * descriptions and serials to files under /partkit-test, which ScriptRecord::read parses after the
 * library has run. expect_consistent then checks that record, the calls reported by
 * pkey_verify_calls and whether the keyring still exists against what the kinds imply. list_order
 * probes the kernel's list order with a scratch keyring, so a scenario can decide beforehand which
 * certificate to sign with.
 */
#include "tests/support/cert_scripts.h"

#include <errno.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "gtest/gtest.h"
#include "tests/support/certs.h"

namespace partkit_test {
namespace {

constexpr char kLoadPath[] = "/etc/vesk/vozo/rudu-apps-load-certs.sh";
constexpr char kDeletePath[] = "/bin/delete_rudu_cert_keyring.sh";
constexpr char kRecordDir[] = "/partkit-test";

// A keyctl failure exits 2, which keeps it apart from the failing script's 1; the -e test skips
// the unmatched glob when no certificate exists.
constexpr char kBuildingLoadScript[] = R"(#!/bin/sh
# Test load script: builds the certificate keyring "$1" in the session keyring.
echo "$1" >> /partkit-test/descriptions
ring=$(keyctl newring "$1" @s) || exit 2
echo "$ring" >> /partkit-test/keyrings
for cert in /partkit-test/certs/*.der; do
  [ -e "$cert" ] || continue
  keyctl padd asymmetric "" "$ring" < "$cert" > /dev/null || exit 2
done
keyctl rlist "$ring" >> /partkit-test/keys || exit 2
exit 0
)";

constexpr char kFailingLoadScript[] = R"(#!/bin/sh
echo "$1" >> /partkit-test/descriptions
exit 1
)";

constexpr char kIdleLoadScript[] = R"(#!/bin/sh
echo "$1" >> /partkit-test/descriptions
exit 0
)";

// The keyring is invalidated whatever |status| is, so kWorksThenFails removes it and still exits
// 1.
std::string delete_script(int status) {
  return "#!/bin/sh\n"
         "# Test delete script: removes the keyring whose serial is $1.\n"
         "echo \"$1\" >> /partkit-test/deleted\n"
         "keyctl invalidate \"$1\"\n"
         "exit " +
         std::to_string(status) + "\n";
}

// A missing file gives an empty list, because the stream fails before the first getline.
std::vector<std::string> lines(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(line);
  }
  return out;
}

// serials reads the decimal serials of |path|, separated by blanks or line
// ends.
std::vector<key_serial_t> serials(const std::string &path) {
  std::vector<key_serial_t> out;
  std::ifstream in(path);
  std::string word;
  // Words are split on any whitespace, and a missing file yields nothing.
  while (in >> word) {
    char *end = nullptr;
    long v = strtol(word.c_str(), &end, 10);
    // |end| must reach the terminator, so the whole word is digits; "12ab" is flagged but still
    // stored as 12.
    EXPECT_TRUE(*end == '\0') << path << ": '" << word << "'";
    out.push_back(static_cast<key_serial_t>(v));
  }
  return out;
}

void replace_all(std::string &text, const std::string &from,
                 const std::string &to) {
  // Searching resumes after the inserted text, so a replacement containing "$D" is not expanded
  // again and the loop ends.
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

ScriptRecord ScriptRecord::read() {
  std::string dir = kRecordDir;
  ScriptRecord rec;
  rec.descriptions = lines(dir + "/descriptions");
  rec.keyrings = serials(dir + "/keyrings");
  rec.keys = serials(dir + "/keys");
  rec.deleted = serials(dir + "/deleted");
  return rec;
}

std::string ScriptRecord::expand(const std::string &text) const {
  std::string out = text;
  // "(none)" stands in when the scripts recorded nothing, so the text still expands.
  replace_all(out, "$D", descriptions.empty() ? "(none)" : descriptions.back());
  replace_all(out, "$S",
              keyrings.empty() ? "(none)" : std::to_string(keyrings.back()));
  return out;
}

Sandbox CertScripts::sandbox() const {
  Sandbox sb;
  sb.dir(kRecordDir, 0755).dir(std::string(kRecordDir) + "/certs", 0755);
  // Certificates become 0.der, 1.der and so on, following their index in |certs|.
  for (size_t i = 0; i < certs.size(); i++) {
    sb.file(std::string(kRecordDir) + "/certs/" + std::to_string(i) + ".der",
            std::string(certs[i].begin(), certs[i].end()));
  }
  switch (load) {
    case LoadScript::kBuilds:
      sb.file(kLoadPath, kBuildingLoadScript, 0755);
      break;
    case LoadScript::kMissing:
      sb.absent(kLoadPath);
      break;
    // The same building script as kBuilds, so only the file mode differs.
    case LoadScript::kNotExecutable:
      sb.file(kLoadPath, kBuildingLoadScript, 0644);
      break;
    case LoadScript::kFails:
      sb.file(kLoadPath, kFailingLoadScript, 0755);
      break;
    case LoadScript::kNoKeyring:
      sb.file(kLoadPath, kIdleLoadScript, 0755);
      break;
  }
  switch (del) {
    case DeleteScript::kWorks:
      sb.file(kDeletePath, delete_script(0), 0755);
      break;
    case DeleteScript::kMissing:
      sb.absent(kDeletePath);
      break;
    case DeleteScript::kNotExecutable:
      sb.file(kDeletePath, delete_script(0), 0644);
      break;
    case DeleteScript::kWorksThenFails:
      sb.file(kDeletePath, delete_script(1), 0755);
      break;
  }
  return sb;
}

void CertScripts::expect_consistent(const ScriptRecord &rec, int tried) const {
  // A present but non-executable script never runs, so it records nothing.
  const bool load_runs =
      load != LoadScript::kMissing && load != LoadScript::kNotExecutable;
  const bool builds = load == LoadScript::kBuilds;
  // The delete script is expected only after a keyring was built, and only if it can run.
  const bool delete_runs = builds && del != DeleteScript::kMissing &&
                           del != DeleteScript::kNotExecutable;

  ASSERT_EQ(rec.descriptions.size(), load_runs ? 1u : 0u);
  if (load_runs) {
    static const std::regex kDescription(
        "vesk_cert_verification_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
        "[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(rec.descriptions[0], kDescription))
        << rec.descriptions[0];
  }
  ASSERT_EQ(rec.keyrings.size(), builds ? 1u : 0u);
  ASSERT_EQ(rec.keys.size(), builds ? certs.size() : 0u);
  // This bound keeps the slice of the first |tried| keys in range; for example, 3 certificates
  // with tried 2 expect exactly the first two listed serials.
  ASSERT_LE(static_cast<size_t>(tried), rec.keys.size());
  EXPECT_EQ(
      pkey_verify_calls(),
      std::vector<key_serial_t>(rec.keys.begin(), rec.keys.begin() + tried));
  if (delete_runs) {
    EXPECT_EQ(rec.deleted, rec.keyrings);
  } else {
    EXPECT_TRUE(rec.deleted.empty());
  }
  if (builds) {
    // Removed when the delete script ran, left behind when it could not.
    EXPECT_EQ(keyring_exists(rec.keyrings[0]), !delete_runs);
  }
}

std::vector<size_t> CertScripts::list_order() const {
  std::vector<size_t> order;
  // A scratch keyring in the session keyring, removed again before returning.
  key_serial_t ring = add_key("keyring", "partkit-list-order-probe", nullptr, 0,
                              KEY_SPEC_SESSION_KEYRING);
  if (ring < 0) {
    ADD_FAILURE() << "add_key keyring: " << strerror(errno);
    return order;
  }
  std::vector<key_serial_t> added;
  for (const auto &der : certs) {
    // A failed add still pushes its negative result, so position j in |added| stays certificate j.
    key_serial_t key = add_key("asymmetric", "", der.data(), der.size(), ring);
    if (key < 0) {
      ADD_FAILURE() << "add_key asymmetric: " << strerror(errno);
    }
    added.push_back(key);
  }
  void *list = nullptr;
  long n = keyctl_read_alloc(ring, &list);
  if (n < 0) {
    ADD_FAILURE() << "keyctl_read_alloc: " << strerror(errno);
  }
  // The list is a sequence of 4-byte serials; i + 4 <= n ignores a partial tail, and a negative n
  // runs no iteration.
  for (long i = 0; i + 4 <= n; i += 4) {
    key_serial_t key;
    memcpy(&key, static_cast<const char *>(list) + i, sizeof key);
    // Maps each listed serial back to its certificate index, for example a list of the third,
    // first and second key gives 2, 0, 1.
    for (size_t j = 0; j < added.size(); j++) {
      if (added[j] == key) {
        order.push_back(j);
      }
    }
  }
  free(list);
  keyctl_invalidate(ring);
  // One index per certificate is expected; a failed add or read leaves fewer.
  EXPECT_EQ(order.size(), certs.size());
  return order;
}

bool keyring_exists(key_serial_t serial) {
  char *description = nullptr;
  if (keyctl_describe_alloc(serial, &description) >= 0) {
    free(description);
    return true;
  }
  // ENOKEY is the expected answer for a key that is gone; any other errno fails the test but still
  // returns false.
  EXPECT_EQ(errno, ENOKEY) << "describing key " << serial << ": "
                           << strerror(errno);
  return false;
}

}  // namespace partkit_test
