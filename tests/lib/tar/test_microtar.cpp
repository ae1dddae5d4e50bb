/*
 * Builds small archives in memory, damages or limits them, and checks what microtar's reader and
 * writer return. Many tests start from small_archive, patch bytes at fixed offsets, call
 * fix_checksum when the damage has to get past the checksum, and then walk the result with
 * read_archive. Others drive the header, data and skip calls by hand to pin down their order and
 * the state kept after an error. The stream's own counters and limits show how the library seeks
 * and what it does when an operation fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mem_stream.h"
#include "microtar.h"
#include "tar_test_util.h"

namespace {

constexpr size_t kChecksumOffset = 148;

// A small archive written by us: a directory and two files.
MemStream small_archive() {
  // Layout the other tests rely on: the header of "d" at 0, that of d/a.txt at 512, its 600 bytes
  // at 1024 padded to 2048, then the header of d/b.txt.
  MemStream m;
  mtar_t tar;
  EXPECT_EQ(mtar_init(&tar, 'w', &kMemOps, &m), MTAR_ESUCCESS);
  EXPECT_EQ(mtar_write_dir_header(&tar, "d"), MTAR_ESUCCESS);
  EXPECT_EQ(mtar_write_file_header(&tar, "d/a.txt", 600), MTAR_ESUCCESS);
  Bytes a = random_bytes(600, 5);
  EXPECT_EQ(mtar_write_data(&tar, a.data(), 600), 600);
  EXPECT_EQ(mtar_write_file_header(&tar, "d/b.txt", 3), MTAR_ESUCCESS);
  EXPECT_EQ(mtar_write_data(&tar, "bbb", 3), 3);
  EXPECT_EQ(mtar_finalize(&tar), MTAR_ESUCCESS);
  // Writing left the position at the end; readers start from here.
  m.pos = 0;
  return m;
}

// Recomputes a header's checksum after a test changed it on purpose.
void fix_checksum(uint8_t* header) {
  // The sum is defined with its own eight bytes taken as spaces, so they are blanked before adding
  // up.
  std::memset(header + kChecksumOffset, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; i++) {
    sum += header[i];
  }
  // Six octal digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal. The
  // field ends up as digits, a NUL and a space.
  std::snprintf(reinterpret_cast<char*>(header + kChecksumOffset), 8, "%06o", sum);
  header[kChecksumOffset + 7] = ' ';
}

// Copies no terminator, so the rest of the field keeps its old bytes. The caller must keep the
// value within the field.
void set_field(uint8_t* header, size_t offset, const std::string& value) {
  std::memcpy(header + offset, value.data(), value.size());
}

// The size cases repair the checksum after the change; otherwise they would stop at
// MTAR_EBADCHKSUM and never reach the size parser.
TEST(Microtar, CorruptHeadersAreErrors) {
  struct Case {
    const char* name;
    void (*corrupt)(uint8_t* header);  // the second header: d/a.txt
    int expected;
  };
  const Case cases[] = {
      {"checksum off by one", [](uint8_t* h) { h[kChecksumOffset + 5]++; }, MTAR_EBADCHKSUM},
      {"a byte changed, checksum kept", [](uint8_t* h) { h[3] ^= 0x20; }, MTAR_EBADCHKSUM},
      {"checksum not a number", [](uint8_t* h) { set_field(h, kChecksumOffset, "zzzzzz"); }, MTAR_EBADCHKSUM},
      {"size not octal",
       [](uint8_t* h) {
         set_field(h, 124, "0000000009x");
         fix_checksum(h);
       },
       MTAR_EBADHEADER},
      {"size beyond 32 bits",
       [](uint8_t* h) {
         // Eleven sevens are 8589934591, above the 32-bit limit of 4294967295.
         set_field(h, 124, "77777777777");
         fix_checksum(h);
       },
       MTAR_EBADHEADER},
      {"size in base 256",
       [](uint8_t* h) {
         // A set high bit in the first byte marks GNU tar's binary size format, which the reader
         // is expected to refuse.
         h[124] = 0x80;
         fix_checksum(h);
       },
       MTAR_EBADHEADER},
      {"size pointing past the end",
       [](uint8_t* h) {
         // This is 16777215: a valid number that fits 32 bits, so the header passes and the
         // failure comes only when the data runs out.
         set_field(h, 124, "00077777777");
         fix_checksum(h);
       },
       MTAR_EREADFAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result must not depend on whether the stream can seek.
    for (const mtar_ops_t* ops : {&kMemOps, &kMemOpsNoSeek}) {
      MemStream m = small_archive();
      c.corrupt(m.data.data() + 512);
      ReadResult r = read_archive(&m, 1000, ops);
      EXPECT_EQ(r.result, c.expected);
      // The directory before the damaged header must still have been delivered.
      ASSERT_GE(r.entries.size(), 1u);
      EXPECT_EQ(r.entries[0].name, "d");
    }
  }
}

// The damaged header is the second one. Once it fails, header, data and skip calls all repeat the
// same error, and rewinding clears it so that the intact first header reads again.
TEST(Microtar, ErrorsStayUntilRewind) {
  MemStream m = small_archive();
  m.data[512 + 3] ^= 0x20;
  mtar_t tar;
  ASSERT_EQ(mtar_init(&tar, 'r', &kMemOps, &m), MTAR_ESUCCESS);
  mtar_header_t h;
  ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);
  EXPECT_EQ(mtar_read_header(&tar, &h), MTAR_EBADCHKSUM);
  uint8_t buf[8];
  EXPECT_EQ(mtar_read_header(&tar, &h), MTAR_EBADCHKSUM);
  EXPECT_EQ(mtar_read_data(&tar, buf, sizeof buf), MTAR_EBADCHKSUM);
  EXPECT_EQ(mtar_next(&tar), MTAR_EBADCHKSUM);
  EXPECT_EQ(mtar_rewind(&tar), MTAR_ESUCCESS);
  ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);
  EXPECT_STREQ(h.name, "d");
  mtar_close(&tar);
}

TEST(Microtar, TruncatedArchiveFailsAtEveryCut) {
  MemStream whole = small_archive();
  // The last 1024 bytes are the closing zero blocks. Cuts stop before them, so each one loses part
  // of an entry, and even an empty stream has to be an error, not an empty archive.
  const size_t end_blocks = whole.data.size() - 1024;
  // A step of 37 doesn't divide 512, so the cuts land at varying places in headers, data and
  // padding.
  for (size_t cut = 0; cut <= end_blocks; cut += 37) {
    MemStream m = whole;
    m.data.resize(cut);
    ReadResult r = read_archive(&m, 100);
    // Data and headers fail to read; padding cut off fails the seek past it.
    EXPECT_TRUE(r.result == MTAR_EREADFAIL || r.result == MTAR_ESEEKFAIL) << "cut " << cut << ": " << r.result;
  }
}

TEST(Microtar, NamesAreBoundedAndJoinedWithTheUstarPrefix) {
  struct Case {
    const char* name;
    const char* magic;  // 8 bytes: magic and version
    std::string expected;
  };
  // An octal escape takes at most three digits, so the first magic is "ustar", a NUL and "00",
  // eight bytes in all. Its joined name has 155 + 1 + 100 = 256 characters.
  const Case cases[] = {
      {"ustar: prefix joined", "ustar\00000", std::string(155, 'p') + "/" + std::string(100, 'n')},
      {"GNU: no prefix field", "ustar  \0", std::string(100, 'n')},
      {"v7: no prefix field", "\0\0\0\0\0\0\0\0", std::string(100, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream m = small_archive();
    uint8_t* h = m.data.data() + 512;
    // All 100 bytes are filled, so a reader looking for a terminator would run on into the mode
    // field.
    std::memset(h, 'n', 100);  // name without a terminator
    std::memcpy(h + 257, c.magic, 8);
    // The prefix bytes are set for each format, to show that only the ustar magic makes the reader
    // use them.
    std::memset(h + 345, 'p', 155);  // prefix without a terminator
    fix_checksum(h);
    ReadResult r = read_archive(&m, 1000);
    EXPECT_EQ(r.result, MTAR_ESUCCESS);
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[1].name, c.expected);
    EXPECT_EQ(r.entries[1].size, 600u);
  }
}

TEST(Microtar, DamagedArchivesNeverCrashOrHang) {
  MemStream whole = small_archive();
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(42);
  for (int round = 0; round < 3000; round++) {
    MemStream m = whole;
    int changes = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < changes; i++) {
      m.data[rng() % m.data.size()] = static_cast<uint8_t>(rng());
    }
    // This must come before the cut below, since it reads and writes the 512 bytes of the second
    // header, which may be gone afterwards.
    if (round % 2 == 0) {  // get past the checksum too
      fix_checksum(m.data.data() + 512);
    }
    if (round % 5 == 0) {
      m.data.resize(rng() % m.data.size());
    }
    // The chunk is at least 1, because 0 would skip the data instead of reading it.
    ReadResult r = read_archive(&m, 1 + rng() % 700, round % 3 == 0 ? &kMemOpsNoSeek : &kMemOps);
    EXPECT_LE(r.entries.size(), 4u);
    // The walk's callback hands back no positive value, so one here would be a byte count mistaken
    // for a result.
    EXPECT_LE(r.result, 0);
  }
}

TEST(Microtar, ReadHeaderNextAndDataByHand) {
  MemStream m = small_archive();
  mtar_t tar;
  ASSERT_EQ(mtar_init(&tar, 'r', &kMemOps, &m), MTAR_ESUCCESS);
  mtar_header_t h;
  ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);
  EXPECT_EQ(h.type, MTAR_TDIR);
  EXPECT_EQ(h.mode, 0755u);
  // A directory carries no data, so it is at its end as soon as its header is read.
  EXPECT_TRUE(mtar_eof_data(&tar));
  ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);
  EXPECT_STREQ(h.name, "d/a.txt");
  EXPECT_EQ(h.type, MTAR_TREG);
  EXPECT_EQ(h.mode, 0644u);
  EXPECT_EQ(h.size, 600u);
  uint8_t buf[1000];
  EXPECT_EQ(mtar_read_data(&tar, buf, 10), 10);
  EXPECT_FALSE(mtar_eof_data(&tar));
  EXPECT_EQ(mtar_next(&tar), MTAR_ESUCCESS);  // skips 590 bytes and the padding
  ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);
  EXPECT_STREQ(h.name, "d/b.txt");
  // Asking for 1000 bytes returns 3: a read is cut at the entry's size and doesn't run into the
  // padding.
  EXPECT_EQ(mtar_read_data(&tar, buf, sizeof buf), 3);
  EXPECT_EQ(std::memcmp(buf, "bbb", 3), 0);
  EXPECT_EQ(mtar_read_data(&tar, buf, sizeof buf), 0);
  EXPECT_TRUE(mtar_eof_data(&tar));
  // Read by hand, the end of the archive shows up as MTAR_ENULLRECORD; mtar_foreach turns it into
  // success.
  EXPECT_EQ(mtar_read_header(&tar, &h), MTAR_ENULLRECORD);
  EXPECT_EQ(m.backward_seeks, 0);
  mtar_close(&tar);
}

TEST(Microtar, ForeachStopsWithTheCallbacksResult) {
  MemStream m = small_archive();
  mtar_t tar;
  ASSERT_EQ(mtar_init(&tar, 'r', &kMemOps, &m), MTAR_ESUCCESS);
  int calls = 0;
  auto cb = [](mtar_t*, const mtar_header_t* h, void* param) -> int {
    ++*static_cast<int*>(param);
    return std::strcmp(h->name, "d/a.txt") == 0 ? 42 : MTAR_ESUCCESS;
  };
  // The walk ends at the second entry, so d/b.txt is never visited and the callback's own value
  // comes back unchanged.
  EXPECT_EQ(mtar_foreach(&tar, cb, &calls), 42);
  EXPECT_EQ(calls, 2);
  mtar_close(&tar);
}

// Names over the limits must be refused, not shortened. A long path has to split at a slash into a
// prefix of up to 155 characters and a name of up to 100.
TEST(Microtar, WriterRefusesWhatWouldBreakTheArchive) {
  struct Case {
    const char* name;
    int (*act)(mtar_t* tar);
    int expected;
  };
  const Case cases[] = {
      {"empty name", [](mtar_t* t) { return mtar_write_file_header(t, "", 1); }, MTAR_EFAILURE},
      {"101 characters without a slash",
       [](mtar_t* t) { return mtar_write_file_header(t, std::string(101, 'x').c_str(), 1); }, MTAR_ENAMETOOLONG},
      {"name part after the last slash over 100",
       [](mtar_t* t) { return mtar_write_file_header(t, ("a/" + std::string(101, 'x')).c_str(), 1); },
       MTAR_ENAMETOOLONG},
      {"prefix over 155", [](mtar_t* t) { return mtar_write_dir_header(t, (std::string(156, 'p') + "/n").c_str()); },
       MTAR_ENAMETOOLONG},
      {"257 characters",
       [](mtar_t* t) {
         return mtar_write_file_header(t, (std::string(155, 'p') + "/" + std::string(101, 'n')).c_str(), 1);
       },
       MTAR_ENAMETOOLONG},
      {"more data than declared",
       [](mtar_t* t) {
         mtar_write_file_header(t, "f", 2);
         // The header promised 2 bytes. The call fails as a whole instead of storing the 2 that
         // fit.
         return mtar_write_data(t, "abc", 3);
       },
       MTAR_EFAILURE},
      {"data without a header", [](mtar_t* t) { return mtar_write_data(t, "a", 1); }, MTAR_EFAILURE},
      {"header after finalize",
       [](mtar_t* t) {
         mtar_finalize(t);
         return mtar_write_dir_header(t, "d");
       },
       MTAR_EFAILURE},
      {"reading a written archive",
       [](mtar_t* t) {
         mtar_header_t h;
         return mtar_read_header(t, &h);
       },
       MTAR_EFAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream m;
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'w', &kMemOps, &m), MTAR_ESUCCESS);
    size_t before = m.data.size();
    EXPECT_EQ(c.act(&tar), c.expected);
    // These two cases write a valid header or the end blocks before the refused call, so their
    // stream does grow.
    if (std::string(c.name) != "header after finalize" && std::string(c.name) != "more data than declared") {
      EXPECT_EQ(m.data.size(), before);  // nothing was written
    }
    mtar_close(&tar);
  }
}

TEST(Microtar, LongestNamesRoundTrip) {
  // The last name ends in a slash, so it has to split at the middle one: 150 characters of prefix
  // and 61 of name. Splitting at the last slash would leave a prefix of 211.
  const std::string names[] = {
      std::string(100, 'a'),
      std::string(155, 'p') + "/" + std::string(100, 'n'),
      "x/" + std::string(100, 'n'),
      std::string(150, 'p') + "/" + std::string(60, 'q') + "/",
  };
  MemStream m;
  mtar_t tar;
  ASSERT_EQ(mtar_init(&tar, 'w', &kMemOps, &m), MTAR_ESUCCESS);
  for (const std::string& n : names) {
    ASSERT_EQ(mtar_write_dir_header(&tar, n.c_str()), MTAR_ESUCCESS) << n;
  }
  ASSERT_EQ(mtar_finalize(&tar), MTAR_ESUCCESS);
  m.pos = 0;
  ReadResult r = read_archive(&m, 1);
  EXPECT_EQ(r.result, MTAR_ESUCCESS);
  ASSERT_EQ(r.entries.size(), std::size(names));
  for (size_t i = 0; i < std::size(names); i++) {
    EXPECT_EQ(r.entries[i].name, names[i]);
  }
}

TEST(Microtar, StreamFailuresAreReported) {
  MemStream m;
  // The 512-byte header and 100 bytes of data reach 612. The next 300 would end at 912, past the
  // limit.
  m.write_limit = 700;
  mtar_t tar;
  ASSERT_EQ(mtar_init(&tar, 'w', &kMemOps, &m), MTAR_ESUCCESS);
  ASSERT_EQ(mtar_write_file_header(&tar, "f", 400), MTAR_ESUCCESS);
  Bytes data(400, 'f');
  EXPECT_EQ(mtar_write_data(&tar, data.data(), 100), 100);
  EXPECT_EQ(mtar_write_data(&tar, data.data(), 300), MTAR_EWRITEFAIL);
  mtar_close(&tar);

  MemStream r = small_archive();
  r.pos = 0;
  // A missing seek makes the library skip by reading, but one that is present and fails must be
  // reported.
  const mtar_ops_t failing_seek = {mem_read, nullptr, [](void*, unsigned) -> int { return MTAR_ESEEKFAIL; }, nullptr};
  ASSERT_EQ(mtar_init(&tar, 'r', &failing_seek, &r), MTAR_ESUCCESS);
  mtar_header_t h;
  ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);
  // No seek is needed up to here, as "d" has no data to skip. The next header lies behind 600
  // unread bytes and their padding.
  ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);  // d/a.txt, its data left unread
  EXPECT_EQ(mtar_read_header(&tar, &h), MTAR_ESEEKFAIL);
  EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
}

// Only the operation matching the mode is required: writing works without seek or close. Append
// mode and a null table are refused.
TEST(Microtar, InitChecksModeAndOperations) {
  const mtar_ops_t read_only = {mem_read, nullptr, mem_seek, nullptr};
  const mtar_ops_t write_only = {nullptr, mem_write, nullptr, nullptr};
  struct Case {
    char mode;
    const mtar_ops_t* ops;
    int expected;
  };
  const Case cases[] = {
      {'r', &read_only, MTAR_ESUCCESS},  {'w', &write_only, MTAR_ESUCCESS}, {'w', &read_only, MTAR_EFAILURE},
      {'r', &write_only, MTAR_EFAILURE}, {'a', &kMemOps, MTAR_EFAILURE},    {'r', nullptr, MTAR_EFAILURE},
  };
  for (const Case& c : cases) {
    MemStream m;
    mtar_t tar;
    EXPECT_EQ(mtar_init(&tar, c.mode, c.ops, &m), c.expected) << c.mode;
    // Closing must work even after a refused init, so init has to leave the struct in a defined
    // state.
    EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);  // a second close does nothing
  }
}

}  // namespace
