// Counting the descriptors a process holds, to show that an operation
// closes everything it opens.
#ifndef PARTKIT_TESTS_DEVICE_DESCRIPTORS_H_
#define PARTKIT_TESTS_DEVICE_DESCRIPTORS_H_

#include <dirent.h>

#include "gtest/gtest.h"

namespace partkit_test {

// count_open_descriptors returns the number of descriptors open in the
// calling process: the entries of /proc/self/fd, less the one that lists
// them.
inline int count_open_descriptors() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "opendir /proc/self/fd";
    return -1;
  }
  int count = 0;
  while (const dirent *e = readdir(dir)) {
    if (e->d_name[0] != '.') {
      count++;
    }
  }
  closedir(dir);
  return count - 1;
}

}  // namespace partkit_test

#endif  // PARTKIT_TESTS_DEVICE_DESCRIPTORS_H_
