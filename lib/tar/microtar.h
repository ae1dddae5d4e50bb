// Tar archives read and written through caller-supplied stream operations.
//
// How it works. An archive is a run of 512-byte blocks: a header block per
// entry, then the entry's data padded to a whole block, and two zero blocks at
// the end. The library never touches a file itself: every byte moves through
// the mtar_ops_t table given to mtar_init, with the caller's stream pointer.
//
// Reading moves strictly forward, so a stream that cannot go back (a
// decompressor) works: the library counts the bytes it has taken and skips the
// rest of an entry (data and padding) by seeking forward to an absolute
// position, or by reading and discarding when the table has no seek. The only
// backward seek is to offset 0, made by mtar_rewind and so by mtar_foreach.
// Every header's checksum is verified and its numeric fields parsed strictly;
// names are copied bounded and always terminated. The ustar prefix field is
// joined to the name ("prefix/name"), so names up to MTAR_NAME_MAX characters
// round-trip. A read, parse or checksum error is sticky until mtar_rewind.
//
// Writing produces POSIX ustar headers (owner 0, time 0, mode 0644 for files
// and 0755 for directories). A name longer than 100 characters is split at a
// "/" into prefix and name; one that cannot be split is refused.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  MTAR_ESUCCESS = 0,
  MTAR_EFAILURE = -1,      // call not valid now (mode, no entry, data count)
  MTAR_EREADFAIL = -3,     // the stream gave fewer bytes than asked
  MTAR_EWRITEFAIL = -4,    // the stream took fewer bytes than given
  MTAR_ESEEKFAIL = -5,     // the stream could not seek
  MTAR_EBADCHKSUM = -6,    // a header's checksum does not match
  MTAR_ENULLRECORD = -7,   // the end-of-archive block was reached
  MTAR_EBADHEADER = -8,    // a header field does not parse or is too large
  MTAR_ENAMETOOLONG = -9,  // a name does not fit a ustar header
};

// Entry types (the header's type flag).
enum {
  MTAR_TREG = '0',
  MTAR_TLNK = '1',
  MTAR_TSYM = '2',
  MTAR_TCHR = '3',
  MTAR_TBLK = '4',
  MTAR_TDIR = '5',
  MTAR_TFIFO = '6',
};

constexpr size_t MTAR_NAME_MAX = 256;  // 155 prefix + "/" + 100 name
constexpr uint32_t MTAR_BLOCK_SIZE = 512;

// Stream operations. read and write return the count on success, else
// MTAR_EREADFAIL / MTAR_EWRITEFAIL (a short positive count counts as a
// failure); seek goes to an absolute offset and returns 0 or MTAR_ESEEKFAIL.
// write may be null for a read-only table, seek may be null (skips then read),
// close may be null.
struct mtar_ops_t {
  int (*read)(void* stream, void* data, unsigned size);
  int (*write)(void* stream, const void* data, unsigned size);
  int (*seek)(void* stream, unsigned offset);
  int (*close)(void* stream);
};

struct mtar_header_t {
  unsigned mode;
  unsigned size;  // bytes of data
  unsigned mtime;
  char type;                     // MTAR_T*; an old-style '\0' regular file reads as MTAR_TREG
  char name[MTAR_NAME_MAX + 1];  // always terminated
};

// The archive state; its fields are the library's own.
struct mtar_t {
  const mtar_ops_t* ops;
  void* stream;
  char mode;             // 'r' or 'w', 0 when closed
  int error;             // sticky read error, or 0
  uint64_t pos;          // bytes moved through the stream
  uint64_t next_header;  // reading: where the current entry ends
  bool in_entry;         // a header was read or written
  bool finalized;        // writing: the end blocks are written
  unsigned remaining;    // data bytes of the current entry not yet moved
  unsigned pad;          // writing: padding owed after the current entry's data
};

// Calls of mtar_foreach: return MTAR_ESUCCESS to go on; any other value ends
// the walk and is its result.
using mtar_foreach_cb = int (*)(mtar_t* tar, const mtar_header_t* header, void* param);

// mode 'r' (ops->read needed) or 'w' (ops->write needed); else MTAR_EFAILURE.
int mtar_init(mtar_t* tar, char mode, const mtar_ops_t* ops, void* stream);
// Calls the close operation (once) and clears the state; MTAR_ESUCCESS when
// there is nothing to close. Does not finalize a written archive.
int mtar_close(mtar_t* tar);

// ---- Reading ----
// Seeks to offset 0 (without a seek operation: only if nothing was read yet)
// and forgets the current entry and any sticky error.
int mtar_rewind(mtar_t* tar);
// Skips what is left of the current entry and reads the next header.
// MTAR_ENULLRECORD at the end of the archive.
int mtar_read_header(mtar_t* tar, mtar_header_t* header);
// Skips what is left of the current entry, so that the next mtar_read_header
// reads the following one.
int mtar_next(mtar_t* tar);
// Reads up to size bytes of the current entry's data; returns the count (0 at
// the end of the data) or an error.
int mtar_read_data(mtar_t* tar, void* ptr, unsigned size);
// True when the current entry has no data left (or there is no entry).
bool mtar_eof_data(const mtar_t* tar);
// Rewinds, then calls cb for every entry until the end of the archive
// (MTAR_ESUCCESS), an error, or a result of cb other than MTAR_ESUCCESS.
int mtar_foreach(mtar_t* tar, mtar_foreach_cb cb, void* param);

// ---- Writing ----
// Each header ends the previous entry's data first (see mtar_end_data); when
// that reports an error, the header is not written.
int mtar_write_file_header(mtar_t* tar, const char* name, unsigned size);
int mtar_write_dir_header(mtar_t* tar, const char* name);
// Writes data of the current entry; returns the count written or an error.
// More data than the header declared is refused with MTAR_EFAILURE.
int mtar_write_data(mtar_t* tar, const void* data, unsigned size);
// Pads the current entry to a whole block. If fewer bytes were written than
// the header declared, the missing bytes are written as zeros (the archive
// stays readable) and the result is MTAR_EFAILURE.
int mtar_end_data(mtar_t* tar);
// Ends the current entry and writes the two end-of-archive blocks.
int mtar_finalize(mtar_t* tar);
