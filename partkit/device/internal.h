// Private declarations of the device subsystem: the driver's request numbers
// and argument records, and helpers shared between its source files.
#ifndef PARTKIT_DEVICE_INTERNAL_H_
#define PARTKIT_DEVICE_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

namespace partkit::device {

// ioctl request numbers: bits 0-7 the request's number, bits 8-15 the type
// 'i', bits 16-29 a size and bits 30-31 the direction (1 write, 3 read and
// write).  The driver's read-and-write requests all carry the size 8,
// whatever record actually passes.
constexpr unsigned long request_none(unsigned nr) { return 0x6900ul | nr; }
constexpr unsigned long request_read_write(unsigned nr) {
  return (3ul << 30) | (8ul << 16) | 0x6900ul | nr;
}

constexpr unsigned long kEraseSection = request_none(1);
constexpr unsigned long kRequest2 = request_none(2);
constexpr unsigned long kRequest3 = request_none(3);
constexpr unsigned long kGetVersion16 = request_read_write(5);
constexpr unsigned long kGetVersion64 = request_read_write(7);
constexpr unsigned long kGetRawDevice = request_read_write(9);
constexpr unsigned long kDriverInit = request_none(10);
constexpr unsigned long kGetVersion32 = request_read_write(12);
constexpr unsigned long kRequest15 = request_read_write(15);
constexpr unsigned long kGetRawMajorMinor = request_read_write(16);
constexpr unsigned long kRegisterPartition = request_none(17);
constexpr unsigned long kRequest18 = request_none(18);
constexpr unsigned long kRequest21 = request_none(21);
constexpr unsigned long kRequest22 = request_none(22);
constexpr unsigned long kRequest23 = request_none(23);
constexpr unsigned long kSwitchExtent = request_read_write(24);
constexpr unsigned long kReadExtent = request_read_write(25);
constexpr unsigned long kWriteExtent = request_read_write(26);
// Request 27 is the driver's one write-only request, of size 4.
constexpr unsigned long kRequest27 = (1ul << 30) | (4ul << 16) | 0x6900ul | 27;
constexpr unsigned long kRequest28 = request_read_write(28);
constexpr unsigned long kReloadPartition = request_none(29);
constexpr unsigned long kRecheckPartitions = request_none(30);

static_assert(kGetRawDevice == 0xC0086909ul);
static_assert(kWriteExtent == 0xC008691Aul);
static_assert(kRequest27 == 0x4004691Bul);
static_assert(kRecheckPartitions == 0x691Eul);

// The argument records, in the machine's byte order and packed as the driver
// reads them.

// extent_switch_request (request 24), 4 bytes.
struct extent_switch_request {
  uint16_t extent;  // low 16 bits of the caller's extent number
  uint16_t value;   // low 16 bits of the caller's second number
};
static_assert(sizeof(extent_switch_request) == 4);

// extent_io_request (requests 25 and 26), 25 bytes without gaps.
struct __attribute__((packed)) extent_io_request {
  uint8_t extent;   // low 8 bits of the caller's extent number
  uint64_t offset;  // the caller's 32-bit offset in the extent, widened
  uint64_t length;  // the caller's 32-bit byte count, widened
  uint64_t buffer;  // address of the caller's data buffer
};
static_assert(sizeof(extent_io_request) == 25);

// request28_record (request 28), 16 bytes.
struct request28_record {
  int32_t first;
  int32_t second;
  char name[8];  // strncpy'd: zero-filled, not terminated at 8 characters
};
static_assert(sizeof(request28_record) == 16);

// format_raw_disk_name names the raw disk with device number `raw` (the
// driver's layout: major = raw >> 20, minor = raw & 0xFFFFF) by the
// conventional Linux disk names: "/dev/hd", "/dev/sd" or "/dev/fl", a letter
// and, when not 0, the partition number.  Returns a 30-byte heap string the
// caller frees, or null when the number has no conventional name or the
// buffer can't be allocated.
char *format_raw_disk_name(uint64_t raw);

}  // namespace partkit::device

#endif  // PARTKIT_DEVICE_INTERNAL_H_
