// Real peers: images we format and write pass fsck.fat and read back with
// mtools; images made by mkfs.fat and filled by mcopy read back through us.
#include <algorithm>
#include <map>

#include "fat_fixture.h"

namespace {

// Round trips of one file tree between the library under test and the host's FAT tools, in both
// directions and once per FAT type. sample_tree() gives the expected contents as a map; a test
// puts them on the volume through one side, edits volume and map in step, and reads them back
// through the other side. The library's volume is unmounted before fsck and mcopy look at the
// image, so the tools work on what really reached it.
const std::string kLongName = std::string(200, 'L') + " and the end.txt";  // 216 characters
const std::string kUtf8Name = "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt";

// mib becomes bytes for our formatter and 1024-byte blocks for mkfs.fat. type is what fs_type must
// say after mounting, whichever side did the formatting.
struct FatKind {
  const char* name;
  uint64_t mib;
  BYTE fmt;
  BYTE type;
  int mkfs_bits;
};
// FAT32 needs at least 65525 clusters. 40 MiB is 81920 sectors, so that count is reached only with
// clusters of one sector.
const FatKind kKinds[] = {
    {"FAT12", 2, FM_FAT, FS_FAT12, 12},
    {"FAT16", 16, FM_FAT, FS_FAT16, 16},
    {"FAT32", 40, FM_FAT32, FS_FAT32, 32},
};

void PrintTo(const FatKind& k, std::ostream* os) { *os << k.name; }

// What goes onto every image: path below the root and contents.
std::map<std::string, Bytes> sample_tree() {
  std::map<std::string, Bytes> t;
  t["update/update.json"] = {'{', '"', 'v', '"', ':', '1', '}'};
  t["update/Stage Program.bin"] = pattern(100003, 1);
  t["empty.txt"] = {};
  t[kLongName] = pattern(700, 2);
  t[kUtf8Name] = pattern(10, 3);
  // A name such as "app 7.settings" takes two long-name entries and a short one, 96 bytes. Forty
  // of them fill 3840 bytes, so the folder spans several sectors.
  for (int i = 0; i < 40; i++) t["apps_data/app " + std::to_string(i) + ".settings"] = pattern(50 + i, 4 + i);
  return t;
}

class PeerTest : public FatFixture, public ::testing::WithParamInterface<FatKind> {
 protected:
  // mtools with UTF-8 names on the host side.
  std::string m(const std::string& cmd, const std::string& image, const std::string& args) {
    return mtools("LC_ALL=C.UTF-8 " + cmd, image, args);
  }

  // Walks the expected names only, so a file that must be gone needs a check of its own.
  void expect_host_tree(const std::string& root, const std::map<std::string, Bytes>& want) {
    for (const auto& [name, data] : want) {
      EXPECT_EQ(read_host_file(root + "/" + name), data) << name;
    }
  }

  void expect_our_tree(const std::string& vol, const std::map<std::string, Bytes>& want) {
    for (const auto& [name, data] : want) {
      Bytes got;
      EXPECT_EQ(read_file(vol + name, &got), FR_OK) << name;
      EXPECT_EQ(got, data) << name;
    }
  }
};

TEST_P(PeerTest, OurImagesPassFsckAndReadBackWithMtools) {
  const FatKind& k = GetParam();
  std::string image = format_whole(k.mib * kMiB, k.fmt);
  // The 2 and the 16 MiB volume are both formatted with FM_FAT; FAT12 or FAT16 follows from the
  // size and has to be confirmed.
  ASSERT_EQ(fs0_.fs_type, k.type);
  auto tree = sample_tree();
  // The tree lists files only, and opening a file does not create its folders. "empty dir" is not
  // in the tree and is checked separately below.
  for (const char* d : {"0:/update", "0:/apps_data", "0:/empty dir"}) ASSERT_EQ(f_mkdir(d), FR_OK);
  for (const auto& [name, data] : tree) ASSERT_EQ(write_file("0:/" + name, data), FR_OK) << name;
  // Holes left by removals, and a file grown in place.
  for (int i = 0; i < 40; i += 3) {
    std::string name = "apps_data/app " + std::to_string(i) + ".settings";
    ASSERT_EQ(f_unlink(("0:/" + name).c_str()), FR_OK);
    // The loop removes apps 0, 3, 6 up to 39, which is 14 of the 40. The map must lose them too,
    // or the comparison would look for them.
    tree.erase(name);
  }
  ASSERT_EQ(write_file("0:/update/update.json", {'\n'}, FA_WRITE | FA_OPEN_APPEND), FR_OK);
  tree["update/update.json"].push_back('\n');
  ASSERT_EQ(f_setlabel("0:Tessand SD"), FR_OK);
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);

  EXPECT_EQ(fsck(image), 0) << run_output("fsck.fat -n " + image);
  std::string out = path("out");
  ASSERT_EQ(
      run("mkdir -p " + out + " && LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + image + " ::/* " + out + "/"),
      0);
  expect_host_tree(out, tree);
  EXPECT_TRUE(std::filesystem::is_directory(out + "/empty dir"));
  EXPECT_NE(m("mlabel", image, "-s ::").find("TESSAND SD"), std::string::npos);
}

TEST_P(PeerTest, MkfsFatImagesFilledByMcopyReadBackAndStayClean) {
  const FatKind& k = GetParam();
  std::string image = path("mkfs.img");
  // With -C the size is given in blocks of 1024 bytes: 2 MiB is passed as 2048.
  ASSERT_EQ(run("mkfs.fat -C -F " + std::to_string(k.mkfs_bits) + " -n PEERVOL " + image + " " +
                std::to_string(k.mib * 1024)),
            0);
  auto tree = sample_tree();
  std::string src = path("src");
  for (const auto& [name, data] : tree) {
    std::filesystem::create_directories(std::filesystem::path(src + "/" + name).parent_path());
    write_host_file(src + "/" + name, data);
  }
  ASSERT_EQ(run("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -s -i " + image + " " + src + "/* ::/"), 0);
  ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mattrib -i " + image + " +r ::/update/update.json"), 0);

  attach_whole(image);
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  EXPECT_EQ(fs0_.fs_type, k.type);
  expect_our_tree("0:/", tree);
  char label[34];
  ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
  EXPECT_STREQ(label, "PEERVOL");
  auto listed = list_dir("0:/apps_data");
  // Exactly the 40 files: the folder's own "." and ".." entries are not listed.
  EXPECT_EQ(listed.size(), 40u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "app 7.settings"), listed.end());
  // A read-only file reads but neither changes nor goes.
  FILINFO fi;
  ASSERT_EQ(f_stat("0:/update/update.json", &fi), FR_OK);
  EXPECT_EQ(fi.fattrib & AM_RDO, AM_RDO);
  FIL f;
  EXPECT_EQ(f_open(&f, "0:/update/update.json", FA_WRITE), FR_DENIED);
  // Creating anew would empty the existing file, so it is refused even though only reading is
  // asked for.
  EXPECT_EQ(f_open(&f, "0:/update/update.json", FA_READ | FA_CREATE_ALWAYS), FR_DENIED);
  EXPECT_EQ(f_unlink("0:/update/update.json"), FR_DENIED);

  // Changes through us, checked by the peers again.
  ASSERT_EQ(f_unlink("0:/update/Stage Program.bin"), FR_OK);
  tree.erase("update/Stage Program.bin");
  ASSERT_EQ(f_mkdir("0:/new dir"), FR_OK);
  tree["new dir/written by us.bin"] = pattern(33333, 9);
  ASSERT_EQ(write_file("0:/new dir/written by us.bin", tree["new dir/written by us.bin"]), FR_OK);
  // An empty file owns no cluster yet, so this append has to allocate the first one and enter it
  // in the directory.
  ASSERT_EQ(write_file("0:/empty.txt", {'n', 'o', 'w'}, FA_WRITE | FA_OPEN_APPEND), FR_OK);
  tree["empty.txt"] = {'n', 'o', 'w'};
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);

  EXPECT_EQ(fsck(image), 0) << run_output("fsck.fat -n " + image);
  std::string out = path("out");
  ASSERT_EQ(
      run("mkdir -p " + out + " && LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + image + " ::/* " + out + "/"),
      0);
  expect_host_tree(out, tree);
  EXPECT_FALSE(std::filesystem::exists(out + "/update/Stage Program.bin"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeerTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<FatKind>& i) { return std::string(i.param.name); });

}  // namespace
