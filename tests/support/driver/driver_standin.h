// A stand-in for the flash partition driver, for tests.
//
// The real driver is a kernel driver that answers ioctl requests of type 'i'
// on its partition nodes.  Linking this library into a test program puts an
// ioctl() of its own in front of the system's: a request made on a descriptor
// open on one of the registered nodes (same device and inode) is recorded,
// with the bytes of its argument record, and answered as the test set it up;
// a request on any other descriptor goes to the system's ioctl.  Requests
// on a negative descriptor are recorded too (number and argument only), so
// that a test can tell that a call was made at all.
//
// What the stand-in knows of the driver's requests is their numbers and the
// records that pass:
//   5 (0xC0086905) a 16-bit version      7 (0xC0086907) a 64-bit version
//   9 (0xC0086909) a 64-bit raw device   12 (0xC008690C) a 32-bit version
//   16 (0xC0086910) 8 bytes, major and minor as two 32-bit numbers
//   24 (0xC0086918) 4 bytes: extent, value (16 bits each)
//   25, 26 (0xC0086919, 0xC008691A) 25 bytes: extent (8 bits), offset,
//       length and buffer address (64 bits each), packed
//   28 (0xC008691C) 16 bytes: first, second (32 bits each), 8-byte name
// Every other request passes a plain value, which is recorded as it came.
#ifndef PARTKIT_TESTS_SUPPORT_DRIVER_DRIVER_STANDIN_H_
#define PARTKIT_TESTS_SUPPORT_DRIVER_DRIVER_STANDIN_H_

#include <errno.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace partkit_test::driver {

// One request the stand-in received.
struct Request {
  int fd = -1;  // negative: a request on a negative descriptor, which the
                // stand-in records and hands to the C library (EBADF)
  unsigned long number = 0;
  unsigned long arg = 0;        // the ioctl argument: a value or an address
  std::vector<uint8_t> record;  // the argument record as the caller passed it
  std::vector<uint8_t> data;    // request 26: the bytes taken from the buffer
};

// How the stand-in answers one request number.  The default is success (0)
// with nothing written back.
struct Answer {
  int result = 0;  // the ioctl result; -1 also sets errno to `error`
  int error = EIO;
  // Written back on a result other than -1: into the argument record for the
  // requests that carry one (as many bytes as both hold), and for request 25
  // into the caller's data buffer (as many bytes as both hold).
  std::vector<uint8_t> fill;
};

// add_node makes descriptors open on `path` (stat at the time of the call)
// the driver's.  Fails the current test when `path` can't be examined.
void add_node(const std::string &path);

// reset forgets the nodes, the answers and the recorded requests.
void reset();

// set_answer answers every later request `number` with `answer`.
void set_answer(unsigned long number, const Answer &answer);

// answer_raw_device answers request 9 with `value` (driver layout: major in
// the bits above 20, minor in the low 20 bits).
void answer_raw_device(uint64_t value);
uint64_t raw_device_value(uint32_t major, uint32_t minor);

// answer_major_minor answers request 16 with the two numbers.
void answer_major_minor(int32_t major, int32_t minor);

// fail answers request `number` with -1 and errno `error`.
void fail(unsigned long number, int error = EIO);

// requests returns the requests recorded since the last reset() or
// clear_requests(), oldest first.
const std::vector<Request> &requests();
void clear_requests();

}  // namespace partkit_test::driver

#endif  // PARTKIT_TESTS_SUPPORT_DRIVER_DRIVER_STANDIN_H_
