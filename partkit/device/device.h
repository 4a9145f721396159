/*
 * partkit device: access to the flash device through the partition driver.
 *
 * The partition driver names its nodes after one word, the device base name
 * (default "vsf", or the word in /etc/vesk/VESK_DEVICE): "/dev/<name><n>" is
 * partition device n, "/dev/<name>disk" a block node for the raw disk under
 * the driver and "/dev/<name>boot" a block node for the boot device.  The
 * fixed node "/dev/vsfsys" stands for one partition: its minor number is that
 * partition's number.  The driver is controlled with ioctl requests of type
 * 'i' on a descriptor open on one of its nodes; there is one operation here
 * per request.
 *
 * The raw flash device is read in sections of 0x40000 bytes (section s at
 * byte s << 18); the partition directory lives at byte 0x8000 of it.
 *
 * Process-wide state: the base name and the three node paths formed from it
 * are cached once and never emptied, and valid_vsfdisk() sets the
 * file-creation mask while it makes the disk node.  Nothing is locked: use
 * these operations from one thread at a time.
 *
 * Ownership: paths returned by get_device_name(), get_device_path(),
 * get_disk_node_path() and get_boot_node_path() are process-wide buffers and
 * must not be freed.  Every other pointer an operation returns is a heap
 * buffer that the caller releases with free().  Messages go to standard error
 * unless a comment says otherwise.
 */
#ifndef PARTKIT_DEVICE_DEVICE_H_
#define PARTKIT_DEVICE_DEVICE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PARTKIT_DEVICE_NAME_FILE "/etc/vesk/VESK_DEVICE"
#define PARTKIT_VSFSYS_PATH "/dev/vsfsys"
#define PARTKIT_BOOT_NODE_PROGRAM "/config/bin/create_vesk_boot_device"
/* Size of the base-name buffer: a name holds at most 15 bytes. */
#define PARTKIT_DEVICE_NAME_SIZE 16u
/* Size of each cached node path buffer: a path holds at most 31 bytes. */
#define PARTKIT_NODE_PATH_SIZE 32u
/* Partition devices have numbers 0 to 256. */
#define PARTKIT_MAX_PARTITION_DEVICE 256u
/* read_extent() and write_extent() warn above this many bytes (5 MiB). */
#define PARTKIT_EXTENT_IO_WARN_LENGTH 0x500000u
/* unsupported_request() always returns this (the negated Linux ENOSYS). */
#define PARTKIT_UNSUPPORTED_REQUEST (-38)
/* Size of a section of the raw device. */
#define PARTKIT_RAW_SECTION_SIZE 0x40000u

/*
 * Driver requests
 *
 * Each operation takes a descriptor open on a node of the partition driver,
 * tests it for a negative value before anything else (except where noted),
 * makes one ioctl and reports as documented.  Messages carry no errno text.
 */

/* raw_major_minor is the driver's answer to get_raw_major_minor(): the
 * device numbers of the raw disk under the driver. */
typedef struct raw_major_minor {
  int32_t major;
  int32_t minor;
} raw_major_minor;

/* erase_section asks the driver to erase section `section` (request 1).
 * Returns 0, or 1 for a negative fd or a failed call ("Error while erasing
 * section"). */
int erase_section(int fd, uint32_t section);

/* driver_request_2 makes request 2 with argument 0.  Returns the ioctl
 * result, or -1 for a negative fd.  Prints nothing. */
int driver_request_2(int fd);

/* driver_request_3 makes request 3 with n as its value.  Returns the ioctl
 * result; -1 without a call for a negative fd or n < 1.  Prints nothing. */
int driver_request_3(int fd, int32_t n);

/* get_version16 asks for the driver's 16-bit version (request 5).  Returns
 * it (0 to 65535), or -1 for a negative fd or a failed call ("Error while
 * getting version number"). */
int get_version16(int fd);

/* get_version64 asks for the driver's 64-bit version (request 7).  Returns
 * it, or -1 for a negative fd or a failed call ("Error while getting version
 * number"). */
int64_t get_version64(int fd);

/* get_raw_device asks for the device number of the raw disk under the
 * driver (request 9), in the driver's layout: major = value >> 20, minor =
 * value & 0xFFFFF; 0 means there is none.  Returns all bits set for a
 * negative fd or a failed call ("Error while getting raw device"). */
uint64_t get_raw_device(int fd);

/* driver_init makes the driver's init request (10) with `value`.  Returns 0,
 * or -1 for a negative fd or a failed call ("Error while doing init"). */
int driver_init(int fd, uint32_t value);

/* get_version32 asks for the driver's 32-bit version (request 12).  Returns
 * it, or 0 for a negative fd or a failed call ("Error while getting version
 * number"). */
uint32_t get_version32(int fd);

/* driver_request_15 makes request 15 with the caller's pointer p, passed
 * unchanged.  Returns the ioctl result, or -1 for a negative fd. */
int driver_request_15(int fd, void *p);

/* get_raw_major_minor asks for the major and minor number of the raw disk
 * under the driver (request 16) into *out.  Returns 0, or -1 for a negative
 * fd or a failed call ("Error while getting major/minor of raw device."). */
int get_raw_major_minor(int fd, raw_major_minor *out);

/* register_partition asks the driver to register partition `partition`
 * (request 17).  Returns 0, or 1 for a negative fd or a failed call ("Error
 * while registering partition"). */
int register_partition(int fd, uint32_t partition);

/* driver_request_18 makes request 18 with n as its value.  Returns the ioctl
 * result; -1 without a call for a negative fd or n < 1. */
int driver_request_18(int fd, int32_t n);

/* driver_request_21, driver_request_22 and driver_request_23 make requests
 * 21, 22 and 23 with argument 0.  Each returns the ioctl result, or -1 for a
 * negative fd. */
int driver_request_21(int fd);
int driver_request_22(int fd);
int driver_request_23(int fd);

/* switch_extent asks the driver to switch to extent `extent` with a second
 * number `value` (request 24).  The driver's record keeps the low 16 bits of
 * each; the message names the full extent.  Returns 0, or -1 for a negative
 * fd or a failed call ("Error while trying to switch to extent <extent>"). */
int switch_extent(int fd, int32_t extent, int32_t value);

/* read_extent asks the driver to read `length` bytes at `offset` of extent
 * `extent` into `buffer` (request 25); the driver's record keeps the low 8
 * bits of the extent, the message names the full number.  A length above
 * 5 MiB prints "Error could not read <length> bytes at once from partition
 * extent" as a warning and the request is still made.  Returns 0, or -1 for
 * a negative fd (no call) or a failed call ("Error while reading data from
 * extent <extent>"). */
int read_extent(int fd, int32_t extent, uint32_t offset, uint32_t length,
                void *buffer);

/* write_extent asks the driver to write `length` bytes from `buffer` at
 * `offset` of extent `extent` (request 26), like read_extent(); its failure
 * message is "Error while writing data from extent <extent>" and its warning
 * the same as read_extent()'s. */
int write_extent(int fd, int32_t extent, uint32_t offset, uint32_t length,
                 const void *buffer);

/* driver_request_27 makes request 27 with the caller's 64-bit argument,
 * unchanged.  Returns the ioctl result; fd is not tested. */
int driver_request_27(int fd, uint64_t arg);

/* driver_request_28 makes request 28 with a 16-byte record: first, second,
 * and the first 8 bytes of `name` (a string, not null), zero-filled after a
 * shorter one and not terminated when it has 8 or more.  Returns the ioctl
 * result; fd is not tested. */
int driver_request_28(int fd, int32_t second, const char *name, int32_t first);

/* reload_partition asks the driver to reload partition `partition` (request
 * 29).  Returns 0; 1 for a negative fd ("Invalid fd, not reloading
 * partition"); -1 for a failed call ("Error while reloading partition"). */
int reload_partition(int fd, uint32_t partition);

/* recheck_partitions asks the driver to recheck its partitions (request 30).
 * Returns 0 when the ioctl returns 0; 1 for a negative fd ("Invalid fd, not
 * rechecking partitions"); -1 for any other result ("Error while rechecking
 * partitions"). */
int recheck_partitions(int fd);

/* unsupported_request stands for a request this driver does not have: it
 * makes no call and always returns PARTKIT_UNSUPPORTED_REQUEST (-38). */
int unsupported_request(void);

#ifdef __cplusplus
}
#endif

#endif /* PARTKIT_DEVICE_DEVICE_H_ */
