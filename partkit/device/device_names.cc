// The device base name, the node paths formed from it, partition devices by
// number, and the disk and boot nodes, made from the device numbers that the
// driver reports when they are missing.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include "partkit/common/owners.h"
#include "partkit/device/device.h"
#include "partkit/device/internal.h"

namespace {

using partkit::MallocPtr;
using partkit::ScopedFd;

constexpr char kDefaultName[] = "vsf";

// Process-wide: each buffer counts as filled when its first byte is not
// zero, is filled once and never emptied.
char g_device_name[PARTKIT_DEVICE_NAME_SIZE];
char g_device_path[PARTKIT_NODE_PATH_SIZE];
char g_disk_node_path[PARTKIT_NODE_PATH_SIZE];
char g_boot_node_path[PARTKIT_NODE_PATH_SIZE];

void store_default_name() {
  memset(g_device_name, 0, sizeof g_device_name);
  memcpy(g_device_name, kDefaultName, sizeof kDefaultName);
}

// Fills `buffer` once from "/dev/<name><suffix>"; null without a base name.
const char *cached_node_path(char (&buffer)[PARTKIT_NODE_PATH_SIZE],
                             const char *suffix) {
  if (buffer[0] != '\0') {
    return buffer;
  }
  const char *name = get_device_name();
  if (name == nullptr) {
    return nullptr;
  }
  snprintf(buffer, sizeof buffer, "/dev/%s%s", name, suffix);
  return buffer;
}

bool is_block_device(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFBLK;
}

// A heap copy of the default device path; null when there is none.
char *default_path_copy() {
  const char *path = get_device_path();
  return path == nullptr ? nullptr : strdup(path);
}

// The raw disk's major and minor number, from the driver's major/minor
// answer or else from its raw device number.  False when the driver has no
// raw device or can't tell.
bool raw_disk_numbers(int fd, uint32_t *major_out, uint32_t *minor_out) {
  raw_major_minor numbers;
  if (get_raw_major_minor(fd, &numbers) == 0) {
    *major_out = static_cast<uint32_t>(numbers.major);
    *minor_out = static_cast<uint32_t>(numbers.minor);
    return true;
  }
  uint64_t raw = get_raw_device(fd);
  if (raw == 0 || raw == UINT64_MAX) {
    return false;
  }
  *major_out = static_cast<uint32_t>(raw >> 20);
  *minor_out = static_cast<uint32_t>(raw & 0xFFFFF);
  return true;
}

// Names the raw disk by the conventional names, or gives the default device
// path.
char *conventional_disk_name(int fd) {
  uint64_t raw = get_raw_device(fd);
  if (raw == 0) {
    return default_path_copy();
  }
  char *name = partkit::device::format_raw_disk_name(raw);
  return name != nullptr ? name : default_path_copy();
}

}  // namespace

namespace partkit::device {

char *format_raw_disk_name(uint64_t raw) {
  const auto major_number = static_cast<uint32_t>(raw >> 20);
  const auto minor_number = static_cast<uint32_t>(raw & 0xFFFFF);
  const bool first_of_pair = (minor_number & 0xFFFC0) == 0;  // minor < 64
  const char *prefix;
  char letter;
  uint32_t partition;
  switch (major_number) {
    case 3:
      prefix = "/dev/hd";
      letter = first_of_pair ? 'a' : 'b';
      partition = minor_number & 0x3F;
      break;
    case 22:
      prefix = "/dev/hd";
      letter = first_of_pair ? 'c' : 'd';
      partition = minor_number & 0x3F;
      break;
    case 8:
      prefix = "/dev/sd";
      letter = static_cast<char>('a' + (minor_number >> 4));
      partition = minor_number & 0xF;
      break;
    case 65:
      if (minor_number > 0x9F) {
        return nullptr;
      }
      prefix = "/dev/sd";
      letter = static_cast<char>('q' + (minor_number >> 4));
      partition = minor_number & 0xF;
      break;
    case 62:
      prefix = "/dev/fl";
      letter = first_of_pair ? 'a' : 'b';
      partition = minor_number & 0x3F;
      break;
    default:
      return nullptr;
  }
  constexpr size_t kNameSize = 30;
  auto *name = static_cast<char *>(calloc(kNameSize, 1));
  if (name == nullptr) {
    return nullptr;
  }
  if (partition != 0) {
    snprintf(name, kNameSize, "%s%c%u", prefix, letter, partition);
  } else {
    snprintf(name, kNameSize, "%s%c", prefix, letter);
  }
  return name;
}

}  // namespace partkit::device

extern "C" {

const char *get_device_name(void) {
  if (g_device_name[0] != '\0') {
    return g_device_name;
  }
  if (access(PARTKIT_DEVICE_NAME_FILE, R_OK) != 0) {
    store_default_name();
    return g_device_name;
  }
  memset(g_device_name, 0, sizeof g_device_name);
  ScopedFd file(open(PARTKIT_DEVICE_NAME_FILE, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    fprintf(stderr, "Failed to open " PARTKIT_DEVICE_NAME_FILE ": %s\n",
            strerror(errno));
    return nullptr;
  }
  size_t count = 0;
  for (;;) {
    ssize_t n = read(file.get(), g_device_name + count,
                     sizeof g_device_name - count);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int saved = errno;
      // Whatever was read is no name: leave the buffer empty, as a failed
      // open does, so the next call reads the file again.
      memset(g_device_name, 0, sizeof g_device_name);
      fprintf(stderr, "Failed to read from " PARTKIT_DEVICE_NAME_FILE ": %s\n",
              strerror(saved));
      return nullptr;
    }
    count += static_cast<size_t>(n);
  }
  file.reset();
  if (count == sizeof g_device_name) {
    // Sixteen bytes leave no room for the terminator.
    memset(g_device_name, 0, sizeof g_device_name);
    fprintf(stderr,
            "Device name read from " PARTKIT_DEVICE_NAME_FILE
            " is larger than buffer (%zu)\n",
            sizeof g_device_name);
    return nullptr;
  }
  // The name stands as read, a trailing newline included; it counts only
  // when the driver has a partition device 0 under it.
  char probe[PARTKIT_NODE_PATH_SIZE];
  snprintf(probe, sizeof probe, "/dev/%s0", g_device_name);
  if (access(probe, F_OK) != 0) {
    store_default_name();
  }
  return g_device_name;
}

int format_partition_path(char *buffer, size_t size, int n) {
  const char *name = get_device_name();
  if (name == nullptr) {
    return -1;
  }
  return snprintf(buffer, size, "/dev/%s%d", name, n);
}

const char *get_device_path(void) {
  if (g_device_path[0] != '\0') {
    return g_device_path;
  }
  if (format_partition_path(g_device_path, sizeof g_device_path, 0) < 0) {
    return nullptr;
  }
  return g_device_path;
}

const char *get_disk_node_path(void) {
  return cached_node_path(g_disk_node_path, "disk");
}

const char *get_boot_node_path(void) {
  return cached_node_path(g_boot_node_path, "boot");
}

int open_partition_device(uint32_t n) {
  if (n > PARTKIT_MAX_PARTITION_DEVICE) {
    fputs("Error minor number out of range\n", stderr);
    return -1;
  }
  char path[16];
  int length = format_partition_path(path, sizeof path, static_cast<int>(n));
  // A path cut to fit would name a different partition (".../vsf12" cut to
  // ".../vsf1"): open nothing rather than that.
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
    return -1;
  }
  return open(path, O_RDONLY);
}

int vsfsys_minor(void) {
  struct stat st;
  if (stat(PARTKIT_VSFSYS_PATH, &st) != 0) {
    return -1;
  }
  const uint64_t rdev = st.st_rdev;
  return static_cast<int>(
      static_cast<uint32_t>((rdev & 0xFF) | ((rdev >> 12) & 0xFFFFFF00)));
}

int open_vsfsys_partition(void) {
  int minor_number = vsfsys_minor();
  if (minor_number < 0) {
    return -1;
  }
  return open_partition_device(static_cast<uint32_t>(minor_number));
}

char *valid_vsfdisk(int fd) {
  const char *disk = get_disk_node_path();
  if (disk == nullptr) {
    // No base name, so no node path to look at or make.
    return fd < 0 ? nullptr : conventional_disk_name(fd);
  }
  if (is_block_device(disk)) {
    char *copy = strdup(disk);
    if (copy != nullptr) {
      return copy;
    }
    return fd < 0 ? default_path_copy() : conventional_disk_name(fd);
  }
  if (fd < 0) {
    return default_path_copy();
  }
  unlink(disk);
  uint32_t major_number = 0;
  uint32_t minor_number = 0;
  if (!raw_disk_numbers(fd, &major_number, &minor_number)) {
    return conventional_disk_name(fd);
  }
  // The node must get exactly mode 0660; the caller's mask is put back at
  // once so that its later files are not made with a mask of 0.
  const mode_t saved_mask = umask(0);
  const int made = mknod(disk, S_IFBLK | 0660,
                         makedev(major_number, minor_number));
  umask(saved_mask);
  if (made != 0) {
    return conventional_disk_name(fd);
  }
  if (chown(disk, 0, 6) != 0) {
    fprintf(stderr, "%s: Error during changing ownership\n", "valid_vsfdisk");
  }
  char *copy = strdup(disk);
  return copy != nullptr ? copy : conventional_disk_name(fd);
}

char *valid_vsfboot(int fd) {
  const char *boot = get_boot_node_path();
  if (boot == nullptr) {
    return nullptr;
  }
  if (is_block_device(boot)) {
    return strdup(boot);
  }
  if (fd < 0) {
    return nullptr;
  }
  unlink(boot);
  uint32_t major_number = 0;
  uint32_t minor_number = 0;
  // A failed query is taken like "no raw device": no command is run with
  // numbers the driver never gave.
  if (!raw_disk_numbers(fd, &major_number, &minor_number)) {
    return nullptr;
  }
  // The command is formed only from the two numbers, so it is safe to hand
  // to the shell.
  char command[512];
  snprintf(command, sizeof command, PARTKIT_BOOT_NODE_PROGRAM " \"%x:%x\"",
           major_number, minor_number);
  const int status = system(command);
  if (status != -1 && (status & 0x7F) == 0 && (status & 0xFF00) != 0) {
    fprintf(stderr, "%s: Issue during system call %s\n", "valid_vsfboot",
            command);
  }
  return is_block_device(boot) ? strdup(boot) : nullptr;
}

int open_raw_device(int fd) {
  MallocPtr<char> path(valid_vsfdisk(fd));
  if (path == nullptr) {
    return -1;
  }
  int raw = open(path.get(), O_RDWR);
  if (raw == -1) {
    fprintf(stderr, "Error while opening %s\n", path.get());
  }
  return raw;
}

}  // extern "C"
