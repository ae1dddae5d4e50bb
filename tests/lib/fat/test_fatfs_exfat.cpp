// exFAT against the real peers: images made by mkfs.exfat (filled by the
// tests' own writer) mount, list and read; images we format and write pass
// fsck.exfat; damaged images end in an error result.
#include <functional>
#include <map>
#include <random>

#include "exfat_peer.h"
#include "fat_fixture.h"

namespace {

const std::string kName255 = std::string(251, 'n') + ".bin";
const std::string kLatin1 = "\xC3\xA9t\xC3\xA9.txt";  // "été.txt"

class ExfatTest : public FatFixture {
 protected:
  int fsck_exfat(const std::string& image) { return run("fsck.exfat -n " + image); }

  // mkfs.exfat on a new image, attached as drive 0 without a partition table.
  std::string peer_image(uint64_t bytes, const std::string& args = "") {
    std::string p = make_drive(bytes);
    test_disk_close(0);
    EXPECT_EQ(run("mkfs.exfat " + args + " " + p), 0);
    attach_whole(p);
    return p;
  }

  std::map<std::string, FILINFO> listing(const std::string& dir) {
    std::map<std::string, FILINFO> out;
    DIR d;
    EXPECT_EQ(f_opendir(&d, dir.c_str()), FR_OK);
    FILINFO fi;
    while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) out[fi.fname] = fi;
    EXPECT_EQ(f_closedir(&d), FR_OK);
    return out;
  }
};

TEST_F(ExfatTest, PeerImageMountsListsAndReads) {
  std::string image = peer_image(64 * kMiB, "-L Peer");
  std::map<std::string, Bytes> files;
  {
    ExfatPeer b(image);
    uint32_t sub = b.add_dir(b.root(), "Update");
    files["Update/update.json"] = {'{', '}'};
    b.add_file(sub, "update.json", files["Update/update.json"]);
    files["contiguous.bin"] = pattern(5 * b.cluster_bytes() + 123, 1);
    b.add_file(b.root(), "contiguous.bin", files["contiguous.bin"]);
    files["chained.bin"] = pattern(4 * b.cluster_bytes() + 7, 2);
    b.add_file(b.root(), "chained.bin", files["chained.bin"], true);
    files[kName255] = pattern(700, 3);
    b.add_file(b.root(), kName255, files[kName255]);
    files[kLatin1] = pattern(10, 4);
    b.add_file(b.root(), kLatin1, files[kLatin1]);
    files["empty"] = {};
    b.add_file(b.root(), "empty", {});
  }
  ASSERT_EQ(fsck_exfat(image), 0) << "the test's own writer made a bad image";

  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  EXPECT_EQ(fs0_.fs_type, FS_EXFAT);
  EXPECT_EQ(fs0_.csize, 8);  // mkfs.exfat's 4 KiB below 256 MiB
  auto root = listing("0:/");
  EXPECT_EQ(root.size(), 6u);
  ASSERT_TRUE(root.count("Update"));
  EXPECT_TRUE(root["Update"].fattrib & AM_DIR);
  EXPECT_EQ(root["contiguous.bin"].fsize, files["contiguous.bin"].size());
  EXPECT_EQ(root["contiguous.bin"].fdate, 0x58B1);
  EXPECT_EQ(listing("0:/update").size(), 1u);  // letter case is ignored
  for (const auto& [name, data] : files) {
    Bytes got;
    EXPECT_EQ(read_file("0:/" + name, &got), FR_OK) << name;
    EXPECT_EQ(got, data) << name;
  }
  Bytes got;
  EXPECT_EQ(read_file("0:/\xC3\x89T\xC3\x89.TXT", &got), FR_OK);  // Latin-1 upper case through the volume's table
  char label[40];
  DWORD vsn = 0;
  ASSERT_EQ(f_getlabel("0:", label, &vsn), FR_OK);
  EXPECT_STREQ(label, "Peer");
  EXPECT_NE(vsn, 0u);
  DWORD free_clusters = 0;
  FATFS* fs = nullptr;
  ASSERT_EQ(f_getfree("0:", &free_clusters, &fs), FR_OK);
  std::string dump = run_output("dump.exfat " + image);
  EXPECT_NE(dump.find("Free Clusters: \t\t\t\t" + std::to_string(free_clusters)), std::string::npos) << dump;
}

struct FormatCase {
  uint64_t mib;
  WORD csize;  // what the size implies
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.mib << " MiB"; }

class ExfatFormatTest : public ExfatTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ExfatFormatTest, OurFormatPassesFsckWithTheClusterSizeOfItsSize) {
  std::string image = format_whole(GetParam().mib * kMiB, FM_EXFAT);
  EXPECT_EQ(fs0_.fs_type, FS_EXFAT);
  EXPECT_EQ(fs0_.csize, GetParam().csize);
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  EXPECT_EQ(fsck_exfat(image), 0) << run_output("fsck.exfat -n " + image);
  std::string dump = run_output("dump.exfat " + image);
  EXPECT_NE(dump.find("Upcase table entry type"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ExfatFormatTest,
                         ::testing::Values(FormatCase{8, 8}, FormatCase{255, 8}, FormatCase{256, 64},
                                           FormatCase{1024, 64}),
                         [](const ::testing::TestParamInfo<FormatCase>& p) {
                           return std::to_string(p.param.mib) + "MiB";
                         });

TEST_F(ExfatTest, FmAnyStaysFatBelow32GiBAndAskedClusterSizesHold) {
  format_whole(64 * kMiB, FM_ANY);
  EXPECT_EQ(fs0_.fs_type, FS_FAT16);
  f_mount(nullptr, "0:", 0);
  test_disk_close(0);
  std::string image = format_whole(64 * kMiB, FM_EXFAT, 128 * 1024);
  EXPECT_EQ(fs0_.fs_type, FS_EXFAT);
  EXPECT_EQ(fs0_.csize, 256);
  f_mount(nullptr, "0:", 0);
  EXPECT_EQ(fsck_exfat(image), 0);
}

// Writes a tree on an exFAT volume: folders, long names, a directory that
// outgrows its first cluster, deletes, appends, a file that stops being
// contiguous, a truncate and a label.
std::map<std::string, Bytes> write_tree(uint32_t cluster) {
  std::map<std::string, Bytes> t;
  EXPECT_EQ(f_mkdir("0:/apps_data"), FR_OK);
  EXPECT_EQ(f_mkdir("0:/apps_data/tavo"), FR_OK);
  EXPECT_EQ(f_mkdir("0:/empty dir"), FR_OK);
  t["apps_data/tavo/settings.json"] = {'{', '}'};
  t[kName255] = pattern(3000, 1);
  t[kLatin1] = pattern(9, 2);
  for (int i = 0; i < 150; i++) t["apps_data/file number " + std::to_string(i) + ".txt"] = pattern(40 + i, 3 + i);
  for (const auto& [name, data] : t) EXPECT_EQ(write_file("0:/" + name, data), FR_OK) << name;
  for (int i = 0; i < 150; i += 4) {
    std::string name = "apps_data/file number " + std::to_string(i) + ".txt";
    EXPECT_EQ(f_unlink(("0:/" + name).c_str()), FR_OK);
    t.erase(name);
  }
  // Two files written in turns: the first cannot grow in place and gets a chain.
  FIL a, b;
  EXPECT_EQ(f_open(&a, "0:/a.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  EXPECT_EQ(f_open(&b, "0:/b.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  Bytes pa = pattern(6 * cluster + 100, 7), pb = pattern(3 * cluster, 8);
  for (int i = 0; i < 3; i++) {
    UINT bw = 0;
    EXPECT_EQ(f_write(&a, pa.data() + i * 2 * cluster, 2 * cluster, &bw), FR_OK);
    EXPECT_EQ(f_write(&b, pb.data() + i * cluster, cluster, &bw), FR_OK);
  }
  UINT bw = 0;
  EXPECT_EQ(f_write(&a, pa.data() + 6 * cluster, 100, &bw), FR_OK);
  EXPECT_EQ(f_close(&a), FR_OK);
  EXPECT_EQ(f_close(&b), FR_OK);
  t["a.bin"] = pa;
  t["b.bin"] = pb;
  EXPECT_EQ(f_open(&a, "0:/a.bin", FA_READ), FR_OK);
  EXPECT_EQ(a.obj.stat, 0) << "still marked as one run";
  EXPECT_EQ(f_close(&a), FR_OK);
  EXPECT_EQ(f_open(&a, ("0:/" + kName255).c_str(), FA_READ), FR_OK);
  EXPECT_EQ(a.obj.stat, 2) << "written at once, yet not one run";
  EXPECT_EQ(f_close(&a), FR_OK);
  // Cut back: the chained one to a cluster and a half, the other to nothing.
  EXPECT_EQ(f_open(&a, "0:/a.bin", FA_WRITE | FA_READ), FR_OK);
  EXPECT_EQ(f_lseek(&a, cluster + cluster / 2), FR_OK);
  EXPECT_EQ(f_truncate(&a), FR_OK);
  EXPECT_EQ(f_close(&a), FR_OK);
  t["a.bin"].resize(cluster + cluster / 2);
  EXPECT_EQ(write_file("0:/" + kLatin1, {'+'}, FA_WRITE | FA_OPEN_APPEND), FR_OK);
  t[kLatin1].push_back('+');
  EXPECT_EQ(f_setlabel("0:Tessand SD"), FR_OK);
  return t;
}

void expect_tree(const std::map<std::string, Bytes>& t) {
  for (const auto& [name, data] : t) {
    Bytes got;
    EXPECT_EQ(read_file("0:/" + name, &got), FR_OK) << name;
    EXPECT_EQ(got, data) << name;
  }
}

TEST_F(ExfatTest, WritesOnOurFormatPassFsck) {
  std::string image = format_whole(64 * kMiB, FM_EXFAT);
  auto tree = write_tree(fs0_.csize * 512u);
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  EXPECT_EQ(fsck_exfat(image), 0) << run_output("fsck.exfat -n " + image);
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  expect_tree(tree);
  ExfatPeer peer(image);  // and another reader sees the same
  for (const auto& [name, data] : tree) {
    std::string got;
    EXPECT_TRUE(peer.read(name, &got)) << name;
    EXPECT_EQ(got, std::string(data.begin(), data.end())) << name;
  }
  char label[40];
  ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
  EXPECT_STREQ(label, "Tessand SD");
  EXPECT_NE(run_output("exfatlabel " + image).find("Tessand SD"), std::string::npos);
}

TEST_F(ExfatTest, WritesOnPeerFormatPassFsck) {
  std::string image = peer_image(64 * kMiB);
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  auto tree = write_tree(fs0_.csize * 512u);
  // Everything goes again: the free space comes back whole.
  DWORD before = 0;
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  EXPECT_EQ(fsck_exfat(image), 0) << run_output("fsck.exfat -n " + image);
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  expect_tree(tree);
  for (const auto& [name, data] : tree) ASSERT_EQ(f_unlink(("0:/" + name).c_str()), FR_OK) << name;
  for (const char* d : {"0:/apps_data/tavo", "0:/apps_data", "0:/empty dir"}) ASSERT_EQ(f_unlink(d), FR_OK) << d;
  ASSERT_EQ(f_getfree("0:", &before, nullptr), FR_OK);
  EXPECT_EQ(before, fs0_.n_fatent - 2 - 3 - 1);  // bitmap, up-case table (two clusters), root
  ASSERT_EQ(f_setlabel("0:"), FR_OK);
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  EXPECT_EQ(fsck_exfat(image), 0) << run_output("fsck.exfat -n " + image);
}

TEST_F(ExfatTest, CallsKeepTheirFatMeaning) {
  format_whole(16 * kMiB, FM_EXFAT);
  ASSERT_EQ(write_file("0:/f", {'x'}), FR_OK);
  ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
  EXPECT_EQ(f_mkdir("0:/d"), FR_EXIST);
  EXPECT_EQ(write_file("0:/f", {'y'}, FA_WRITE | FA_CREATE_NEW), FR_EXIST);
  FIL f;
  EXPECT_EQ(f_open(&f, "0:/missing", FA_READ), FR_NO_FILE);
  EXPECT_EQ(f_open(&f, "0:/no/such", FA_READ), FR_NO_PATH);
  EXPECT_EQ(f_open(&f, "0:/d", FA_READ), FR_NO_FILE);
  ASSERT_EQ(write_file("0:/d/inside", {'z'}), FR_OK);
  EXPECT_EQ(f_unlink("0:/d"), FR_DENIED);
  ASSERT_EQ(f_open(&f, "0:/F", FA_READ), FR_OK);
  EXPECT_EQ(f_unlink("0:/f"), FR_LOCKED);
  FIL g;
  EXPECT_EQ(f_open(&g, "0:/f", FA_WRITE), FR_LOCKED);
  EXPECT_EQ(f_close(&f), FR_OK);
  FILINFO fi;
  ASSERT_EQ(f_stat("0:/d/inside", &fi), FR_OK);
  EXPECT_EQ(fi.fsize, 1u);
  EXPECT_STREQ(fi.fname, "inside");
  EXPECT_EQ(f_stat("0:/", &fi), FR_INVALID_NAME);
  // Seeking past the end in write mode fills with zeros.
  ASSERT_EQ(f_open(&f, "0:/f", FA_WRITE | FA_READ), FR_OK);
  ASSERT_EQ(f_lseek(&f, 10000), FR_OK);
  EXPECT_EQ(f_size(&f), 10000u);
  ASSERT_EQ(f_close(&f), FR_OK);
  Bytes got;
  ASSERT_EQ(read_file("0:/f", &got), FR_OK);
  Bytes want(10000, 0);
  want[0] = 'x';
  EXPECT_EQ(got, want);
}

TEST_F(ExfatTest, FullVolumeGivesShortWrite) {
  std::string image = format_whole(4 * kMiB, FM_EXFAT);
  DWORD free_clusters = 0;
  ASSERT_EQ(f_getfree("0:", &free_clusters, nullptr), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "0:/big", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  Bytes data = pattern(8 * kMiB, 1);
  UINT bw = 0;
  EXPECT_EQ(f_write(&f, data.data(), static_cast<UINT>(data.size()), &bw), FR_OK);
  EXPECT_EQ(bw, free_clusters * fs0_.csize * 512u);
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(f_mkdir("0:/d"), FR_DENIED);
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  EXPECT_EQ(fsck_exfat(image), 0) << run_output("fsck.exfat -n " + image);
}

TEST_F(ExfatTest, ExistingFatCardStillMounts) {
  format_whole(64 * kMiB, FM_FAT32 | FM_FAT);
  EXPECT_NE(fs0_.fs_type, FS_EXFAT);
  ASSERT_EQ(write_file("0:/x", {'1'}), FR_OK);
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  Bytes got;
  EXPECT_EQ(read_file("0:/x", &got), FR_OK);
}

// A folder removed after a fresh mount, when the look-ups that emptied it
// left where they ended, and made again on its freed cluster (the mount
// allocates from the volume's start again): its new names are found from
// either end of the look-up, the folder ends after them for another reader,
// and the checker passes it. The update installer does this when it stages
// a bundle into the folder of an earlier one after a power cycle.
TEST_F(ExfatTest, AFolderMadeAgainOnItsOwnClusterAfterAMountFindsItsNames) {
  const std::string image = format_whole(64 * kMiB, FM_EXFAT);
  ASSERT_EQ(f_mkdir("0:/update"), FR_OK);
  ASSERT_EQ(f_mkdir("0:/update/beta"), FR_OK);
  const std::vector<std::string> names = {"update.json", "stage.bin", "resources.bin"};
  for (size_t i = 0; i < names.size(); i++) {
    ASSERT_EQ(write_file("0:/update/beta/" + names[i], pattern(100 + i, static_cast<unsigned>(i))), FR_OK);
  }
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);  // a power cycle
  for (const std::string& n : names) ASSERT_EQ(f_unlink(("0:/update/beta/" + n).c_str()), FR_OK) << n;
  ASSERT_EQ(f_unlink("0:/update/beta"), FR_OK);
  ASSERT_EQ(f_mkdir("0:/update/beta"), FR_OK);
  for (size_t i = 0; i < names.size(); i++) {
    ASSERT_EQ(write_file("0:/update/beta/" + names[i], pattern(200 + i, static_cast<unsigned>(i))), FR_OK);
  }
  for (size_t i = 0; i < names.size(); i++) {
    const std::string path = "0:/update/beta/" + names[i];
    FILINFO fi;
    EXPECT_EQ(f_stat(path.c_str(), &fi), FR_OK) << path;
    Bytes got;
    EXPECT_EQ(read_file(path, &got), FR_OK) << path;
    EXPECT_EQ(got, pattern(200 + i, static_cast<unsigned>(i))) << path;
  }
  EXPECT_EQ(list_dir("0:/update/beta"), names);
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  EXPECT_EQ(fsck_exfat(image), 0) << run_output("fsck.exfat -n " + image);
  EXPECT_EQ(ExfatPeer(image).list("update/beta"), names);
}

// ---- Damage ----

class ExfatDamageTest : public ExfatTest {
 public:  // the damage table's lambdas use these
  // A peer-made image with a contiguous file, a chained one and a folder.
  void build() {
    image_ = peer_image(16 * kMiB);
    ExfatPeer b(image_);
    cluster_ = b.cluster_bytes();
    uint32_t d = b.add_dir(b.root(), "dir");
    b.add_file(d, "inner.txt", pattern(100, 1));
    b.add_file(b.root(), "run.bin", pattern(3 * cluster_, 2));
    b.add_file(b.root(), "chain.bin", pattern(3 * cluster_, 3), true);
    ASSERT_EQ(fsck_exfat(image_), 0);
    Bytes boot = read_host_range(image_, 0, 512);
    fat_ = (boot[80] | boot[81] << 8) * 512ull;
    heap_ = (boot[88] | boot[89] << 8 | boot[90] << 16) * 512ull;
    root_ = heap_ + (boot[96] - 2ull) * cluster_;
  }

  // Offset of the first entry of a type in the root, after skip of them.
  uint64_t root_entry(BYTE type, int skip = 0) {
    Bytes dir = read_host_range(image_, root_, cluster_);
    for (size_t i = 0; i < dir.size(); i += 32) {
      if (dir[i] == type && skip-- == 0) return root_ + i;
    }
    ADD_FAILURE() << "no entry";
    return 0;
  }

  // Writes a valid checksum into the set whose file entry is at offset.
  void reseal(uint64_t offset) {
    Bytes set = read_host_range(image_, offset, 32);
    set = read_host_range(image_, offset, 32 * (set[1] + 1u));
    uint16_t sum = 0;
    for (size_t i = 0; i < set.size(); i++) {
      if (i != 2 && i != 3) sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    poke(image_, offset + 2, {static_cast<BYTE>(sum), static_cast<BYTE>(sum >> 8)});
  }

  // Every call over the volume, none of which may crash or hang.
  void walk() {
    if (f_mount(&fs0_, "0:", 1) != FR_OK) return;
    for (const char* p : {"0:/run.bin", "0:/chain.bin", "0:/dir/inner.txt"}) {
      Bytes got;
      (void)read_file(p, &got);
      (void)write_file(p, pattern(5000, 9), FA_WRITE | FA_OPEN_APPEND);
    }
    (void)list_dir("0:/");
    (void)list_dir("0:/dir");
    (void)write_file("0:/dir/new file with a long name", pattern(9000, 4));
    (void)f_mkdir("0:/dir/sub");
    (void)f_unlink("0:/chain.bin");
    (void)f_unlink("0:/dir/inner.txt");
    DWORD n = 0;
    (void)f_getfree("0:", &n, nullptr);
    char label[40];
    (void)f_getlabel("0:", label, nullptr);
    (void)f_setlabel("0:x");
    f_mount(nullptr, "0:", 0);
  }

  std::string image_;
  uint32_t cluster_ = 0;
  uint64_t fat_ = 0, heap_ = 0, root_ = 0;
};

TEST_F(ExfatDamageTest, BadUpcaseChecksumOrMissingBitmapDoesNotMount) {
  build();
  uint64_t up = root_entry(0x82);
  poke(image_, up + 4, {0x12, 0x34});
  EXPECT_EQ(f_mount(&fs0_, "0:", 1), FR_NO_FILESYSTEM);
  build();
  poke(image_, root_entry(0x81), {0x01});  // marked unused
  EXPECT_EQ(f_mount(&fs0_, "0:", 1), FR_NO_FILESYSTEM);
  build();
  poke(image_, 92, {0xFF, 0xFF, 0xFF, 0x7F});  // more clusters than the volume holds
  EXPECT_EQ(f_mount(&fs0_, "0:", 1), FR_NO_FILESYSTEM);
}

TEST_F(ExfatDamageTest, SetWithBadChecksumIsNotListed) {
  build();
  uint64_t f = root_entry(0x85, 1);  // run.bin
  poke(image_, f + 2, {0x00, 0x00});
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  auto names = list_dir("0:/");
  EXPECT_EQ(std::count(names.begin(), names.end(), "run.bin"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "chain.bin"), 1);
  Bytes got;
  EXPECT_EQ(read_file("0:/run.bin", &got), FR_NO_FILE);
}

TEST_F(ExfatDamageTest, BrokenChainsAndRunsGiveErrors) {
  build();
  // chain.bin's chain loops back on itself.
  uint64_t s = root_entry(0xC0, 2);
  Bytes st = read_host_range(image_, s, 32);
  uint32_t first = st[20] | st[21] << 8 | st[22] << 16;
  Bytes loop(4);
  le32(loop, 0, first);
  poke(image_, fat_ + 4ull * first, loop);
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  Bytes got;
  EXPECT_EQ(read_file("0:/chain.bin", &got), FR_INT_ERR);
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  // run.bin's run goes past the end of the volume.
  build();
  uint64_t r = root_entry(0xC0, 1);
  poke(image_, r + 20, {0xF0, 0xFF, 0x0F, 0x00});
  reseal(r - 32);
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  EXPECT_EQ(read_file("0:/run.bin", &got), FR_INT_ERR);
}

// Each damage to one entry set or the root, and what the call that meets it answers.
TEST_F(ExfatDamageTest, DamagedSetsAndFoldersGiveErrorsOrAreSkipped) {
  struct Case {
    const char* what;
    std::function<void(ExfatDamageTest*)> damage;
    std::function<FRESULT()> call;
    FRESULT want;
  };
  // Overwrites bytes of the stream entry of root set n (0 "dir", 1 "run.bin")
  // and seals the set again.
  auto stream = [](int n, std::vector<std::pair<UINT, Bytes>> edits) {
    return [n, edits](ExfatDamageTest* t) {
      uint64_t s = t->root_entry(0xC0, n);
      for (const auto& [at, bytes] : edits) poke(t->image_, s + at, bytes);
      t->reseal(s - 32);
    };
  };
  auto read_run = [] {
    Bytes got;
    return read_file("0:/run.bin", &got);
  };
  const Case cases[] = {
      {"folder of length 0", stream(0, {{8, Bytes(8, 0)}, {24, Bytes(8, 0)}}),
       [] {
         DIR d;
         return f_opendir(&d, "0:/dir");
       },
       FR_INT_ERR},
      {"name length 0: not listed", stream(1, {{3, {0}}}), read_run, FR_NO_FILE},
      {"more names than entries: not listed", stream(1, {{3, {40}}}), read_run, FR_NO_FILE},
      {"valid length past the length: not listed", stream(1, {{8, {0xFF, 0xFF, 0xFF, 0x7F}}}), read_run, FR_NO_FILE},
      {"a name with a slash: not listed",
       [](ExfatDamageTest* t) {
         uint64_t n = t->root_entry(0xC1, 1);
         poke(t->image_, n + 2, {'/', 0});
         t->reseal(n - 64);
       },
       [] { return list_dir("0:/").size() == 2 ? FR_OK : FR_INT_ERR; }, FR_OK},
      {"root chain loops: listing ends",
       [](ExfatDamageTest* t) {
         Bytes boot = read_host_range(t->image_, 0, 512);
         uint32_t root = boot[96] | boot[97] << 8;
         Bytes loop(4);
         le32(loop, 0, root);
         poke(t->image_, t->fat_ + 4ull * root, loop);
       },
       [] {
         FRESULT r = FR_OK;
         list_dir("0:/", &r);
         if (r != FR_OK) return r;
         return f_mkdir("0:/new");  // a folder past every entry: the loop ends it
       },
       FR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    c.damage(this);
    ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
    EXPECT_EQ(c.call(), c.want);
    f_mount(nullptr, "0:", 0);
    test_disk_close(0);
  }
}

// A file whose valid length ends early reads as zeros from there, and opening
// it for writing puts those zeros on the disk.
TEST_F(ExfatDamageTest, BytesPastTheValidLengthAreZeros) {
  build();
  uint64_t s = root_entry(0xC0, 1);  // run.bin, three clusters
  Bytes len(8, 0);
  le32(len, 0, 100);
  poke(image_, s + 8, len);
  reseal(s - 32);
  Bytes want = pattern(3 * cluster_, 2);
  std::fill(want.begin() + 100, want.end(), 0);
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  Bytes got;
  ASSERT_EQ(read_file("0:/run.bin", &got), FR_OK);
  EXPECT_EQ(got, want);
  ASSERT_EQ(write_file("0:/run.bin", {'!'}, FA_WRITE | FA_OPEN_APPEND), FR_OK);
  want.push_back('!');
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  EXPECT_EQ(fsck_exfat(image_), 0);
  std::string raw;
  ASSERT_TRUE(ExfatPeer(image_).read("run.bin", &raw));
  EXPECT_EQ(raw, std::string(want.begin(), want.end()));
}

TEST_F(ExfatDamageTest, RandomDamageNeverCrashes) {
  std::mt19937 rng(19);
  for (int round = 0; round < 40; round++) {
    build();
    // System area, FAT, root and the first data clusters.
    uint64_t spans[][2] = {{0, 512}, {fat_, 512}, {root_, 512}, {heap_, 16 * uint64_t{cluster_}}};
    for (int k = 0; k < 12; k++) {
      auto& span = spans[rng() % 4];
      poke(image_, span[0] + rng() % span[1], {static_cast<BYTE>(rng())});
    }
    walk();
    // The volume never reaches past its image.
    EXPECT_EQ(std::filesystem::file_size(image_), 16 * kMiB);
  }
}

}  // namespace
