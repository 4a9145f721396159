/*
 * Thin wrappers over the keyutils calls that tests use to build keyrings: a negative result from
 * any call becomes a recorded test failure naming the call and errno's text, and -1 for the
 * caller. make_partition_keyring chains join_fresh_session_keyring and add_keyring, so the
 * partition keyring hangs off the new session keyring. add_user_keys_in_order chains add_user_key,
 * keyring_list and update_user_key to place payloads at chosen list indexes.
 */
#include "tests/support/keyring.h"

#include <cerrno>
#include <stdlib.h>

#include <cstring>

#include "gtest/gtest.h"

namespace partkit_test {

key_serial_t join_fresh_session_keyring() {
  key_serial_t id = keyctl_join_session_keyring(nullptr);
  if (id < 0) {
    ADD_FAILURE() << "keyctl_join_session_keyring: " << strerror(errno);
    return -1;
  }
  return id;
}

key_serial_t add_keyring(key_serial_t parent, const std::string &name) {
  key_serial_t id = add_key("keyring", name.c_str(), nullptr, 0, parent);
  if (id < 0) {
    ADD_FAILURE() << "add_key keyring " << name << ": " << strerror(errno);
    return -1;
  }
  return id;
}

key_serial_t make_partition_keyring() {
  key_serial_t session = join_fresh_session_keyring();
  if (session < 0) {
    return -1;
  }
  key_serial_t id = add_keyring(session, "VSF_PARTITION_KEYS");
  if (id < 0) {
    return -1;
  }
  // Other processes of the same user would otherwise view it in /proc/keys,
  // where find_key_by_type_and_desc looks when its own keyrings hold none.
  if (keyctl_setperm(id, KEY_POS_ALL) != 0) {
    ADD_FAILURE() << "keyctl_setperm: " << strerror(errno);
    return -1;
  }
  return id;
}

key_serial_t add_user_key(key_serial_t keyring, const std::string &description,
                          std::span<const uint8_t> payload) {
  key_serial_t id = add_key("user", description.c_str(),
                            payload.empty() ? nullptr : payload.data(),
                            payload.size(), keyring);
  if (id < 0) {
    ADD_FAILURE() << "add_key user " << description << ": " << strerror(errno);
    return -1;
  }
  return id;
}

key_serial_t add_unreadable_key(key_serial_t keyring,
                                const std::string &description) {
  static const char kPayload[] = "unreadable";
  std::string name = "partkit:" + description;
  // sizeof counts the terminating NUL, so subtracting one stores just the visible characters.
  key_serial_t id =
      add_key("logon", name.c_str(), kPayload, sizeof kPayload - 1, keyring);
  if (id < 0) {
    ADD_FAILURE() << "add_key logon " << name << ": " << strerror(errno);
    return -1;
  }
  return id;
}

int update_user_key(key_serial_t key, std::span<const uint8_t> payload) {
  if (keyctl_update(key, payload.data(), payload.size()) != 0) {
    ADD_FAILURE() << "keyctl_update " << key << ": " << strerror(errno);
    return -1;
  }
  return 0;
}

std::vector<key_serial_t> keyring_list(key_serial_t keyring) {
  void *buffer = nullptr;
  int n = keyctl_read_alloc(keyring, &buffer);
  if (n < 0) {
    ADD_FAILURE() << "keyctl_read_alloc " << keyring << ": " << strerror(errno);
    return {};
  }
  // keyctl_read_alloc returns a byte count; dividing by the serial size gives the entries, e.g. 12
  // bytes give three serials, and a trailing partial entry is dropped.
  std::vector<key_serial_t> list(static_cast<size_t>(n) / sizeof(key_serial_t));
  if (!list.empty()) {
    memcpy(list.data(), buffer, list.size() * sizeof(key_serial_t));
  }
  free(buffer);
  return list;
}

std::vector<key_serial_t> add_user_keys_in_order(
    key_serial_t keyring, const std::vector<std::vector<uint8_t>> &payloads) {
  for (size_t i = 0; i < payloads.size(); i++) {
    // The descriptions key0, key1, ... only keep the adds distinct; once the payloads are
    // rewritten below, a key's description no longer matches its list index.
    if (add_user_key(keyring, "key" + std::to_string(i), payloads[i]) < 0) {
      return {};
    }
  }
  std::vector<key_serial_t> list = keyring_list(keyring);
  // A keyring that was not empty lists more serials than there are payloads and ends here.
  if (list.size() != payloads.size()) {
    ADD_FAILURE() << "keyring " << keyring << " lists " << list.size()
                  << " keys, not " << payloads.size();
    return {};
  }
  for (size_t i = 0; i < list.size(); i++) {
    // Rewriting by list position rather than by add order puts payloads[i] at index i, whatever
    // order the kernel lists the keys in.
    if (update_user_key(list[i], payloads[i]) != 0) {
      return {};
    }
  }
  return list;
}

int deny_read(key_serial_t key) {
  if (keyctl_setperm(key, KEY_POS_VIEW) != 0) {
    ADD_FAILURE() << "keyctl_setperm " << key << ": " << strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace partkit_test
