// Kernel keyrings for tests.  A test process first joins a fresh anonymous
// session keyring, so that everything it builds hangs off that keyring, is
// seen by the process and by the programs it starts (they inherit the
// session keyring), and is released by the kernel once the last of them
// exits.  Nothing is added to the machine's own keyrings.  Every helper fails
// the current test (ADD_FAILURE) and returns -1 on error.
#ifndef PARTKIT_TESTS_SUPPORT_KEYRING_H_
#define PARTKIT_TESTS_SUPPORT_KEYRING_H_

#include <keyutils.h>
#include <stdint.h>

#include <span>
#include <string>
#include <vector>

namespace partkit_test {

// join_fresh_session_keyring makes a new anonymous session keyring and
// joins it (keyctl_join_session_keyring(NULL)); the previous session keyring
// of the process is left.  Returns the new keyring's serial.
key_serial_t join_fresh_session_keyring();

// make_partition_keyring joins a fresh session keyring and creates the empty
// keyring "VSF_PARTITION_KEYS" in it.  The partition keyring's permissions
// are narrowed to its possessors, so that a concurrent test process (which
// would otherwise find it by description through /proc/keys) never sees it.
// Returns its serial.
key_serial_t make_partition_keyring();

// add_keyring creates a keyring named |name| inside |parent|.
key_serial_t add_keyring(key_serial_t parent, const std::string &name);

// add_user_key adds a key of type "user" with description |description|
// and the bytes of |payload| to |keyring|.  The kernel takes 1 to 32767
// bytes for a "user" key; an empty payload is refused.
key_serial_t add_user_key(key_serial_t keyring, const std::string &description,
                          std::span<const uint8_t> payload);

// add_unreadable_key adds a key whose payload cannot be read back: a key of
// type "logon" (keyctl_read fails with EOPNOTSUPP, "Operation not
// supported").  |description| gets the "partkit:" prefix that logon keys
// need.
key_serial_t add_unreadable_key(key_serial_t keyring,
                                const std::string &description);

// update_user_key replaces the payload of the "user" key |key|; its serial
// and its place in the keyring's list stay.  Returns 0.
int update_user_key(key_serial_t key, std::span<const uint8_t> payload);

// keyring_list returns the serials that |keyring| lists, in the kernel's
// order, which is not the order the keys were added in: a test that needs a
// key at a given index places it with update_user_key() after reading the
// list.
std::vector<key_serial_t> keyring_list(key_serial_t keyring);

// add_user_keys_in_order adds one "user" key per payload to |keyring| (which
// must be empty) and arranges them so that the keyring's list holds
// payloads[i] at index i.  Returns the serials in list order.
std::vector<key_serial_t> add_user_keys_in_order(
    key_serial_t keyring, const std::vector<std::vector<uint8_t>> &payloads);

// deny_read narrows the permissions of |key| to view only, so that reading
// its payload (or asking its size) fails with EACCES, "Permission denied".
// Returns 0.
int deny_read(key_serial_t key);

}  // namespace partkit_test

#endif  // PARTKIT_TESTS_SUPPORT_KEYRING_H_
