/*
 * Runs the tar archive code against the test card in both directions. Archives it writes are
 * listed and extracted by bsdtar on the host; archives it reads come from bsdtar or are put
 * together by entry and archive_of, and ths makes the compressed form. Many extraction tests go
 * through unpack, which stores the bytes, opens them in the mode their path selects and extracts
 * them. Storage calls are made inside with_storage, while host_put, host_get and run work on the
 * host's file system.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "heatshrink_test_encoder.h"
#include "kova/core/memmgr.h"
#include "log_line.h"
#include "run_command.h"
#include "storage_files.h"
#include "storage_fixture.h"
#include "text_count.h"
#include "toolbox/tar/tar_archive.h"

namespace {

namespace fs = std::filesystem;

// ---- the card, through the storage client ----

bool put(Storage* s, const std::string& path, const std::string& bytes) { return storage_test_put(s, path, bytes); }
std::string get(Storage* s, const std::string& path) { return storage_test_get(s, path); }

// ---- the host ----

std::string run(const std::string& command) { return run_command(command).output; }

void host_put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a command can read it.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string host_get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string random_text(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // About one byte in 16 is NUL, so code that took the contents for a C string would cut them
  // short; the other bytes are one of four letters, which leaves the compressor plenty of matches.
  // The seed makes the text the same on each run.
  for (auto& c : s) c = static_cast<char>(rng() % 16 == 0 ? 0 : 'a' + rng() % 4);
  return s;
}

// ---- hand-made archives, for entries no well-behaved tool writes ----

std::string entry(const std::string& name, char type, const std::string& data = "") {
  // A tar header is one 512-byte block, and the fields not set below stay NUL.
  std::string h(512, '\0');
  // Copies at most 100 characters, the size of the name field, and adds no terminator; a longer
  // name would be cut.
  name.copy(h.data(), 100);
  // Zero-padded octal digits, then NUL.
  auto octal = [&](size_t offset, size_t width, unsigned long value) {
    // Fills the digits from the right, three bits at a time. For width 8 and 0644 the positions 6,
    // 5 and 4 get '4', '4' and '6', those before them '0', which gives "0000644" and then the NUL.
    for (size_t i = width - 1; i-- > 0; value >>= 3) h[offset + i] = static_cast<char>('0' + (value & 7));
    h[offset + width - 1] = '\0';
  };
  octal(100, 8, type == '5' ? 0755 : 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, data.size());
  octal(136, 12, 0);
  // The checksum is defined over the header with its own field read as eight spaces, so they have
  // to be in place before the sum is taken.
  h.replace(148, 8, 8, ' ');
  h[156] = type;
  // The literal is in two parts because "\000" would be read as a single octal escape. The length
  // is given since the text holds a NUL.
  h.replace(257, 8,
            std::string("ustar\0"
                        "00",
                        8));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Width 7 writes six digits and a NUL, so the last of the eight spaces stays, as the ustar form
  // has it.
  octal(148, 7, sum);
  std::string out = h + data;
  // Data is padded to a whole block: 1 byte gets 511 more. The outer remainder keeps empty data,
  // or data of exactly 512 bytes, from getting a whole block of padding.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

std::string archive_of(std::initializer_list<std::string> entries) {
  std::string out;
  for (auto& e : entries) out += e;
  // Two zero blocks mark the end of a tar archive.
  return out + std::string(1024, '\0');
}

std::string ths(const std::string& tar, unsigned w, unsigned l) {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(tar.data()), tar.size());
  auto w8 = static_cast<uint8_t>(w), l8 = static_cast<uint8_t>(l);
  std::vector<uint8_t> file = hs_file(hs_encode(bytes, w8, l8), w8, l8);
  return std::string(file.begin(), file.end());
}

class TarArchiveTest : public StorageTest {
 protected:
  fs::path host() const { return fs::path(dir_) / "host"; }

  // Writes `bytes` as `path` on the card and extracts it into `destination`.
  bool unpack(Storage* s, const std::string& path, const std::string& bytes, const char* destination,
              tar_unpack_file_cb filter = nullptr) {
    EXPECT_TRUE(put(s, path, bytes));
    TarArchive* archive = tar_archive_alloc(s);
    bool ok = tar_archive_open(archive, path.c_str(), tar_archive_get_mode_for_path(path.c_str()));
    // A failed open is reported here as well as returned, so a test that expects the extraction to
    // fail does not pass because the archive could not be opened.
    EXPECT_TRUE(ok) << path;
    tar_archive_set_file_callback(archive, filter, nullptr);
    // Extraction is tried only on an opened archive, but the free below runs either way.
    ok = ok && tar_archive_unpack_to(archive, destination, nullptr);
    tar_archive_free(archive);
    return ok;
  }
};

// The match is case-sensitive and looks at the end of the path, so neither ".THS" nor ".thsx" nor
// a folder called "a.ths" selects the compressed mode.
TEST(TarArchiveModeTest, OnlyTheExactExtensionThsIsCompressed) {
  // clang-format off
  struct { const char* path; TarOpenMode mode; } cases[] = {
      {"/ext/u.ths", TarOpenModeReadHeatshrink}, {"u.ths", TarOpenModeReadHeatshrink},
      {"/ext/u.THS", TarOpenModeRead},           {"/ext/u.tar", TarOpenModeRead},
      {"/ext/u", TarOpenModeRead},               {"/ext/a.ths/u", TarOpenModeRead},
      {"/ext/u.thsx", TarOpenModeRead},
  };
  // clang-format on
  for (auto c : cases) EXPECT_EQ(tar_archive_get_mode_for_path(c.path), c.mode) << c.path;
}

TEST_F(TarArchiveTest, ArchiveOfATreeIsReadByBsdtar) {
  // A name of 255 characters: 154 in the prefix field, 100 in the name field.
  const std::string long_top = std::string(99, 'A');
  // 99 + 1 + 54 makes 154 characters, within the 155 of ustar's prefix field; the slash and 100
  // letters after it bring the whole name to 255. The slash at the split is not stored, as the
  // reader puts it back.
  const std::string long_dir = long_top + "/" + std::string(54, 'B');
  const std::string long_name = long_dir + "/" + std::string(100, 'n');
  // clang-format off
  const std::map<std::string, std::string> files = {
      {"top.txt", "hello\n"},
      {"empty", ""},
      {"a/b.txt", "bee"},
      {"a/sub/big.bin", random_text(40000, 1)},
      {long_name, "long"},
  };
  // clang-format on
  std::string tar;
  // An ASSERT in here leaves only the lambda; the code after with_storage still runs.
  with_storage([&](Storage* s) {
    for (const char* d : {"/ext/src", "/ext/src/a", "/ext/src/a/sub", "/ext/src/a/void"}) {
      ASSERT_TRUE(storage_simply_mkdir(s, d));
    }
    for (auto& d : {long_top, long_dir}) ASSERT_TRUE(storage_simply_mkdir(s, ("/ext/src/" + d).c_str()));
    for (auto& [name, bytes] : files) ASSERT_TRUE(put(s, "/ext/src/" + name, bytes)) << name;
    TarArchive* archive = tar_archive_alloc(s);
    ASSERT_TRUE(tar_archive_open(archive, "/ext/out.tar", TarOpenModeWrite));
    EXPECT_TRUE(tar_archive_add_dir(archive, "/ext/src", ""));
    EXPECT_TRUE(tar_archive_finalize(archive));
    tar_archive_free(archive);
    tar = get(s, "/ext/out.tar");
  });
  EXPECT_NE(log().find("Backing up '/ext/src', ''"), std::string::npos);
  EXPECT_NE(log().find("Backing up '/ext/src/a', 'a'"), std::string::npos);

  host_put(host() / "out.tar", tar);
  std::istringstream listing(run("bsdtar -tf '" + (host() / "out.tar").string() + "'"));
  std::vector<std::string> names;
  for (std::string line; std::getline(listing, line);) names.push_back(line);
  // The order of the entries is that of the folder walk, which the test does not prescribe, so
  // both lists are sorted. The source folder itself, added under the empty name, is not expected
  // in the listing.
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"a",     "a/b.txt", "a/sub",  "a/sub/big.bin", "a/void",
                                   "empty", "top.txt", long_top, long_dir,        long_name};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);

  fs::create_directories(host() / "x");
  EXPECT_EQ(run("bsdtar -xf '" + (host() / "out.tar").string() + "' -C '" + (host() / "x").string() + "'"), "");
  for (auto& [name, bytes] : files) EXPECT_TRUE(host_get(host() / "x" / name) == bytes) << name;
  // The folder is empty, so no file's path could have brought it about: it needs an entry of its
  // own.
  EXPECT_TRUE(fs::is_directory(host() / "x" / "a" / "void"));
}

TEST_F(TarArchiveTest, NameOfTheFullFatLengthIsReadWhole) {
  // 255 characters in one component cannot be put in a ustar header; the
  // walk must still find the file by its whole name and fail on the header.
  const std::string name(255, 'x');
  with_storage([&](Storage* s) {
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/src"));
    ASSERT_TRUE(put(s, "/ext/src/" + name, "x"));
    // Shows that the storage can read the file by its full name, so the failure expected below
    // belongs to the archive code.
    ASSERT_FALSE(get(s, "/ext/src/" + name).empty());
    TarArchive* archive = tar_archive_alloc(s);
    ASSERT_TRUE(tar_archive_open(archive, "/ext/out.tar", TarOpenModeWrite));
    EXPECT_FALSE(tar_archive_add_dir(archive, "/ext/src", ""));
    tar_archive_free(archive);
  });
  // A name cut short during the walk would fail to open, so the absence of this text places the
  // failure after the file was found.
  EXPECT_EQ(log().find("Failed to open"), std::string::npos) << log();
}

TEST_F(TarArchiveTest, ArchivesFromBsdtarExtractPlainAndCompressed) {
  const std::map<std::string, std::string> files = {
      {"d/readme.txt", "read me\n"},
      {"d/empty", ""},
      {"d/zeros.bin", std::string(5000, '\0') + "end"},
      {"d/e/data.bin", random_text(30000, 2)},
  };
  for (auto& [name, bytes] : files) host_put(host() / "src" / name, bytes);
  fs::create_directories(host() / "src" / "d" / "void");
  const fs::path tar_path = host() / "in.tar";
  // With -C the names are stored relative to the source folder and begin with "d/", which is where
  // they are looked for below "/ext/dst".
  ASSERT_EQ(run("bsdtar --format ustar -cf '" + tar_path.string() + "' -C '" + (host() / "src").string() + "' d"), "");
  const std::string tar = host_get(tar_path);
  ASSERT_FALSE(tar.empty());

  // clang-format off
  struct { const char* path; std::string bytes; } cases[] = {
      {"/ext/in.tar", tar},
      {"/ext/in.ths", ths(tar, 8, 4)},
      {"/ext/wide.ths", ths(tar, 13, 6)},
  };
  // clang-format on
  for (auto& c : cases) {
    // The same tar comes plain and with windows of 256 and 8192 bytes (sizes 8 and 13), so the
    // three extractions must give identical files.
    SCOPED_TRACE(c.path);
    with_storage([&](Storage* s) {
      // Files left by the previous case would otherwise pass for extracted ones.
      ASSERT_TRUE(storage_simply_remove_recursive(s, "/ext/dst"));
      ASSERT_TRUE(storage_simply_mkdir(s, "/ext/dst"));
      EXPECT_TRUE(unpack(s, c.path, c.bytes, "/ext/dst"));
      for (auto& [name, bytes] : files) EXPECT_TRUE(get(s, "/ext/dst/" + name) == bytes) << name;
      EXPECT_TRUE(storage_dir_exists(s, "/ext/dst/d/void"));
    });
  }
  EXPECT_NE(log().find("Restoring '/ext/dst'"), std::string::npos);
  EXPECT_NE(log().find("Extracting 30000 bytes to 'd/e/data.bin'"), std::string::npos);
}

TEST_F(TarArchiveTest, EntriesThatAreSkippedOrFail) {
  struct Case {
    const char* what;
    std::string tar;
    bool ok;
    // Paths in present have to be files; those in absent may not exist in any form, neither file
    // nor folder.
    std::vector<std::string> present, absent;
    std::string logged;  // empty: no line asked for
    // clang-format off
  } cases[] = {
      {"file without its directory", archive_of({entry("a/b.txt", '0', "b")}), false, {}, {"/ext/dst/in/a"}, ""},
      {"root directory entry", archive_of({entry("/", '5'), entry("d/", '5'), entry("d/f", '0', "f")}), true,
       {"/ext/dst/in/d/f"}, {}, ""},
      // As `tar -C dir .` writes them (found by the fuzz target's seeds):
      // the "." components name the destination itself.
      {"dot names", archive_of({entry("./", '5'), entry("./d/", '5'), entry("./d/./f", '0', "f"), entry(".", '5')}),
       true, {"/ext/dst/in/d/f"}, {}, ""},
      {"file named dot", archive_of({entry("./.", '0', "x")}), false, {}, {}, ""},
      {"symbolic link", archive_of({entry("ln", '2'), entry("f", '0', "f")}), true, {"/ext/dst/in/f"},
       {"/ext/dst/in/ln"}, log_line('W', "TarArch", "not extracting unsupported type \"ln\"")},
      {"absolute file", archive_of({entry("/ext/x", '0', "x")}), false, {}, {"/ext/x", "/ext/dst/in/ext"},
       log_line('E', "TarArch", "refusing entry outside the destination \"/ext/x\"")},
      {"parent file", archive_of({entry("../x", '0', "x")}), false, {}, {"/ext/dst/x"}, "\"../x\""},
      {"parent further down", archive_of({entry("a/", '5'), entry("a/../../x", '0', "x")}), false, {},
       {"/ext/dst/x"}, "\"a/../../x\""},
      {"backslash parent", archive_of({entry("..\\x", '0', "x")}), false, {}, {"/ext/dst/x"}, "\"..\\x\""},
      {"parent directory", archive_of({entry("../evil/", '5')}), false, {}, {"/ext/dst/evil"}, "\"../evil/\""},
  };
  // clang-format on
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    with_storage([&](Storage* s) {
      ASSERT_TRUE(storage_simply_remove_recursive(s, "/ext/dst"));
      ASSERT_TRUE(storage_simply_mkdir(s, "/ext/dst"));
      // The destination lies one level down, so an entry "../x" that got through would land at
      // "/ext/dst/x", where the absent list looks and the next case's clearing reaches.
      ASSERT_TRUE(storage_simply_mkdir(s, "/ext/dst/in"));
      EXPECT_EQ(unpack(s, "/ext/t.tar", c.tar, "/ext/dst/in"), c.ok);
      for (auto& p : c.present) EXPECT_TRUE(storage_file_exists(s, p.c_str())) << p;
      for (auto& p : c.absent) EXPECT_FALSE(storage_common_exists(s, p.c_str())) << p;
    });
    if (!c.logged.empty()) {
      // The log of the earlier cases is searched too, so the expected texts keep their opening
      // quote: "\"../x\"" does not match inside "\"a/../../x\"".
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
  }
}

TEST_F(TarArchiveTest, CompressedArchiveWithABadHeaderIsRefusedAndClosed) {
  // Drops the seven header bytes (four of magic, then version, window and look-ahead), so that
  // each row can put its own in front of a good body.
  const std::string body = ths(archive_of({entry("f", '0', "f")}), 8, 4).substr(7);
  auto header = [](const char* magic, char w, char l) { return std::string(magic, 4) + '\1' + w + l; };
  // clang-format off
  struct { const char* what; std::string bytes; bool logged; } cases[] = {
      {"magic", header("HSDX", 8, 4) + body, false},
      {"short", "HSDS\1\10", false},
      {"window too small", header("HSDS", 3, 3) + body, true},
      {"window too large", header("HSDS", 16, 4) + body, true},
      {"lookahead too small", header("HSDS", 8, 2) + body, true},
      {"lookahead as large as the window", header("HSDS", 8, 8) + body, true},
      {"window far out", header("HSDS", char(0xFF), char(0xFF)) + body, true},
  };
  // clang-format on
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    with_storage([&](Storage* s) {
      ASSERT_TRUE(put(s, "/ext/bad.ths", c.bytes));
      TarArchive* archive = tar_archive_alloc(s);
      EXPECT_FALSE(tar_archive_open(archive, "/ext/bad.ths", TarOpenModeReadHeatshrink));
      // Tried before tar_archive_free, so it is the failed open itself that must have closed the
      // file.
      EXPECT_EQ(storage_common_remove(s, "/ext/bad.ths"), FSE_OK);  // nothing holds it open
      tar_archive_free(archive);
    });
  }
  // Five of the seven rows have sizes out of range. The wrong magic and the header that ends
  // before its look-ahead byte have to be refused without this line.
  EXPECT_EQ(count(log(), log_line('E', "TarArch", "Unsupported compression in '/ext/bad.ths'")), 5u) << log();
}

TEST_F(TarArchiveTest, ExtractingIntoReadOnlyBackupRetriesTenTimes) {
  with_storage([&](Storage* s) {
    EXPECT_FALSE(unpack(s, "/ext/t.tar", archive_of({entry("f", '0', "f"), entry("g", '0', "g")}), "/bkp"));
  });
  std::vector<std::pair<uint64_t, int>> warnings;  // tick, attempts left
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("Failed to open '/bkp/f', reties: ");
    // The tick stands at the start of the line, where stoull stops at the first character that is
    // no digit. The text searched for is 33 characters long, so the count begins at at + 33. Its
    // spelling has to stay as the log writes it.
    if (at != std::string::npos) warnings.emplace_back(std::stoull(line), std::stoi(line.substr(at + 33)));
  }
  ASSERT_EQ(warnings.size(), 10u) << log();
  for (int i = 0; i < 10; i++) {
    // The count goes from 9 down to 0 over the ten warnings, and the ticks between two of them
    // must show a pause of 25 to 30.
    EXPECT_EQ(warnings[i].second, 9 - i);
    if (i > 0) {
      EXPECT_GE(warnings[i].first - warnings[i - 1].first, 25u);
      EXPECT_LE(warnings[i].first - warnings[i - 1].first, 30u);
    }
  }
  EXPECT_EQ(log().find("'/bkp/g'"), std::string::npos);  // the first failure ends the extraction
}

TEST_F(TarArchiveTest, AFileThatDoesNotFitFailsTheExtraction) {
  with_storage([&](Storage* s) {
    const std::string tar = archive_of({entry("f", '0', random_text(12000, 4))});
    ASSERT_TRUE(put(s, "/ext/t.tar", tar));
    // Measured once the archive is on the card, since that takes space too. The filler then leaves
    // 8192 bytes, fewer than the 12000 the entry needs.
    uint64_t free_space = 0;
    ASSERT_EQ(storage_common_fs_info(s, "/ext", nullptr, &free_space, nullptr), FSE_OK);
    // Leave room for part of the file only: its one block is written short.
    // The filler's text is the test's, too large for the firmware heap.
    ASSERT_TRUE(put(s, "/ext/filler", [&] {
      HostContext host;
      return std::string(free_space - 8192, 'z');
    }()));
    TarArchive* archive = tar_archive_alloc(s);
    ASSERT_TRUE(tar_archive_open(archive, "/ext/t.tar", TarOpenModeRead));
    EXPECT_FALSE(tar_archive_unpack_to(archive, "/ext", nullptr));
    tar_archive_free(archive);
  });
}

// True lets an entry through and false skips it: "skip/" and "skip/b" are left out, "keep/" and
// "c" are extracted.
bool skip_s(const char* name, bool, void*) { return name[0] != 's'; }

// The extract's buffers and decoder are firmware memory: the heap shows
// them while it runs and has them all back afterwards.
TEST_F(TarArchiveTest, ExtractShowsOnTheHeapAndGivesEverythingBack) {
  const std::string tar = archive_of({entry("d/", '5'), entry("d/f", '0', random_text(30000, 5))});
  const std::string compressed = ths(tar, 10, 5);
  with_storage([&](Storage* s) {
    ASSERT_TRUE(put(s, "/ext/t.ths", compressed));
    // Taken after the archive is stored and before tar_archive_alloc, so the archive object counts
    // in the comparison at the end.
    size_t before = memmgr_get_free_heap();
    TarArchive* archive = tar_archive_alloc(s);
    ASSERT_TRUE(tar_archive_open(archive, "/ext/t.ths", TarOpenModeReadHeatshrink));
    EXPECT_TRUE(tar_archive_unpack_to(archive, "/ext", nullptr));
    tar_archive_free(archive);
    // At its lowest the free heap must have been at least 32768 bytes below the starting value;
    // buffers taken from the host's memory would not show here.
    EXPECT_LE(memmgr_get_minimum_free_heap() + 2 * 16384, before);
    EXPECT_EQ(memmgr_get_free_heap(), before);
  });
}

TEST_F(TarArchiveTest, FilterSkipsEntries) {
  const std::string big = random_text(20000, 3);
  // The skipped "skip/b" lies in front of "c", so the reader has to pass exactly its 20000 bytes
  // and 480 of padding to find the next header. In the compressed copy those bytes have to be
  // decoded on the way.
  const std::string tar = archive_of({entry("keep/", '5'), entry("keep/a", '0', "a"), entry("skip/", '5'),
                                      entry("skip/b", '0', big), entry("c", '0', big + "c")});
  struct {
    const char* path;
    std::string bytes;
  } cases[] = {{"/ext/t.tar", tar}, {"/ext/t.ths", ths(tar, 10, 5)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    with_storage([&](Storage* s) {
      ASSERT_TRUE(storage_simply_remove_recursive(s, "/ext/dst"));
      ASSERT_TRUE(storage_simply_mkdir(s, "/ext/dst"));
      EXPECT_TRUE(unpack(s, c.path, c.bytes, "/ext/dst", skip_s));
      EXPECT_EQ(get(s, "/ext/dst/keep/a"), "a");
      EXPECT_TRUE(get(s, "/ext/dst/c") == big + "c");
      EXPECT_FALSE(storage_common_exists(s, "/ext/dst/skip"));
    });
  }
  // Two, as the plain and the compressed case each log the line once and the log is kept across
  // both.
  EXPECT_EQ(count(log(), log_line('W', "TarArch", "filter: skipping entry \"skip/\"")), 2u);
  EXPECT_EQ(count(log(), log_line('W', "TarArch", "filter: skipping entry \"skip/b\"")), 2u);
}

}  // namespace
