// What the library remembers of the folders it searched must follow every
// change: creates and deletes across cluster boundaries, several handles in
// one folder, folders removed and their clusters reused, remounts and
// another writer between mounts, reformatting.
#include <algorithm>
#include <set>
#include <sstream>

#include "fat_fixture.h"

namespace {

struct Layout {
  const char* what;
  BYTE fmt;
  uint64_t bytes;
  DWORD au;  // 512 bytes: 16 entries a cluster, so folders cross many
};

const Layout kLayouts[] = {
    {"FAT12", FM_FAT, 2 * kMiB, 512},
    {"FAT16", FM_FAT, 16 * kMiB, 512},
    {"FAT32", FM_FAT32, 40 * kMiB, 512},
};

class DirIndexTest : public FatFixture, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    FatFixture::SetUp();
    image_ = format_whole(GetParam().bytes, GetParam().fmt, GetParam().au);
  }
  // Unmounts and has fsck.fat check the image.
  void expect_clean_image() {
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    EXPECT_EQ(fsck(image_), 0);
  }
  std::string image_;
};

// Short names and long ones (one to three long-name entries) in turn.
std::string entry_name(int i) {
  switch (i % 3) {
    case 0: return "F" + std::to_string(i) + ".TXT";
    case 1: return "long name " + std::to_string(i) + ".txt";
    default: return "a much longer name of three entries, " + std::to_string(i);
  }
}

// Checks the folder against the names expected in it: each is found, each
// create of it again is refused, the names gone are not found, and a
// listing holds exactly the expected ones.
void expect_folder(const std::string& dir, const std::set<std::string>& present, const std::set<std::string>& gone) {
  for (const std::string& n : present) {
    FILINFO fi;
    ASSERT_EQ(f_stat((dir + n).c_str(), &fi), FR_OK) << n;
    EXPECT_EQ(std::string(fi.fname), n);
    EXPECT_EQ(f_mkdir((dir + n).c_str()), FR_EXIST) << n;
    if (!(fi.fattrib & AM_DIR)) {
      EXPECT_EQ(write_file(dir + n, {'x'}, FA_WRITE | FA_CREATE_NEW), FR_EXIST) << n;
    }
  }
  for (const std::string& n : gone) {
    if (present.count(n)) continue;
    EXPECT_EQ(f_stat((dir + n).c_str(), nullptr), FR_NO_FILE) << n;
    Bytes got;
    EXPECT_EQ(read_file(dir + n, &got), FR_NO_FILE) << n;
  }
  std::vector<std::string> listed = list_dir(dir);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, std::vector<std::string>(present.begin(), present.end()));
}

// Creates, deletes of every third, creates into the holes (names deleted
// before among them) and deletes again, in a subfolder and in the root, the
// folders growing over many clusters; checked live, after a remount, by
// fsck.fat and by mtools.
TEST_P(DirIndexTest, CreateDeleteCreateAcrossClustersKeepsEveryName) {
  ASSERT_EQ(f_mkdir("0:/sub"), FR_OK);
  std::set<std::string> in_sub;
  for (const std::string dir : {"0:/sub/", "0:/"}) {
    SCOPED_TRACE(dir);
    const int count = dir == "0:/" && GetParam().fmt == FM_FAT ? 100 : 240;  // the fixed root holds 512 entries
    std::set<std::string> present;
    if (dir == "0:/") present.insert("sub");
    std::set<std::string> gone;
    for (int i = 0; i < count; i++) {
      ASSERT_EQ(write_file(dir + entry_name(i), {static_cast<BYTE>(i)}, FA_WRITE | FA_CREATE_NEW), FR_OK) << i;
      present.insert(entry_name(i));
    }
    for (int i = 0; i < count; i += 3) {
      ASSERT_EQ(f_unlink((dir + entry_name(i)).c_str()), FR_OK) << i;
      present.erase(entry_name(i));
      gone.insert(entry_name(i));
    }
    expect_folder(dir, present, gone);
    // Long names into holes of short ones and the other way round, and some
    // of the deleted names back.
    for (int i = count; i < count + 60; i++) {
      ASSERT_EQ(write_file(dir + entry_name(i + 1), {'n'}, FA_WRITE | FA_CREATE_NEW), FR_OK) << i;
      present.insert(entry_name(i + 1));
    }
    for (int i = 0; i < count; i += 9) {
      ASSERT_EQ(write_file(dir + entry_name(i), {'b'}, FA_WRITE | FA_CREATE_NEW), FR_OK) << i;
      present.insert(entry_name(i));
    }
    for (int i = 1; i < count; i += 4) {
      if (!present.count(entry_name(i))) continue;
      ASSERT_EQ(f_unlink((dir + entry_name(i)).c_str()), FR_OK) << i;
      present.erase(entry_name(i));
      gone.insert(entry_name(i));
    }
    expect_folder(dir, present, gone);
    ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
    expect_folder(dir, present, gone);
    if (in_sub.empty()) in_sub = present;
  }
  expect_clean_image();
  std::set<std::string> listed;
  std::istringstream lines(mtools("mdir", image_, "-b ::/sub"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("::/sub/", 0) == 0) listed.insert(line.substr(7));
  }
  EXPECT_EQ(listed, in_sub);
}

// Two handles read one folder while names come and go in it: each keeps its
// own place, and a rewound handle lists exactly what the folder holds.
TEST_P(DirIndexTest, TwoHandlesInOneFolderSeeTheSameNames) {
  ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
  std::set<std::string> present;
  for (int i = 0; i < 90; i++) {
    ASSERT_EQ(write_file("0:/d/" + entry_name(i), {}), FR_OK);
    present.insert(entry_name(i));
  }
  DIR a;
  DIR b;
  FILINFO fi;
  ASSERT_EQ(f_opendir(&a, "0:/d"), FR_OK);
  ASSERT_EQ(f_opendir(&b, "0:/d"), FR_OK);
  std::vector<std::string> first_half;
  for (int i = 0; i < 45; i++) {
    ASSERT_EQ(f_readdir(&a, &fi), FR_OK);
    first_half.push_back(fi.fname);
  }
  for (int i = 0; i < 90; i += 2) {
    ASSERT_EQ(f_unlink(("0:/d/" + entry_name(i)).c_str()), FR_OK);
    present.erase(entry_name(i));
  }
  for (int i = 90; i < 150; i++) {
    ASSERT_EQ(write_file("0:/d/" + entry_name(i), {}), FR_OK);
    present.insert(entry_name(i));
  }
  // b reads the folder as it is now, from the start.
  std::set<std::string> seen;
  while (f_readdir(&b, &fi) == FR_OK && fi.fname[0]) EXPECT_TRUE(seen.insert(fi.fname).second) << fi.fname;
  EXPECT_EQ(seen, present);
  // a goes on without repeating what it listed before.
  while (f_readdir(&a, &fi) == FR_OK && fi.fname[0]) {
    EXPECT_EQ(std::count(first_half.begin(), first_half.end(), std::string(fi.fname)), 0) << fi.fname;
    EXPECT_EQ(present.count(fi.fname), 1u) << fi.fname;
  }
  ASSERT_EQ(f_readdir(&a, nullptr), FR_OK);
  seen.clear();
  while (f_readdir(&a, &fi) == FR_OK && fi.fname[0]) seen.insert(fi.fname);
  EXPECT_EQ(seen, present);
  EXPECT_EQ(f_closedir(&a), FR_OK);
  EXPECT_EQ(f_closedir(&b), FR_OK);
  expect_folder("0:/d/", present, {});
  expect_clean_image();
}

// A name deleted is gone at once, by its long name and by its 8.3 one, and
// its 8.3 tail is free for the next name that needs one.
TEST_P(DirIndexTest, DeletedNameIsNotFoundAndItsTailIsReused) {
  ASSERT_EQ(f_mkdir("0:/t"), FR_OK);
  for (int i = 1; i <= 40; i++) ASSERT_EQ(write_file("0:/t/Report number " + std::to_string(i) + ".txt", {}), FR_OK);
  FILINFO fi;
  ASSERT_EQ(f_stat("0:/t/Report number 7.txt", &fi), FR_OK);
  const std::string alias = fi.altname;
  ASSERT_EQ(f_stat(("0:/t/" + alias).c_str(), nullptr), FR_OK);
  ASSERT_EQ(f_unlink("0:/t/Report number 7.txt"), FR_OK);
  EXPECT_EQ(f_stat("0:/t/Report number 7.txt", nullptr), FR_NO_FILE);
  EXPECT_EQ(f_stat(("0:/t/" + alias).c_str(), nullptr), FR_NO_FILE);
  EXPECT_EQ(f_unlink("0:/t/Report number 7.txt"), FR_NO_FILE);
  ASSERT_EQ(write_file("0:/t/Report number 41.txt", {}, FA_WRITE | FA_CREATE_NEW), FR_OK);
  ASSERT_EQ(f_stat("0:/t/Report number 41.txt", &fi), FR_OK);
  EXPECT_EQ(std::string(fi.altname), alias);
  ASSERT_EQ(write_file("0:/t/Report number 7.txt", {'7'}, FA_WRITE | FA_CREATE_NEW), FR_OK);
  ASSERT_EQ(f_stat("0:/t/Report number 7.txt", &fi), FR_OK);
  std::set<std::string> aliases;
  DIR d;
  ASSERT_EQ(f_opendir(&d, "0:/t"), FR_OK);
  while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) EXPECT_TRUE(aliases.insert(fi.altname).second) << fi.altname;
  EXPECT_EQ(f_closedir(&d), FR_OK);
  EXPECT_EQ(aliases.size(), 41u);
  expect_clean_image();
}

// A folder removed on a full volume, its clusters the only free ones: the
// new folder and the files made next take them, and hold only their own
// names and bytes.
TEST_P(DirIndexTest, FolderRemovedAndItsClustersReused) {
  ASSERT_EQ(f_mkdir("0:/old"), FR_OK);
  for (int i = 0; i < 60; i++) ASSERT_EQ(write_file("0:/old/" + entry_name(i), {}), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "0:/fill", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  Bytes big(256 * 1024, 7);
  UINT bw = 0;
  do ASSERT_EQ(f_write(&f, big.data(), static_cast<UINT>(big.size()), &bw), FR_OK);
  while (bw == big.size());
  ASSERT_EQ(f_close(&f), FR_OK);
  ASSERT_EQ(f_stat(("0:/old/" + entry_name(59)).c_str(), nullptr), FR_OK);
  for (int i = 0; i < 60; i++) ASSERT_EQ(f_unlink(("0:/old/" + entry_name(i)).c_str()), FR_OK);
  ASSERT_EQ(f_unlink("0:/old"), FR_OK);
  ASSERT_EQ(f_mkdir("0:/new"), FR_OK);
  ASSERT_EQ(write_file("0:/mid", Bytes(100, 'm')), FR_OK);  // a freed cluster, so the chains differ
  std::set<std::string> present;
  for (int i = 100; i < 140; i++) {  // fewer entries than the old folder had
    ASSERT_EQ(write_file("0:/new/" + entry_name(i), {}), FR_OK) << i;
    present.insert(entry_name(i));
  }
  std::set<std::string> gone;
  for (int i = 0; i < 60; i++) gone.insert(entry_name(i));
  expect_folder("0:/new/", present, gone);
  EXPECT_EQ(f_stat("0:/old", nullptr), FR_NO_FILE);
  Bytes mid;
  EXPECT_EQ(read_file("0:/mid", &mid), FR_OK);
  EXPECT_EQ(mid, Bytes(100, 'm'));
  // Whole sectors written straight over what were the old folder's, read
  // back a little at a time through the window.
  Bytes whole(1024);
  for (size_t i = 0; i < whole.size(); i++) whole[i] = static_cast<BYTE>(i * 7);
  ASSERT_EQ(write_file("0:/whole", whole), FR_OK);
  ASSERT_EQ(f_open(&f, "0:/whole", FA_READ), FR_OK);
  Bytes back;
  BYTE piece[100];
  UINT br = 0;
  do {
    ASSERT_EQ(f_read(&f, piece, sizeof piece, &br), FR_OK);
    back.insert(back.end(), piece, piece + br);
  } while (br == sizeof piece);
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(back, whole);
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  expect_folder("0:/new/", present, gone);
  expect_clean_image();
}

// Between two mounts mtools adds and removes names: the next mount sees the
// folder as mtools left it. So does a reformat while mounted.
TEST_P(DirIndexTest, RemountSeesAnotherWritersChanges) {
  ASSERT_EQ(f_mkdir("0:/m"), FR_OK);
  for (int i = 0; i < 40; i++) ASSERT_EQ(write_file("0:/m/" + entry_name(i), {}), FR_OK);
  ASSERT_EQ(f_stat(("0:/m/" + entry_name(1)).c_str(), nullptr), FR_OK);
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  std::string host = path("ADDED.TXT");
  write_host_file(host, {'m'});
  ASSERT_EQ(mtools_status("mcopy", image_, host + " ::/m/ADDED.TXT"), 0);
  ASSERT_EQ(mtools_status("mdel", image_, "'::/m/" + entry_name(1) + "'"), 0);
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  EXPECT_EQ(write_file("0:/m/ADDED.TXT", {'o'}, FA_WRITE | FA_CREATE_NEW), FR_EXIST);
  EXPECT_EQ(f_stat(("0:/m/" + entry_name(1)).c_str(), nullptr), FR_NO_FILE);
  EXPECT_EQ(list_dir("0:/m").size(), 40u);
  MKFS_PARM opt{GetParam().fmt, 0, 0, 0, GetParam().au};
  ASSERT_EQ(f_mkfs("0:", &opt, nullptr, 0), FR_OK);
  EXPECT_EQ(f_stat("0:/m", nullptr), FR_NO_FILE);
  ASSERT_EQ(f_mkdir("0:/m"), FR_OK);
  EXPECT_EQ(f_stat(("0:/m/" + entry_name(2)).c_str(), nullptr), FR_NO_FILE);
  EXPECT_EQ(list_dir("0:/m").size(), 0u);
  expect_clean_image();
}

// With 20,000 names in one folder or spread over 20, after the first
// look-ups have read each folder once, a look-up, a create and a delete each
// read a sector or two, going from folder to folder: the cost of a name
// grows neither with its folder nor with the number of folders in use.
TEST_F(FatFixture, LargeFoldersAreReadOnceNotPerName) {
  constexpr int kNames = 20000;
  for (int folders : {1, 20}) {
    SCOPED_TRACE(std::to_string(folders) + " folders");
    std::string image = format_whole(64 * kMiB, FM_FAT32);
    auto folder = [](int i) {
      char n[16];
      std::snprintf(n, sizeof n, "0:/d%02d", i);
      return std::string(n);
    };
    auto name = [&](int i) {
      char n[16];
      std::snprintf(n, sizeof n, "/f%05d.txt", i);
      return folder(i % folders) + n;
    };
    for (int f = 0; f < folders; f++) ASSERT_EQ(f_mkdir(folder(f).c_str()), FR_OK);
    for (int i = 0; i < kNames; i++) ASSERT_EQ(write_file(name(i), {}, FA_WRITE | FA_CREATE_NEW), FR_OK) << i;
    ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);  // nothing remembered
    for (int f = 0; f < folders; f++) ASSERT_EQ(f_stat(name(f).c_str(), nullptr), FR_OK);
    long before = test_disk_read_count(0);
    constexpr int kOps = 300;
    for (int k = 0; k < kOps / 3; k++) {
      int i = (k * 7919) % kNames;
      ASSERT_EQ(f_stat(name(i).c_str(), nullptr), FR_OK) << i;
      ASSERT_EQ(f_unlink(name(i).c_str()), FR_OK) << i;
      ASSERT_EQ(write_file(name(kNames + k), {}, FA_WRITE | FA_CREATE_NEW), FR_OK) << k;
    }
    EXPECT_LE(test_disk_read_count(0) - before, 2 * kOps);
    EXPECT_EQ(f_stat(name(7919).c_str(), nullptr), FR_NO_FILE);
    EXPECT_EQ(f_stat(name(kNames + 1).c_str(), nullptr), FR_OK);
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    EXPECT_EQ(fsck(image), 0);
    test_disk_close(0);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, DirIndexTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& param) { return std::string(param.param.what); });

}  // namespace
