// The certificate keyring: when no partition key verifies a signature, the
// load script builds a temporary kernel keyring of certificate keys, the
// kernel verifies the digest with each of them, and the delete script
// removes the keyring again.  The certificates never pass through this
// process.
//
// The shell only ever sees one of the two fixed script paths followed by an
// argument formed here: the keyring description (a fixed prefix and a UUID
// in hexadecimal) or a decimal serial.
#include <errno.h>
#include <keyutils.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "partkit/common/owners.h"
#include "partkit/signature/signature.h"

namespace {

constexpr char kLoadScript[] = "/etc/vesk/vozo/rudu-apps-load-certs.sh";
constexpr char kDeleteScript[] = "/bin/delete_rudu_cert_keyring.sh";
constexpr char kDescriptionPrefix[] = "vesk_cert_verification_";
constexpr char kKeyInfo[] = "enc=pkcs1 hash=sha256";
constexpr size_t kDigestSize = 32;
// The prefix, 36 characters of UUID text and the terminator, with a byte to
// spare.
constexpr size_t kDescriptionSize = 61;
// The load script's path, a blank and the description.
constexpr size_t kLoadCommandSize = 101;
// The delete script's path, a blank and the terminator; the decimal serial
// comes on top.
constexpr size_t kDeleteCommandExtra = 34;
static_assert(sizeof kDescriptionPrefix - 1 + 36 < kDescriptionSize);
static_assert(sizeof kLoadScript - 1 + 1 + kDescriptionSize - 2 + 1 <=
              kLoadCommandSize);
static_assert(sizeof kDeleteScript - 1 + 2 == kDeleteCommandExtra);

using partkit::MallocPtr;

// script_runnable tells whether |path| exists and is executable by this
// process, and says which it is not.
bool script_runnable(const char *path) {
  if (access(path, F_OK) != 0) {
    fprintf(stderr, "File %s does NOT exist.\n", path);
    return false;
  }
  if (access(path, X_OK) != 0) {
    fprintf(stderr, "File %s is not executable.\n", path);
    return false;
  }
  return true;
}

// verify_with_keyring asks the kernel to verify the signature with each key
// of the keyring |description|, in list order, until one accepts it.
int verify_with_keyring(const char *description, const uint8_t *digest,
                        const uint8_t *signature, size_t sig_len) {
  key_serial_t keyring = find_key_by_type_and_desc("keyring", description, 0);
  if (keyring <= 0) {
    fprintf(stderr, "Failed to find key_index for keyring %s: %s\n",
            description, strerror(errno));
    fprintf(stderr, "No key in the keyring\n");
    return 0;
  }
  void *raw_list = nullptr;
  long n = keyctl_read_alloc(keyring, &raw_list);
  if (n < 0) {
    fprintf(stderr, "Failed to read from keyring %s: %s\n", description,
            strerror(errno));
    fprintf(stderr, "No key in the keyring\n");
    return 0;
  }
  MallocPtr<uint8_t> list(static_cast<uint8_t *>(raw_list));
  size_t count = static_cast<size_t>(n) / sizeof(key_serial_t);
  if (count == 0) {
    fprintf(stderr, "No key in the keyring\n");
    return 0;
  }
  for (size_t i = 0; i < count; i++) {
    key_serial_t key;
    memcpy(&key, list.get() + i * sizeof key, sizeof key);
    // The kernel reads a whole signature of the key's size, whatever length
    // it is given: asked with a shorter sig_len it would read past the
    // caller's buffer and could accept bytes the caller never passed.  Such
    // a key cannot fit the signature, so it is not asked.  A longer sig_len
    // is passed on whole; the kernel refuses it.
    struct keyctl_pkey_query query;
    if (keyctl_pkey_query(key, kKeyInfo, &query) != 0 ||
        sig_len < query.max_sig_size) {
      continue;
    }
    if (keyctl_pkey_verify(key, kKeyInfo, digest, kDigestSize, signature,
                           sig_len) == 0) {
      return 1;
    }
  }
  return 0;
}

// remove_keyring has the delete script remove the keyring |description|.
// Failures are reported and otherwise ignored.
void remove_keyring(const char *description) {
  key_serial_t keyring = find_key_by_type_and_desc("keyring", description, 0);
  if (keyring == 0) {
    fprintf(stderr, "Failed to find key_index for keyring %s: %s\n",
            description, strerror(errno));
    return;
  }
  if (keyring < 0) {
    fprintf(stderr, "keyring id not valid: %d \n", keyring);
    return;
  }
  if (!script_runnable(kDeleteScript)) {
    return;
  }
  int digits = snprintf(nullptr, 0, "%d", keyring);
  if (digits <= 0) {
    return;
  }
  size_t id_size = static_cast<size_t>(digits) + 1;
  MallocPtr<char> id(static_cast<char *>(malloc(id_size)));
  if (!id) {
    fprintf(stderr, "Failed to alloc str_keyring_id: %s\n", strerror(errno));
    return;
  }
  snprintf(id.get(), id_size, "%d", keyring);
  size_t command_size = static_cast<size_t>(digits) + kDeleteCommandExtra;
  MallocPtr<char> command(static_cast<char *>(malloc(command_size)));
  if (!command) {
    fprintf(stderr, "Failed to alloc str_command: %s\n", strerror(errno));
    return;
  }
  snprintf(command.get(), command_size, "%s %s", kDeleteScript, id.get());
  // The delete script's status is deliberately ignored: the verdict is made.
  (void)system(command.get());
}

}  // namespace

extern "C" int verify_digest_cert_keyring(const uint8_t *digest, int algo,
                                          const uint8_t *signature,
                                          size_t sig_len) {
  MallocPtr<char> description(static_cast<char *>(malloc(kDescriptionSize)));
  if (!description) {
    fprintf(stderr, "Failed to allocate buffer for *description\n");
    return 0;
  }
  uuid_t uuid;
  uuid_generate(uuid);
  char uuid_text[37];
  uuid_unparse_lower(uuid, uuid_text);
  snprintf(description.get(), kDescriptionSize, "%s%s", kDescriptionPrefix,
           uuid_text);

  if (!script_runnable(kLoadScript)) {
    return 0;
  }
  MallocPtr<char> command(static_cast<char *>(malloc(kLoadCommandSize)));
  if (!command) {
    fprintf(stderr, "Failed to alloc str_command: %s\n", strerror(errno));
    return 0;
  }
  snprintf(command.get(), kLoadCommandSize, "%s %s", kLoadScript,
           description.get());
  // A load script that fails (or a shell that cannot start) leaves nothing
  // to verify with and, as far as this process knows, nothing to remove.
  if (system(command.get()) != 0) {
    return 0;
  }

  int result = 0;
  if (algo != VESK_HASH_SHA256) {
    fprintf(stderr, "Not a valid vesk_hash_algo\n");
  } else {
    result = verify_with_keyring(description.get(), digest, signature, sig_len);
  }
  remove_keyring(description.get());
  return result;
}
