/*
 * partkit directory: the partition directory of the raw flash device, the
 * fragment-list arithmetic on which its edits rest, and the editing and
 * lookup operations.
 *
 * The directory is one 16384-byte record at byte 32768 (0x8000) of the raw
 * device, inside section 0.  All multi-byte fields are little-endian:
 *
 *   bytes 0..31       header: magic "PDIR", crc (CRC-32 of bytes 8..16383),
 *                     reserved u16, max_partitions u16 (512), version u16,
 *                     reserved u16, n_fragments u32, max_fragments u32
 *                     (1404), 8 reserved bytes
 *   bytes 32..5151    512 partition entries of 10 bytes: partition_number
 *                     u32, entry_type u16, first_fragment u16,
 *                     fragment_count u16
 *   bytes 5152..16383 1404 fragments of 8 bytes: first_section i32,
 *                     section_count i32
 *
 * Entry 0 is the free list; entry j (1..511) is partition j.  An entry owns
 * the fragments first_fragment .. first_fragment + fragment_count - 1.  A
 * section is a 262144-byte unit of the device; section s begins at byte
 * s * 262144, and section 0 holds the directory.
 *
 * The record is handled as its on-disk bytes in a partition_directory; the
 * pdir_get_* and pdir_set_* accessors decode and encode single fields.
 *
 * A record read from a device is outside input: its CRC catches accidents,
 * not a crafted record.  An entry whose fragments would reach past the
 * 1404-fragment array ("an entry that points outside") is treated as empty
 * by every read-only operation (lookups, print, used_fragments,
 * allocate_sections_from), and the edits refuse a source record that holds
 * one.  No operation reads or writes outside the record or the caller's
 * output, whatever the record holds.
 *
 * Fragment arithmetic is done in 64 bits.  A result that does not fit a
 * fragment's 32-bit signed field (only possible for runs whose end
 * first_section + section_count passes 2^31 - 1, or negative values) is
 * stored saturated to INT32_MIN .. INT32_MAX.
 *
 * The CRC keeps one process-wide running value, and nothing is locked: call
 * pdir_crc32, read_directory and write_directory from one thread at a time.
 * Everything else works only on the caller's memory.  Nothing here allocates
 * a result for the caller.
 */
#ifndef PARTKIT_DIRECTORY_DIRECTORY_H_
#define PARTKIT_DIRECTORY_DIRECTORY_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PDIR_POSITION 32768u /* byte position on the raw device */
#define PDIR_SIZE 16384u
#define PDIR_MAGIC 0x52494450u /* "PDIR" read as a little-endian u32 */
/* "UUUU": the crc field of a record built in memory and not yet written. */
#define PDIR_UNWRITTEN_CRC 0x55555555u
#define PDIR_VERSION 1u
#define PDIR_MAX_PARTITIONS 512u
#define PDIR_MAX_FRAGMENTS 1404u
/* The edits and physical_section accept partition numbers up to this. */
#define PDIR_MAX_EDIT_NUMBER 255u
/* entry_type values written by init_directory and set_partition. */
#define PDIR_ENTRY_FREE_LIST 3u
#define PDIR_ENTRY_PARTITION 2u

/* partition_directory holds the 16384 on-disk bytes of a directory. */
typedef struct partition_directory {
  uint8_t bytes[PDIR_SIZE];
} partition_directory;

/* fragment is a run of section_count consecutive sections from
 * first_section, in memory and in the record's fragment array. */
typedef struct fragment {
  int32_t first_section;
  int32_t section_count;
} fragment;

/* partition_entry is one decoded entry of the partition table. */
typedef struct partition_entry {
  uint32_t partition_number; /* the entry's own index for a live partition */
  uint16_t entry_type;
  uint16_t first_fragment;
  uint16_t fragment_count; /* 0: the entry is empty */
} partition_entry;

/* pdir_header is the decoded 32-byte header of a directory. */
typedef struct pdir_header {
  uint32_t magic;
  uint32_t crc;
  uint16_t max_partitions;
  uint16_t version;
  uint32_t n_fragments;
  uint32_t max_fragments;
} pdir_header;

/* ---- Record, CRC, device transfer and text ---- */

/* pdir_crc32 carries the process-wide running CRC-32 (IEEE 802.3, reflected
 * polynomial 0xEDB88320) over length bytes at data.  With data null it resets
 * the running value to 0xFFFFFFFF and returns 0 (length is ignored).
 * Otherwise it returns the CRC-32 of every byte since the last reset. */
uint32_t pdir_crc32(const void *data, size_t length);

/* read_directory reads the directory at byte 32768 of fd into dir with one
 * read.  Returns 32768 when the magic is "PDIR" and the crc field matches the
 * CRC-32 of bytes 8..16383, else 0.  A failed seek writes "Error seeking flash
 * position\n" and a failed read "Error reading directory\n" to standard
 * error; a wrong magic or CRC (a short read included) is silent.  dir keeps
 * whatever the read put there on every path. */
int read_directory(int fd, partition_directory *dir);

/* write_directory stores the CRC-32 of bytes 8..16383 in dir's crc field (so
 * dir changes even on failure), then writes the 16384 bytes to fd at byte
 * offset with one write.  Returns the count the write gave (16384 on
 * success).  A failed seek prints the line "Error seeking flash position", a
 * failed write "Error writing directory", on standard output, and returns
 * -1. */
int write_directory(int fd, partition_directory *dir, int32_t offset);

/* print_directory prints title and dir as text on standard output: the
 * header line, the free list and every non-empty partition 1..511 with its
 * runs and total.  An entry that points outside the fragment array prints as
 * empty. */
void print_directory(const char *title, const partition_directory *dir);

/* pdir_get_header decodes dir's header into *out. */
void pdir_get_header(const partition_directory *dir, pdir_header *out);

/* pdir_get_entry decodes partition table entry index into *out.  Returns 0,
 * or -1 (out untouched) when index is not below 512. */
int pdir_get_entry(const partition_directory *dir, uint32_t index,
                   partition_entry *out);

/* pdir_set_entry encodes *entry as partition table entry index.  Returns 0,
 * or -1 (dir untouched) when index is not below 512. */
int pdir_set_entry(partition_directory *dir, uint32_t index,
                   const partition_entry *entry);

/* pdir_get_fragment decodes fragment index of the fragment array into *out.
 * Returns 0, or -1 (out untouched) when index is not below 1404. */
int pdir_get_fragment(const partition_directory *dir, uint32_t index,
                      fragment *out);

/* pdir_set_fragment encodes *frag as fragment index of the fragment array.
 * Returns 0, or -1 (dir untouched) when index is not below 1404. */
int pdir_set_fragment(partition_directory *dir, uint32_t index,
                      const fragment *frag);

/* pdir_first_section stores in *section the first_section (as unsigned) of
 * the fragment that entry number names as its first_fragment, without
 * looking at the entry's partition_number or fragment_count (an empty entry
 * names the array position its rebuild reached).  Returns 0, or -1 (*section
 * untouched) when number is not below 512 or that first_fragment is not
 * below 1404. */
int pdir_first_section(const partition_directory *dir, uint32_t number,
                       uint32_t *section);

/* ---- Fragment lists ---- */

/* sections_to_fragments turns n section numbers into runs: each number that
 * is its predecessor + 1 extends the current fragment, any other opens a new
 * one (the input need not be sorted).  Returns the number of fragments
 * written to out, at most capacity.  n <= 0 gives 0 silently, out untouched.
 * When more than capacity fragments would be needed (capacity <= 0
 * included) it writes "sections_to_fragments: too many fragments\n" to
 * standard error and returns 0; the first capacity fragments stay in out. */
int sections_to_fragments(const int32_t *sections, int n, fragment *out,
                          int capacity);

/* merge_fragments writes the union of lists a (na fragments) and b (nb) to
 * out, which must have room for na + nb fragments and overlap neither input.
 * Both lists are expected sorted by first_section; runs that overlap or
 * touch coalesce.  An unsorted run that lies before the pending run is
 * absorbed into it.  Returns the number written: 0 when na and nb are both
 * 0 (out untouched); when neither list has a fragment and a count is
 * negative, the one fragment {-1, 0}; a negative count otherwise counts as
 * an empty list.  A merged run longer than 2^31 - 1 sections is written with
 * section_count 2^31 - 1. */
int merge_fragments(const fragment *a, int na, const fragment *b, int nb,
                    fragment *out);

/* subtract_fragments writes to out the sections of free_list (nfree
 * fragments, sorted and not overlapping) that no run of used (nused,
 * sorted by first_section, may overlap) covers.  out must have room for
 * nfree + nused fragments and overlap neither input.  The free list's run
 * boundaries are kept; a free run is split where a used run cuts it.  A used
 * run that ends before the current position is passed over.  Returns the
 * number written: 0 when nfree <= 0; a copy of the free list when
 * nused <= 0. */
int subtract_fragments(const fragment *free_list, int nfree,
                       const fragment *used, int nused, fragment *out);

/* used_fragments writes to out, which must have room for 1404 fragments, the
 * union of the fragments of partition entries 1..511 (the free list is left
 * out) as one sorted, coalesced list, and returns its length.  Entries that
 * point outside the fragment array count as empty.  When a crafted record
 * (unsorted runs, negative counts) would make the union longer than 1404
 * runs, out holds its first 1404 and the result is 1404.  Returns 0 also
 * when its temporary list can't be allocated, after printing "Could not
 * allocate 11232 bytes for temp fragments list\n" on standard output. */
int used_fragments(const partition_directory *dir, fragment *out);

/* ---- Editing and lookup ---- */

/* init_directory makes dir a new directory for a device of n sections: the
 * free list is the one fragment {1, n - 1} (section 0 holds the directory),
 * no partition is defined, crc is "UUUU".  Returns dir. */
partition_directory *init_directory(partition_directory *dir, int n);

/* delete_partition builds in dst the directory src without partition number:
 * its sections join the free list (coalescing with free neighbours), its
 * entry becomes all zero, and the fragment array is rebuilt compact with crc
 * "UUUU".  src is not changed; dst may be src.  Returns -1, with dst a
 * byte-for-byte copy of src, when number is 0 (the free list) or above 255,
 * when an entry of src points outside the fragment array, or when the
 * rebuilt record would need more than 1404 fragments.  Otherwise returns 0:
 * dst holds the directory without the partition, and when its entry was
 * already empty dst is a byte-for-byte copy of src. */
int delete_partition(const partition_directory *src, partition_directory *dst,
                     int number);

/* set_partition builds in dst the directory src with partition number
 * defined as the count given fragments, stored verbatim (they must be sorted
 * and free); they are taken out of the free list.  A partition that already
 * exists is deleted first, and then src holds that intermediate directory
 * (partition deleted); dst may be src.  count 0 defines an entry with no
 * fragments.  Returns 0 on success.  Returns -1 without touching either
 * buffer when number is 0 (the free list) or above 255.  Returns -1 with src
 * unchanged and dst a byte-for-byte copy of src when count is negative, when
 * fragments is null and count is not 0, when an entry of src points outside
 * the fragment array, or when the result would need more than 1404
 * fragments. */
int set_partition(partition_directory *src, partition_directory *dst,
                  int number, const fragment *fragments, int count);

/* allocate_sections_from proposes up to capacity fragments of free sections,
 * wanted sections in all, none of them in a free run whose first_section is
 * below lower, without changing dir.  Only the first min(free fragments,
 * capacity) runs of the free list are looked at.  First fit: the first of
 * them with at least wanted sections gives out[0] = {its first_section,
 * wanted} and the result 1.  Otherwise they are gathered from the head of
 * the free list, skipping runs below lower, into out[0], out[1], ... (the
 * last one taking only what is still wanted) and the result is the number
 * written.  Returns 0 when the free list is empty (or points outside the
 * fragment array), capacity <= 0, or the runs looked at hold fewer than
 * wanted sections (what was gathered stays in out). */
int allocate_sections_from(const partition_directory *dir, fragment *out,
                           int capacity, int wanted, uint32_t lower);

/* allocate_sections is allocate_sections_from with lower 0. */
int allocate_sections(const partition_directory *dir, fragment *out,
                      int capacity, int wanted);

/* physical_section returns the device section that is section relative of
 * partition number, counting through its fragments in order.  Returns
 * 0xFFFFFFFF when number is above 255, its entry's partition_number is not
 * number, the entry is empty or points outside the fragment array, or
 * relative is not below the partition's section count.  Number 0 maps
 * positions in the free list. */
uint32_t physical_section(const partition_directory *dir, uint32_t number,
                          uint32_t relative);

/* section_owner returns the index of the first entry (0 = free list, then
 * partitions 1..511) one of whose fragments holds device section s, or -1
 * when none does.  Each entry's fragments are taken to ascend: its walk stops
 * at the first fragment that begins beyond s.  Entries that point outside the
 * fragment array count as empty. */
int section_owner(const partition_directory *dir, uint32_t s);

#ifdef __cplusplus
}
#endif

#endif /* PARTKIT_DIRECTORY_DIRECTORY_H_ */
