// Keys of the partition keyring "VSF_PARTITION_KEYS": the list of serials the
// keyring holds, and each key's payload, a DER PKCS#1 RSAPublicKey.

#include <errno.h>
#include <keyutils.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "partkit/common/owners.h"
#include "partkit/signature/internal.h"
#include "partkit/signature/signature.h"

using partkit::MallocPtr;
using partkit::UniquePtr;

namespace {

// The serials the partition keyring lists, read whole: a keyring of any
// length has each of its keys tried, and only serials that were read are
// used.
struct KeyList {
  MallocPtr<uint8_t> bytes;
  size_t count = 0;

  key_serial_t serial(size_t index) const {
    key_serial_t s;
    memcpy(&s, bytes.get() + index * sizeof s, sizeof s);
    return s;
  }
};

// find_partition_keyring returns the keyring's serial, or 0 when there is
// none.  The keyring is linked nowhere.
key_serial_t find_partition_keyring() {
  key_serial_t serial =
      find_key_by_type_and_desc("keyring", PARTKIT_PARTITION_KEYRING, 0);
  return serial > 0 ? serial : 0;
}

// read_key_list reads the list of |keyring|.  Returns false after
// "Failed to read from keyring: %s\n" when it cannot be read.
bool read_key_list(key_serial_t keyring, KeyList *list) {
  void *buffer = nullptr;
  // keyctl_read_alloc sizes the buffer to the list and reads again while
  // the list grows under it.
  int n = keyctl_read_alloc(keyring, &buffer);
  if (n < 0) {
    fprintf(stderr, "Failed to read from keyring: %s\n", strerror(errno));
    return false;
  }
  list->bytes.reset(static_cast<uint8_t *>(buffer));
  list->count = static_cast<size_t>(n) / sizeof(key_serial_t);
  return true;
}

}  // namespace

long partition_key_count(void) {
  key_serial_t keyring = find_partition_keyring();
  if (keyring == 0) {
    return -1;
  }
  KeyList list;
  if (!read_key_list(keyring, &list)) {
    return -1;
  }
  return static_cast<long>(list.count);
}

verify_handle *partition_key(size_t index) {
  key_serial_t keyring = find_partition_keyring();
  if (keyring == 0) {
    return nullptr;
  }
  KeyList list;
  if (!read_key_list(keyring, &list)) {
    return nullptr;
  }
  if (index > list.count) {
    fprintf(stderr, "Index > count for retrieving key from kernel\n");
    return nullptr;
  }
  if (index == list.count) {
    return nullptr;
  }
  key_serial_t serial = list.serial(index);

  long size = keyctl_read(serial, nullptr, 0);
  if (size < 0) {
    fprintf(stderr, "Failed to get size from key: %s\n", strerror(errno));
    return nullptr;
  }
  // One byte at least, so that an empty payload is not taken for a failed
  // allocation.
  MallocPtr<uint8_t> payload(
      static_cast<uint8_t *>(malloc(size > 0 ? static_cast<size_t>(size) : 1)));
  if (!payload) {
    fprintf(stderr, "Failed to alloc key buffer: %s\n", strerror(errno));
    return nullptr;
  }
  long r = keyctl_read(serial, reinterpret_cast<char *>(payload.get()),
                       static_cast<size_t>(size));
  if (r < 0) {
    fprintf(stderr, "Failed to read actual key data: %s\n", strerror(errno));
    return nullptr;
  }
  // The payload may have shrunk since its size was asked; only the bytes
  // read are parsed.  A larger one arrives cut short and does not parse.
  long length = r < size ? r : size;
  if (length > INT_MAX) {
    return nullptr;
  }
  return verify_handle_from_der(payload.get(), static_cast<int>(length));
}

verify_handle *verify_handle_from_der(const uint8_t *data, int length) {
  if (data == nullptr || length <= 0) {
    return nullptr;
  }
  // d2i_PublicKey with EVP_PKEY_RSA reads exactly a PKCS#1 RSAPublicKey
  // (not a SubjectPublicKeyInfo), as the deprecated d2i_RSAPublicKey_bio
  // did, and yields the EVP_PKEY directly.
  const unsigned char *p = data;
  UniquePtr<EVP_PKEY> key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length));
  if (!key) {
    ERR_clear_error();
    return nullptr;
  }
  return partkit::wrap_key(std::move(key));
}
