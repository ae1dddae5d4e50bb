/*
 * Reads and writes tar archives block by block over the caller's stream table. On the read side
 * mtar_read_header skips to next_header through mtar_next, checks and decodes one block with
 * parse_header, and sets up remaining, which mtar_read_data then counts down. On the write side
 * write_header first closes the previous entry through mtar_end_data, then mtar_write_data
 * consumes the declared size and mtar_finalize adds the end blocks. Both sides move bytes through
 * stream_read and stream_write, which keep pos in step with the stream; the skipping depends on
 * that count.
 */
#include "microtar.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <span>
#include <string_view>

namespace {

using Block = std::array<uint8_t, MTAR_BLOCK_SIZE>;

// ustar header layout: offset and size of each field.
struct Field {
  size_t offset;
  size_t size;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChksum{148, 8};
constexpr size_t kTypeOffset = 156;
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kDevMajor{329, 8};
constexpr Field kDevMinor{337, 8};
constexpr Field kPrefix{345, 155};

constexpr char kUstarMagic[] = "ustar";  // with its terminator: 6 bytes

std::span<const uint8_t> field_of(const Block& b, Field f) { return {b.data() + f.offset, f.size}; }
std::span<uint8_t> field_of(Block& b, Field f) { return {b.data() + f.offset, f.size}; }

// Worked in 64 bits because the largest 32-bit size, 4294967295, rounds up to 4294967296. 0 stays
// 0, 1 gives 512 and 512 stays 512.
uint64_t round_up(uint64_t n) { return (n + MTAR_BLOCK_SIZE - 1) / MTAR_BLOCK_SIZE * MTAR_BLOCK_SIZE; }

// An octal number as tar writes it: optional leading spaces, digits, then a
// space or NUL (or the end of the field). Anything else, or a value beyond 32
// bits, is a corrupt header.
bool parse_octal(std::span<const uint8_t> f, unsigned* out) {
  // A field with no digits at all reads as 0. Bytes after the terminator are not looked at.
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') {
    i++;
  }
  uint64_t v = 0;
  for (; i < f.size() && f[i] != 0 && f[i] != ' '; i++) {
    if (f[i] < '0' || f[i] > '7') {
      return false;
    }
    v = v * 8 + (f[i] - '0');
    // Checked at each digit, so v cannot overflow its 64 bits. It matters for the 12-byte fields,
    // where twelve octal digits could hold 36 bits.
    if (v > UINT_MAX) {
      return false;
    }
  }
  *out = static_cast<unsigned>(v);
  return true;
}

// Writes value as zero-padded octal digits filling the field but the last byte,
// which is NUL. Values here always fit (32 bits need 11 digits).
void put_octal(std::span<uint8_t> f, unsigned value) {
  size_t digits = f.size() - 1;
  // Works from the last digit back, three bits at a time: 0644 in an 8-byte field becomes
  // "0000644" and a NUL.
  for (size_t i = digits; i-- > 0;) {
    f[i] = static_cast<uint8_t>('0' + (value & 7u));
    value >>= 3;
  }
  f[digits] = 0;
}

// Copies a possibly unterminated field up to its first NUL.
std::string_view field_text(std::span<const uint8_t> f) {
  // A name of exactly 100 characters has no NUL in its field, so the scan is bounded by the field
  // size. The view points into the block and is valid only as long as the block is.
  const char* p = reinterpret_cast<const char*>(f.data());
  return {p, strnlen(p, f.size())};
}

// The checksum is the sum of the header's bytes with its own field read as
// spaces. Historic writers summed signed chars; both are accepted on read.
void checksums(const Block& b, unsigned* unsigned_sum, int* signed_sum) {
  unsigned u = 0;
  int s = 0;
  for (size_t i = 0; i < b.size(); i++) {
    bool in_field = i >= kChksum.offset && i < kChksum.offset + kChksum.size;
    uint8_t c = in_field ? ' ' : b[i];
    u += c;
    // Only bytes from 128 up differ between the sums: 0xC3 adds 195 to one and -61 to the other.
    s += static_cast<signed char>(c);
  }
  *unsigned_sum = u;
  *signed_sum = s;
}

int parse_header(const Block& b, mtar_header_t* h) {
  unsigned stored = 0;
  // The checksum comes first, so that a damaged block is reported as such and not as a bad field.
  if (!parse_octal(field_of(b, kChksum), &stored)) {
    return MTAR_EBADCHKSUM;
  }
  unsigned u = 0;
  int s = 0;
  checksums(b, &u, &s);
  if (stored != u && static_cast<int>(stored) != s) {
    return MTAR_EBADCHKSUM;
  }
  if (!parse_octal(field_of(b, kMode), &h->mode) || !parse_octal(field_of(b, kSize), &h->size) ||
      !parse_octal(field_of(b, kMtime), &h->mtime)) {
    return MTAR_EBADHEADER;
  }
  char type = static_cast<char>(b[kTypeOffset]);
  h->type = type == 0 ? static_cast<char>(MTAR_TREG) : type;

  // Only POSIX ustar has a prefix field; GNU tar keeps times in that place.
  bool ustar = std::memcmp(b.data() + kMagic.offset, kUstarMagic, kMagic.size) == 0;
  std::string_view prefix = ustar ? field_text(field_of(b, kPrefix)) : std::string_view{};
  std::string_view name = field_text(field_of(b, kName));
  size_t n = 0;
  if (!prefix.empty()) {
    // The longest case is 155 + 1 + 100 characters and the terminator, 257 bytes, which is exactly
    // the size of h->name.
    std::memcpy(h->name, prefix.data(), prefix.size());
    n = prefix.size();
    h->name[n++] = '/';
  }
  std::memcpy(h->name + n, name.data(), name.size());
  h->name[n + name.size()] = 0;
  return MTAR_ESUCCESS;
}

bool all_zero(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// ---- Stream access ----

int stream_read(mtar_t* tar, void* data, unsigned size) {
  int r = tar->ops->read(tar->stream, data, size);
  if (r < 0) {
    return r;
  }
  if (static_cast<unsigned>(r) != size) {
    return MTAR_EREADFAIL;
  }
  // Advances only after a complete transfer; after a short one the stream's true position is not
  // known.
  tar->pos += size;
  return MTAR_ESUCCESS;
}

int stream_write(mtar_t* tar, const void* data, unsigned size) {
  int r = tar->ops->write(tar->stream, data, size);
  if (r < 0) {
    return r;
  }
  if (static_cast<unsigned>(r) != size) {
    return MTAR_EWRITEFAIL;
  }
  tar->pos += size;
  return MTAR_ESUCCESS;
}

int stream_write_zeros(mtar_t* tar, uint64_t count) {
  static constexpr Block zeros{};
  while (count > 0) {
    // The count is 64 bits wide because missing data plus padding can reach 4294967296.
    unsigned chunk = static_cast<unsigned>(std::min<uint64_t>(count, zeros.size()));
    int r = stream_write(tar, zeros.data(), chunk);
    if (r != MTAR_ESUCCESS) {
      return r;
    }
    count -= chunk;
  }
  return MTAR_ESUCCESS;
}

// Moves forward to target: by seek where the table has one and the offset
// fits its argument, else by reading and discarding.
int stream_skip_to(mtar_t* tar, uint64_t target) {
  // Nothing to skip, as before the first header or after an entry read to the end whose size is a
  // multiple of 512; the stream is not called.
  if (target <= tar->pos) {
    return MTAR_ESUCCESS;
  }
  if (tar->ops->seek != nullptr && target <= UINT_MAX) {
    int r = tar->ops->seek(tar->stream, static_cast<unsigned>(target));
    if (r != 0) {
      // A positive result is mapped to an error code, so callers see only 0 or a negative value.
      return r < 0 ? r : MTAR_ESEEKFAIL;
    }
    tar->pos = target;
    return MTAR_ESUCCESS;
  }
  Block scratch;
  while (tar->pos < target) {
    unsigned chunk = static_cast<unsigned>(std::min<uint64_t>(target - tar->pos, scratch.size()));
    int r = stream_read(tar, scratch.data(), chunk);
    if (r != MTAR_ESUCCESS) {
      return r;
    }
  }
  return MTAR_ESUCCESS;
}

bool reading(const mtar_t* tar) { return tar != nullptr && tar->mode == 'r'; }
// A closed state, or one mtar_init refused, has mode 0 and fails both tests.
bool writing(const mtar_t* tar) { return tar != nullptr && tar->mode == 'w' && !tar->finalized; }

// A read-side failure leaves the position unknown: keep it until a rewind.
int fail(mtar_t* tar, int err) {
  tar->error = err;
  // With no entry left, mtar_eof_data turns true, so a loop that waits for the end of the data
  // stops after an error.
  tar->in_entry = false;
  tar->remaining = 0;
  return err;
}

// Splits name into the ustar name and prefix fields.
int put_name(Block& b, const char* name) {
  // Looking one character past the limit is enough to tell a name that fits from one that is too
  // long.
  size_t len = strnlen(name, MTAR_NAME_MAX + 1);
  if (len == 0) {
    return MTAR_EFAILURE;
  }
  if (len > MTAR_NAME_MAX) {
    return MTAR_ENAMETOOLONG;
  }
  if (len <= kName.size) {
    std::memcpy(b.data() + kName.offset, name, len);
    return MTAR_ESUCCESS;
  }
  // The prefix ends at a "/" that is dropped; both parts must be non-empty.
  for (size_t i = std::min(kPrefix.size, len - 2); i >= 1; i--) {
    if (name[i] == '/' && len - i - 1 <= kName.size) {
      std::memcpy(b.data() + kPrefix.offset, name, i);
      std::memcpy(b.data() + kName.offset, name + i + 1, len - i - 1);
      return MTAR_ESUCCESS;
    }
  }
  return MTAR_ENAMETOOLONG;
}

int write_header(mtar_t* tar, const char* name, unsigned size, char type, unsigned mode) {
  if (!writing(tar) || name == nullptr) {
    return MTAR_EFAILURE;
  }
  // If the previous entry was short, this fails once with no header written; that entry is closed
  // by then, so a repeated call goes through.
  int r = mtar_end_data(tar);
  if (r != MTAR_ESUCCESS) {
    return r;
  }
  // Starts zeroed, so names shorter than their fields are terminated and the fields not set below
  // stay empty.
  Block b{};
  r = put_name(b, name);
  if (r != MTAR_ESUCCESS) {
    return r;
  }
  put_octal(field_of(b, kMode), mode);
  put_octal(field_of(b, kUid), 0);
  put_octal(field_of(b, kGid), 0);
  put_octal(field_of(b, kSize), size);
  put_octal(field_of(b, kMtime), 0);
  b[kTypeOffset] = static_cast<uint8_t>(type);
  std::memcpy(b.data() + kMagic.offset, kUstarMagic, kMagic.size);
  std::memcpy(b.data() + kVersion.offset, "00", kVersion.size);
  put_octal(field_of(b, kDevMajor), 0);
  put_octal(field_of(b, kDevMinor), 0);
  // Must come after the other fields are filled in. The sum cannot exceed 504 * 255 + 8 * 32 =
  // 128776, which fits six octal digits.
  unsigned sum = 0;
  int unused = 0;
  checksums(b, &sum, &unused);
  auto chk = field_of(b, kChksum);
  put_octal(chk.first(7), sum);  // six digits and NUL, then a space
  chk[7] = ' ';

  r = stream_write(tar, b.data(), static_cast<unsigned>(b.size()));
  if (r != MTAR_ESUCCESS) {
    return r;
  }
  tar->in_entry = true;
  tar->remaining = size;
  // For 700 bytes of data this is 1024 - 700 = 324.
  tar->pad = static_cast<unsigned>(round_up(size) - size);
  return MTAR_ESUCCESS;
}

}  // namespace

int mtar_init(mtar_t* tar, char mode, const mtar_ops_t* ops, void* stream) {
  if (tar == nullptr) {
    return MTAR_EFAILURE;
  }
  *tar = mtar_t{};
  // The state is already cleared here, so after a refused call the other functions fail cleanly
  // and mtar_close does nothing.
  bool usable = ops != nullptr && ((mode == 'r' && ops->read != nullptr) || (mode == 'w' && ops->write != nullptr));
  if (!usable) {
    return MTAR_EFAILURE;
  }
  tar->ops = ops;
  tar->stream = stream;
  tar->mode = mode;
  return MTAR_ESUCCESS;
}

int mtar_close(mtar_t* tar) {
  if (tar == nullptr || tar->mode == 0) {
    return MTAR_ESUCCESS;
  }
  // The state is cleared whatever the close operation returns, so a failed close is not tried
  // again.
  int r = tar->ops->close != nullptr ? tar->ops->close(tar->stream) : MTAR_ESUCCESS;
  *tar = mtar_t{};
  return r;
}

int mtar_rewind(mtar_t* tar) {
  if (!reading(tar)) {
    return MTAR_EFAILURE;
  }
  // Without a seek only a stream not yet read from is at its start.
  int r = tar->ops->seek != nullptr ? tar->ops->seek(tar->stream, 0) : (tar->pos == 0 ? 0 : MTAR_ESEEKFAIL);
  if (r != 0) {
    return fail(tar, r < 0 ? r : MTAR_ESEEKFAIL);
  }
  // Reached only when the stream is back at its start; a failed rewind keeps an error set.
  tar->pos = 0;
  tar->next_header = 0;
  tar->in_entry = false;
  tar->remaining = 0;
  tar->error = 0;
  return MTAR_ESUCCESS;
}

int mtar_next(mtar_t* tar) {
  if (!reading(tar)) {
    return MTAR_EFAILURE;
  }
  if (tar->error != 0) {
    return tar->error;
  }
  // next_header is 0 before the first header. Calling this twice in a row moves nothing the second
  // time, as pos has already reached the target.
  int r = stream_skip_to(tar, tar->next_header);
  if (r != MTAR_ESUCCESS) {
    return fail(tar, r);
  }
  tar->in_entry = false;
  tar->remaining = 0;
  return MTAR_ESUCCESS;
}

int mtar_read_header(mtar_t* tar, mtar_header_t* header) {
  if (header == nullptr) {
    return MTAR_EFAILURE;
  }
  int r = mtar_next(tar);
  if (r != MTAR_ESUCCESS) {
    return r;
  }
  Block b;
  r = stream_read(tar, b.data(), static_cast<unsigned>(b.size()));
  if (r != MTAR_ESUCCESS) {
    return fail(tar, r);
  }
  tar->next_header = tar->pos;
  // Must precede parse_header: an all-zero block sums to 256, from the checksum field counted as
  // eight spaces, but stores 0, so it would be reported as a bad checksum.
  if (all_zero(b)) {
    return MTAR_ENULLRECORD;
  }
  // Parsed into a local, so the caller's header is left untouched on an error.
  mtar_header_t h{};
  r = parse_header(b, &h);
  if (r != MTAR_ESUCCESS) {
    return fail(tar, r);
  }
  *header = h;
  tar->in_entry = true;
  tar->remaining = h.size;
  // For a first entry of 700 bytes, pos is 512 and the next header lies at 512 + 1024 = 1536.
  tar->next_header = tar->pos + round_up(h.size);
  return MTAR_ESUCCESS;
}

int mtar_read_data(mtar_t* tar, void* ptr, unsigned size) {
  if (!reading(tar) || ptr == nullptr) {
    return MTAR_EFAILURE;
  }
  if (tar->error != 0) {
    return tar->error;
  }
  if (!tar->in_entry) {
    return MTAR_EFAILURE;
  }
  // Stops at the entry's end so padding is never returned as data; the INT_MAX limit keeps the
  // count representable in the int result.
  unsigned n = std::min({size, tar->remaining, static_cast<unsigned>(INT_MAX)});
  if (n == 0) {
    return 0;
  }
  int r = stream_read(tar, ptr, n);
  if (r != MTAR_ESUCCESS) {
    return fail(tar, r);
  }
  tar->remaining -= n;
  return static_cast<int>(n);
}

bool mtar_eof_data(const mtar_t* tar) { return tar == nullptr || !tar->in_entry || tar->remaining == 0; }

int mtar_foreach(mtar_t* tar, mtar_foreach_cb cb, void* param) {
  if (cb == nullptr) {
    return MTAR_EFAILURE;
  }
  int r = mtar_rewind(tar);
  mtar_header_t header;
  while (r == MTAR_ESUCCESS) {
    r = mtar_read_header(tar, &header);
    // Tested before cb runs, so only the archive's end becomes success; the same value returned by
    // cb is passed on as it is.
    if (r == MTAR_ENULLRECORD) {
      return MTAR_ESUCCESS;
    }
    if (r == MTAR_ESUCCESS) {
      // cb may read all, part or none of the data, because the next mtar_read_header skips the
      // rest.
      r = cb(tar, &header, param);
    }
  }
  return r;
}

int mtar_write_file_header(mtar_t* tar, const char* name, unsigned size) {
  return write_header(tar, name, size, MTAR_TREG, 0644);
}

int mtar_write_dir_header(mtar_t* tar, const char* name) { return write_header(tar, name, 0, MTAR_TDIR, 0755); }

int mtar_write_data(mtar_t* tar, const void* data, unsigned size) {
  // An oversized chunk is refused whole, before a byte reaches the stream, so the caller can still
  // write a smaller one.
  if (!writing(tar) || !tar->in_entry || size > tar->remaining || size > INT_MAX || (data == nullptr && size > 0)) {
    return MTAR_EFAILURE;
  }
  if (size == 0) {
    return 0;
  }
  int r = stream_write(tar, data, size);
  if (r != MTAR_ESUCCESS) {
    return r;
  }
  tar->remaining -= size;
  return static_cast<int>(size);
}

int mtar_end_data(mtar_t* tar) {
  if (!writing(tar)) {
    return MTAR_EFAILURE;
  }
  if (!tar->in_entry) {
    return MTAR_ESUCCESS;
  }
  unsigned missing = tar->remaining;
  // If 700 bytes were declared and 600 written, this adds 100 + 324 = 424 zeros, which brings the
  // stream back to a block boundary for the next header.
  int r = stream_write_zeros(tar, uint64_t{missing} + tar->pad);
  if (r != MTAR_ESUCCESS) {
    return r;
  }
  tar->in_entry = false;
  tar->remaining = 0;
  tar->pad = 0;
  return missing == 0 ? MTAR_ESUCCESS : MTAR_EFAILURE;
}

int mtar_finalize(mtar_t* tar) {
  if (!writing(tar)) {
    return MTAR_EFAILURE;
  }
  int ended = mtar_end_data(tar);
  // MTAR_EFAILURE here stands for an entry that was short but has been filled up, so the archive
  // is still completed and the result reported at the end.
  if (ended != MTAR_ESUCCESS && ended != MTAR_EFAILURE) {
    return ended;
  }
  int r = stream_write_zeros(tar, 2 * MTAR_BLOCK_SIZE);
  if (r != MTAR_ESUCCESS) {
    return r;
  }
  // From here on writing() is false, so further headers, data or a second finalize are refused;
  // mtar_close still works.
  tar->finalized = true;
  return ended;
}
