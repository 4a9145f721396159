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

/*
 * Device names and device nodes
 */

/* get_device_name returns the device base name, a process-wide buffer: the
 * cached name when there is one; else "vsf" when PARTKIT_DEVICE_NAME_FILE is
 * not readable; else the bytes of that file as they stand (a trailing
 * newline is part of the name), or "vsf" when no node "/dev/<name>0" exists.
 * Returns null, with the buffer left empty so that the next call reads the
 * file again, when the file can't be opened ("Failed to open
 * /etc/vesk/VESK_DEVICE: <error>"), can't be read ("Failed to read from
 * /etc/vesk/VESK_DEVICE: <error>") or holds 16 bytes or more ("Device name
 * read from /etc/vesk/VESK_DEVICE is larger than buffer (16)"). */
const char *get_device_name(void);

/* format_partition_path writes "/dev/<name><n>" into buffer (at most size
 * bytes, terminator included) and returns the length snprintf reports for
 * it; -1, with nothing written, when there is no base name. */
int format_partition_path(char *buffer, size_t size, int n);

/* get_device_path returns the default device path "/dev/<name>0", and
 * get_disk_node_path and get_boot_node_path the disk and boot node paths
 * "/dev/<name>disk" and "/dev/<name>boot": process-wide buffers formed on
 * the first call that finds a base name (cut to 31 characters) and never
 * changed afterwards.  Each returns null when there is no base name. */
const char *get_device_path(void);
const char *get_disk_node_path(void);
const char *get_boot_node_path(void);

/* open_partition_device opens partition device n ("/dev/<name><n>")
 * read-only and returns the descriptor, which the caller closes.  Returns -1
 * when n is above 256 ("Error minor number out of range"); -1 without
 * opening anything when there is no base name (get_device_name() says why)
 * or, silently, when the path would not fit in 15 characters (a cut path
 * would name another partition); else -1 when the open fails. */
int open_partition_device(uint32_t n);

/* vsfsys_minor returns the minor number of the node "/dev/vsfsys", the
 * number of the partition it stands for, or -1 when it can't be examined. */
int vsfsys_minor(void);

/* open_vsfsys_partition returns open_partition_device() of vsfsys_minor(),
 * or -1 when that is negative. */
int open_vsfsys_partition(void);

/* valid_vsfdisk returns a heap path (freed by the caller) naming the raw
 * disk under the driver: the disk node path when it is a block device;
 * else, with fd (a descriptor open on a partition device) not negative,
 * that path after replacing whatever is there with a block node (mode 0660,
 * owner 0, group 6) of the numbers the driver reports; else a conventional
 * Linux disk name ("/dev/sdb3", "/dev/hdc", "/dev/fla", ...) for the
 * driver's raw device number; else the default device path.  The process's
 * file-creation mask is unchanged afterwards.  A failed chown prints
 * "valid_vsfdisk: Error during changing ownership" and the path is still
 * returned.  Returns null where the default device path would be returned
 * and there is no base name (with no base name and fd not negative only a
 * conventional name can be returned); null also when memory runs out. */
char *valid_vsfdisk(int fd);

/* valid_vsfboot returns a heap copy (freed by the caller) of the boot node
 * path when it is a block device.  Else, with fd (a descriptor open on a
 * partition device) not negative, it removes whatever is at that path and
 * runs PARTKIT_BOOT_NODE_PROGRAM "<major>:<minor>" (lower-case hex) through
 * the shell with the raw disk's numbers, and returns the copy when the node
 * is then a block device.  A non-zero exit status prints "valid_vsfboot:
 * Issue during system call <command>".  Returns null when the node is not a
 * block device, fd is negative, there is no base name, or the driver reports
 * no raw device (0) or fails to answer: then no command is run. */
char *valid_vsfboot(int fd);

/* open_raw_device opens the path valid_vsfdisk(fd) gives read-write and
 * returns the descriptor, which the caller closes.  Returns -1 when there is
 * no path, or when the open fails ("Error while opening <path>"). */
int open_raw_device(int fd);

/*
 * Raw device reading
 */

/* read_exact_at reads exactly length bytes at byte offset of fd into buffer.
 * Returns 0, or -1 when the seek fails or the file ends or a read fails
 * first.  Prints nothing. */
int read_exact_at(int fd, void *buffer, uint64_t offset, uint64_t length);

/* read_exact reads exactly length bytes from fd's position into buffer.
 * Returns 0 (at once for length <= 0), or -1 when the file ends first
 * (prints the line "Error: Unexpected end of file" on standard output) or a
 * read fails ("Error while reading data"). */
int read_exact(int fd, void *buffer, int32_t length);

/* read_section reads section `section` (PARTKIT_RAW_SECTION_SIZE bytes at
 * byte section << 18) of fd into buffer.  Returns 0, or -1 when the seek
 * fails or the section lies beyond any file position (prints the line "Error
 * while seeking flash position" on standard output) or read_exact() fails. */
int read_section(int fd, void *buffer, uint64_t section);

/* dup_bytes returns a new zero-filled heap buffer of n bytes holding a copy
 * of source when source is not null, freed by the caller; null when it
 * can't be allocated. */
void *dup_bytes(const void *source, uint64_t n);

/* bytes_to_hex returns a new heap string (freed by the caller) of 2n
 * lower-case hexadecimal digits, two per byte of data.  Returns null for
 * null data, for n = 0 or when memory runs out. */
char *bytes_to_hex(const void *data, uint64_t n);

/* obtain_from_raw_device returns a field of the record that opens the first
 * section of partition `partition` (0 to 511; 0 is the free list), found
 * through the partition directory on the raw device: for kind 0 a heap
 * string of the 128 hex digits of section bytes 0x5C..0x9B, for kind 1 a
 * heap copy of the 16 bytes at section byte 0x4C; freed by the caller.
 * Returns null, with a message beginning "obtain_from_raw_device: " (or
 * "Failed to get vesk device name", "Unable to open <path>"), on any
 * failure, for a partition number outside 0..511 or a first fragment beyond
 * the fragment array, and for any other kind (after both reads).  Every
 * descriptor it opens is closed before it returns. */
void *obtain_from_raw_device(int partition, int kind);

#ifdef __cplusplus
}
#endif

#endif /* PARTKIT_DEVICE_DEVICE_H_ */
