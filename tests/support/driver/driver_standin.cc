/*
 * Puts an ioctl of its own in front of the C library's for the whole test program, so tests can
 * decide how the partition driver's requests are answered and inspect what was sent. One static
 * State holds the registered nodes, the answers keyed by request number and the requests recorded
 * so far. ioctl takes the variadic argument as an unsigned long. It hands requests on registered
 * nodes to answer_request, which records them and then answers them, records requests on negative
 * descriptors, and forwards everything that isn't answered to the next ioctl found with
 * dlsym(RTLD_NEXT). The helpers below register nodes, set answers and read or clear the record,
 * and reset clears all three.
 */
#include "tests/support/driver/driver_standin.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <map>

#include "gtest/gtest.h"

namespace partkit_test::driver {
namespace {

// A node is matched by device and inode, so a descriptor opened through any path name to the same
// node counts.
struct Node {
  dev_t dev;
  ino_t ino;
};

struct State {
  std::vector<Node> nodes;
  std::map<unsigned long, Answer> answers;
  std::vector<Request> requests;
};

// A function-local static, built on first use by whichever caller comes first.
State &state() {
  static State s;
  return s;
}

// Requests 25 (read) and 26 (write) of the header's table.
constexpr unsigned long kReadExtent = 0xC0086919ul;
constexpr unsigned long kWriteExtent = 0xC008691Aul;

// The size of the record that passes with a request, 0 for a plain value.
size_t record_size(unsigned long number) {
  // Sizes follow the record layouts listed in the header. Any number not listed passes a plain
  // value and gets no record copy.
  switch (number) {
    case 0xC0086905ul:
      return 2;
    case 0xC0086907ul:
    case 0xC0086909ul:
    case 0xC0086910ul:
      return 8;
    case 0xC008690Cul:
    case 0xC0086918ul:
      return 4;
    case kReadExtent:
    case kWriteExtent:
      return 25;
    case 0xC008691Cul:
      return 16;
    default:
      return 0;
  }
}

bool is_driver_node(int fd) {
  struct stat st;
  // Checking for an empty list first means that, with no nodes registered, ioctl calls on ordinary
  // descriptors are forwarded without an fstat.
  if (state().nodes.empty() || fstat(fd, &st) != 0) {
    return false;
  }
  for (const Node &n : state().nodes) {
    if (n.dev == st.st_dev && n.ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

uint64_t load64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

int answer_request(int fd, unsigned long number, unsigned long arg) {
  Request req;
  req.fd = fd;
  req.number = number;
  req.arg = arg;
  // The argument is read as the record's address only when the request has a record size or is
  // request 25 or 26.
  auto *record = reinterpret_cast<uint8_t *>(arg);
  size_t size = record_size(number);
  if (size != 0) {
    req.record.assign(record, record + size);
  }
  uint64_t length = 0;
  uint8_t *buffer = nullptr;
  if (number == kReadExtent || number == kWriteExtent) {
    // In the packed 25-byte record, byte 0 is the extent and the offset takes bytes 1 to 8, so the
    // length starts at byte 9 and the buffer address at byte 17.
    length = load64(record + 9);
    buffer = reinterpret_cast<uint8_t *>(load64(record + 17));
  }
  if (number == kWriteExtent) {
    // The write data is copied at request time, so later changes to the caller's buffer don't
    // alter the record.
    req.data.assign(buffer, buffer + length);
  }
  state().requests.push_back(std::move(req));

  // With no answer set, the default Answer gives result 0 and writes nothing back.
  Answer answer;
  auto it = state().answers.find(number);
  if (it != state().answers.end()) {
    answer = it->second;
  }
  if (answer.result == -1) {
    errno = answer.error;
    return -1;
  }
  // For request 25, the copy goes into the data buffer and is bounded by the requested length. For
  // every other request it goes into the record and is bounded by the record size. So a
  // plain-value request (size 0) never receives fill, and a request 25 for 4096 bytes with a
  // 100-byte fill gets 100 bytes.
  const size_t fill = number == kReadExtent
                          ? std::min<uint64_t>(length, answer.fill.size())
                          : std::min(size, answer.fill.size());
  if (fill != 0) {
    memcpy(number == kReadExtent ? buffer : record, answer.fill.data(), fill);
  }
  return answer.result;
}

}  // namespace

// The node is identified by stat at call time, so a file later replaced by a new inode no longer
// matches.
void add_node(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "driver stand-in: stat " << path << ": "
                  << strerror(errno);
    return;
  }
  state().nodes.push_back({st.st_dev, st.st_ino});
}

// Assigning a fresh State drops the nodes, the answers and the recorded requests together.
void reset() { state() = State(); }

void set_answer(unsigned long number, const Answer &answer) {
  state().answers[number] = answer;
}

// For example, major 8 and minor 1 give (8 << 20) | 1 = 0x800001. Minor bits above the low 20 are
// dropped.
uint64_t raw_device_value(uint32_t major, uint32_t minor) {
  return (static_cast<uint64_t>(major) << 20) | (minor & 0xFFFFFu);
}

void answer_raw_device(uint64_t value) {
  Answer a;
  // The value is written low byte first, filling request 9's 8-byte record.
  for (int i = 0; i < 8; i++) {
    a.fill.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  set_answer(0xC0086909ul, a);
}

void answer_major_minor(int32_t major, int32_t minor) {
  Answer a;
  // Major comes first, then minor, each as 4 bytes low byte first. The cast keeps the
  // two's-complement bits, so -1 becomes FF FF FF FF.
  for (int32_t v : {major, minor}) {
    for (int i = 0; i < 4; i++) {
      a.fill.push_back(
          static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    }
  }
  set_answer(0xC0086910ul, a);
}

void fail(unsigned long number, int error) {
  Answer a;
  a.result = -1;
  a.error = error;
  set_answer(number, a);
}

const std::vector<Request> &requests() { return state().requests; }

void clear_requests() { state().requests.clear(); }

}  // namespace partkit_test::driver

// The program's own ioctl: it wins over the C library's for every caller
// linked into the program, the partkit library included.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  // Only one optional argument is read, and a pointer argument arrives as its address value.
  unsigned long arg = va_arg(ap, unsigned long);
  va_end(ap);
  namespace d = partkit_test::driver;
  // A negative descriptor is recorded and then still falls through to the C library's ioctl, which
  // makes the result.
  if (fd < 0) {
    d::Request req;
    req.fd = fd;
    req.number = request;
    req.arg = arg;
    d::state().requests.push_back(req);
  } else if (d::is_driver_node(fd)) {
    return d::answer_request(fd, request, arg);
  }
  using IoctlFn = int (*)(int, unsigned long, ...);
  // The next ioctl is looked up once, on the first call that gets this far.
  static IoctlFn next =
      reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  // When no further definition exists, the call fails with ENOSYS.
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, arg);
}
