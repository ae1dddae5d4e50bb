// Archives checked against bsdtar in both directions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mem_stream.h"
#include "microtar.h"
#include "tar_test_util.h"

namespace {

namespace fs = std::filesystem;

// The slash between the two parts lets a ustar header split the path: 75 characters go in the
// prefix, 90 in the name, which holds at most 100.
const std::string kLongDir = "tree/" + std::string(70, 'd');          // 75 characters
const std::string kLongFile = kLongDir + "/" + std::string(90, 'f');  // 166: needs the prefix field
const std::string kName100 = "tree/" + std::string(95, 'n');          // fills the name field exactly

// Entries in archive order, directories before what they hold.
std::vector<TarEntry> sample_entries() {
  // The size is read before the move empties data, so the header's size and the content always
  // agree.
  auto file = [](std::string name, Bytes data) {
    unsigned size = static_cast<unsigned>(data.size());
    return TarEntry{std::move(name), MTAR_TREG, size, std::move(data)};
  };
  auto dir = [](std::string name) { return TarEntry{std::move(name), MTAR_TDIR, 0, {}}; };
  // Sizes sit around the 512-byte tar block: 0 has no data blocks, 511 leaves one byte to pad, 512
  // leaves none, and 513 takes a second block with 511 bytes of padding. 70001 bytes span 137
  // blocks, the last holding 369.
  return {
      dir("tree"),
      file("tree/empty.txt", {}),
      file("tree/one", {'1'}),
      file("tree/block.bin", random_bytes(512, 1)),
      file("tree/odd.bin", random_bytes(513, 2)),
      file("tree/big.bin", random_bytes(70001, 3)),
      dir("tree/empty-dir"),
      dir(kLongDir),
      file(kLongFile, random_bytes(1000, 4)),
      file(kName100, Bytes(511, 'z')),
      file("top.txt", {'t', 'o', 'p', '\n'}),
  };
}

// Writes the entries in the given order and closes the tar; the bytes stay in the caller's
// MemStream. It returns void because the ASSERT macros return from the function they stand in.
void write_archive(MemStream* m, const std::vector<TarEntry>& entries) {
  mtar_t tar;
  ASSERT_EQ(mtar_init(&tar, 'w', &kMemOps, m), MTAR_ESUCCESS);
  for (const TarEntry& e : entries) {
    // A directory is a header alone, with no data and no mtar_end_data.
    if (e.type == MTAR_TDIR) {
      ASSERT_EQ(mtar_write_dir_header(&tar, e.name.c_str()), MTAR_ESUCCESS) << e.name;
      continue;
    }
    ASSERT_EQ(mtar_write_file_header(&tar, e.name.c_str(), e.size), MTAR_ESUCCESS) << e.name;
    // Blocks of an odd size, so data never lines up with tar blocks.
    for (size_t off = 0; off < e.data.size(); off += 1000) {
      // The last piece is whatever is left: 70001 bytes go out as 70 pieces of 1000 and one of 1.
      // An empty file makes no write at all.
      unsigned n = static_cast<unsigned>(std::min<size_t>(1000, e.data.size() - off));
      ASSERT_EQ(mtar_write_data(&tar, e.data.data() + off, n), static_cast<int>(n));
    }
    // Needed after empty files too: it checks the data against the header's size and fills up the
    // block, so the next header starts on a boundary.
    ASSERT_EQ(mtar_end_data(&tar), MTAR_ESUCCESS);
  }
  ASSERT_EQ(mtar_finalize(&tar), MTAR_ESUCCESS);
  EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
  // One close in all: finalizing ends the archive but must leave the stream open for mtar_close.
  EXPECT_EQ(m->closes, 1);
}

TEST(MicrotarBsdtar, OurArchiveIsListedAndExtractedWithTheSameBytes) {
  TempDir tmp;
  std::vector<TarEntry> entries = sample_entries();
  MemStream m;
  write_archive(&m, entries);
  ASSERT_EQ(m.data.size() % MTAR_BLOCK_SIZE, 0u);
  fs::path archive = tmp.path() / "ours.tar";
  write_file(archive, m.data);

  CommandResult list = run_command("bsdtar -tf '" + archive.string() + "'");
  ASSERT_EQ(list.status, 0) << list.output;
  std::vector<std::string> names;
  for (const TarEntry& e : entries) {
    names.push_back(e.name);
  }
  // Order counts as well as spelling, and directories are expected without a trailing slash, just
  // as they were written.
  EXPECT_EQ(split_lines(list.output), names);

  fs::path out = tmp.path() / "out";
  fs::create_directory(out);
  CommandResult x = run_command("bsdtar -xf '" + archive.string() + "' -C '" + out.string() + "'");
  ASSERT_EQ(x.status, 0) << x.output;
  EXPECT_EQ(x.output, "");
  for (const TarEntry& e : entries) {
    fs::path p = out / e.name;
    if (e.type == MTAR_TDIR) {
      EXPECT_TRUE(fs::is_directory(p)) << e.name;
    } else {
      EXPECT_TRUE(fs::is_regular_file(p)) << e.name;
      EXPECT_EQ(read_file(p), e.data) << e.name;
    }
  }
}

TEST(MicrotarBsdtar, OurArchiveReadsBackThroughOurs) {
  std::vector<TarEntry> entries = sample_entries();
  MemStream m;
  write_archive(&m, entries);
  // The stream was just written, so reading has to be sent back to the first header.
  m.pos = 0;
  ReadResult r = read_archive(&m, 4096);
  EXPECT_EQ(r.result, MTAR_ESUCCESS);
  EXPECT_EQ(r.entries, entries);
}

// A tree on disk, archived by bsdtar as ustar.
class BsdtarArchive : public ::testing::Test {
 protected:
  // The same tree as sample_entries() except for the file with the 100-character name, so the
  // contents cover the same block edges.
  void SetUp() override {
    fs::path src = tmp_.path() / "src";
    fs::create_directories(src / kLongDir);
    fs::create_directories(src / "tree/empty-dir");
    write_file(src / "tree/empty.txt", {});
    write_file(src / "tree/one", {'1'});
    write_file(src / "tree/block.bin", random_bytes(512, 1));
    write_file(src / "tree/odd.bin", random_bytes(513, 2));
    write_file(src / "tree/big.bin", random_bytes(70001, 3));
    write_file(src / kLongFile, random_bytes(1000, 4));
    write_file(src / "top.txt", {'t', 'o', 'p', '\n'});
    fs::path archive = tmp_.path() / "in.tar";
    // The ustar format keeps the long path in the prefix field instead of a pax extension record.
    // With -C the stored names are relative to src.
    CommandResult c =
        run_command("bsdtar --format ustar -cf '" + archive.string() + "' -C '" + src.string() + "' tree top.txt");
    ASSERT_EQ(c.status, 0) << c.output;
    CommandResult list = run_command("bsdtar -tf '" + archive.string() + "'");
    ASSERT_EQ(list.status, 0) << list.output;
    // What bsdtar says is in it, with the contents from the disk.
    for (const std::string& name : split_lines(list.output)) {
      // The trailing slash is how the listing marks a directory. It stays in the expected name, so
      // the reader has to return it too.
      if (name.ends_with("/")) {
        expected_.push_back({name, MTAR_TDIR, 0, {}});
      } else {
        Bytes data = read_file(src / name);
        expected_.push_back({name, MTAR_TREG, static_cast<unsigned>(data.size()), data});
      }
    }
    archive_.data = read_file(archive);
  }

  TempDir tmp_;
  std::vector<TarEntry> expected_;
  MemStream archive_;
};

TEST_F(BsdtarArchive, ReadsWithTheSameNamesTypesSizesAndContents) {
  // Three directories and seven files; a short listing would otherwise let the comparison below
  // pass with little in it.
  ASSERT_EQ(expected_.size(), 10u);
  EXPECT_TRUE(std::any_of(expected_.begin(), expected_.end(), [](const TarEntry& e) { return e.name == kLongFile; }));
  // One manner of reading: chunk is the number of bytes asked for at a time, and 0 leaves the data
  // unread, so the reader has to get past it by itself.
  struct Way {
    const char* name;
    const mtar_ops_t* ops;
    size_t chunk;
  };
  // The first chunk is larger than the biggest entry. Seven does not divide 512, so those reads
  // cross block boundaries: block.bin takes 73 full reads and one of a single byte.
  const Way ways[] = {
      {"whole entries", &kMemOps, 1 << 20}, {"4 KiB reads", &kMemOps, 4096},
      {"7-byte reads", &kMemOps, 7},        {"byte by byte without seek", &kMemOpsNoSeek, 1},
      {"skipping data", &kMemOps, 0},       {"skipping data without seek", &kMemOpsNoSeek, 0},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    // A fresh copy for each way, so the position and the count of backward seeks start over.
    MemStream m = archive_;
    ReadResult r = read_archive(&m, w.chunk, w.ops);
    EXPECT_EQ(r.result, MTAR_ESUCCESS);
    EXPECT_EQ(m.backward_seeks, 0);
    // Must stop here on a mismatch, as the loop indexes both lists with the same i.
    ASSERT_EQ(r.entries.size(), expected_.size());
    for (size_t i = 0; i < expected_.size(); i++) {
      TarEntry want = expected_[i];
      // Skipped data comes back empty, but the size still has to be the one in the header.
      if (w.chunk == 0) {
        want.data.clear();
      }
      EXPECT_EQ(r.entries[i], want) << want.name;
    }
  }
}

// Both walks use one mtar_t with no new mtar_init between them, so the second has to begin again
// at the first header. The differing chunk sizes must not change the result.
TEST_F(BsdtarArchive, WalkingTwiceGivesTheSameEntries) {
  mtar_t tar;
  ASSERT_EQ(mtar_init(&tar, 'r', &kMemOps, &archive_), MTAR_ESUCCESS);
  ReadResult first = read_archive(&tar, 512);
  ReadResult second = read_archive(&tar, 100);
  EXPECT_EQ(first.result, MTAR_ESUCCESS);
  EXPECT_EQ(second.result, MTAR_ESUCCESS);
  EXPECT_EQ(first.entries, second.entries);
  mtar_close(&tar);
}

TEST(MicrotarBsdtar, OldStyleRegularFileReadsAsRegular) {
  TempDir tmp;
  write_file(tmp.path() / "old.txt", {'v', '7'});
  fs::path archive = tmp.path() / "v7.tar";
  CommandResult c =
      run_command("bsdtar --format v7 -cf '" + archive.string() + "' -C '" + tmp.path().string() + "' old.txt");
  ASSERT_EQ(c.status, 0) << c.output;
  MemStream m;
  m.data = read_file(archive);
  // Shows that the archive really has the old form, since ustar would store the character '0'
  // here. The only entry's header opens the archive, so the offset counts from its first byte.
  ASSERT_EQ(m.data[156], 0);  // the type flag of a v7 regular file
  ReadResult r = read_archive(&m, 64);
  EXPECT_EQ(r.result, MTAR_ESUCCESS);
  EXPECT_EQ(r.entries, (std::vector<TarEntry>{{"old.txt", MTAR_TREG, 2, {'v', '7'}}}));
}

TEST(MicrotarBsdtar, ShortFileDataIsZeroFilledAndReported) {
  TempDir tmp;
  MemStream m;
  mtar_t tar;
  ASSERT_EQ(mtar_init(&tar, 'w', &kMemOps, &m), MTAR_ESUCCESS);
  ASSERT_EQ(mtar_write_file_header(&tar, "short.bin", 10), MTAR_ESUCCESS);
  ASSERT_EQ(mtar_write_data(&tar, "abcd", 4), 4);
  // Four of ten bytes were written. The failure reports the gap, yet the entry is still completed,
  // with six zeros up to its size and then padding to the block's end.
  EXPECT_EQ(mtar_end_data(&tar), MTAR_EFAILURE);
  // A second entry proves that the archive stays in step: bsdtar finds this header only if the
  // short one filled its whole block.
  ASSERT_EQ(mtar_write_file_header(&tar, "next.txt", 2), MTAR_ESUCCESS);
  ASSERT_EQ(mtar_write_data(&tar, "ok", 2), 2);
  ASSERT_EQ(mtar_finalize(&tar), MTAR_ESUCCESS);
  fs::path archive = tmp.path() / "short.tar";
  write_file(archive, m.data);
  fs::path out = tmp.path() / "out";
  fs::create_directory(out);
  CommandResult x = run_command("bsdtar -xf '" + archive.string() + "' -C '" + out.string() + "'");
  ASSERT_EQ(x.status, 0) << x.output;
  EXPECT_EQ(read_file(out / "short.bin"), (Bytes{'a', 'b', 'c', 'd', 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(read_file(out / "next.txt"), (Bytes{'o', 'k'}));
}

}  // namespace
