// Names (long names, 8.3 tails, letter case, FAT name rules, paths) and
// directories (listing, rewinding, making, removing, status).
#include <algorithm>
#include <cstring>
#include <random>

#include "fat_fixture.h"

namespace {

class NameDirTest : public FatFixture {
 protected:
  void SetUp() override {
    FatFixture::SetUp();
    image_ = format_whole(8 * kMiB);
  }
  std::string image_;
};

TEST_F(NameDirTest, NamesFollowTheFatRules) {
  struct Case {
    std::string name;
    FRESULT res;
    // clang-format off
  } cases[] = {
      {"plain.txt", FR_OK},
      {"Mixed Case Name With Spaces.json", FR_OK},
      {"a+b,c;d=e[f].g", FR_OK},  // fine in a long name
      {"many.dots.in.name.tar.gz", FR_OK},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", FR_OK},  // UTF-8
      {std::string(255, 'n'), FR_OK},
      {std::string(256, 'n'), FR_INVALID_NAME},
      {".", FR_INVALID_NAME},
      {"..", FR_INVALID_NAME},
      {"a*b", FR_INVALID_NAME},
      {"a?b", FR_INVALID_NAME},
      {"a:b", FR_INVALID_NAME},
      {"a<b", FR_INVALID_NAME},
      {"a>b", FR_INVALID_NAME},
      {"a|b", FR_INVALID_NAME},
      {"a\"b", FR_INVALID_NAME},
      {"a\x01" "b", FR_INVALID_NAME},
      {"bad\xC3(utf8", FR_INVALID_NAME},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_file("0:/" + c.name, {'x'}), c.res);
    if (c.res != FR_OK) continue;
    FILINFO fi;
    ASSERT_EQ(f_stat(("0:/" + c.name).c_str(), &fi), FR_OK);
    EXPECT_EQ(std::string(fi.fname), c.name);
  }
  EXPECT_EQ(f_mkdir("0:/."), FR_INVALID_NAME);
  EXPECT_EQ(f_mkdir("0:/sub"), FR_OK);
  EXPECT_EQ(f_mkdir("0:/sub/.."), FR_INVALID_NAME);
  EXPECT_EQ(fsck(image_), 0);
}

TEST_F(NameDirTest, LookUpIgnoresCaseAndKeepsTheCaseWritten) {
  ASSERT_EQ(f_mkdir("0:/Update"), FR_OK);
  ASSERT_EQ(write_file("0:/Update/Update.JSON", {'{', '}'}), FR_OK);
  EXPECT_EQ(write_file("0:/UPDATE/update.json", {'x'}, FA_WRITE | FA_CREATE_NEW), FR_EXIST);
  Bytes got;
  // The boot path's doubled separator, backslashes and trailing separators.
  for (const char* p :
       {"0:/update/update.json", "0://update/update.json", "0:\\UPDATE\\UPDATE.JSON", "0:/update//Update.Json"}) {
    EXPECT_EQ(read_file(p, &got), FR_OK) << p;
  }
  EXPECT_EQ(list_dir("0:/update/"), std::vector<std::string>{"Update.JSON"});
  EXPECT_EQ(list_dir("0:/"), std::vector<std::string>{"Update"});
  // 8.3 names are found by their own spelling too.
  ASSERT_EQ(write_file("0:/Long File Name.txt", {'1'}), FR_OK);
  EXPECT_EQ(read_file("0:/longfi~1.txt", &got), FR_OK);
  EXPECT_EQ(got, Bytes{'1'});
}

TEST_F(NameDirTest, ShortNamesGetNumberedTails) {
  struct Case {
    const char* name;
    const char* alt;
    // clang-format off
  } cases[] = {
      {"README.TXT", "README.TXT"},
      {"readme2.txt", "README2.TXT"},       // case alone needs no tail
      {"Long File Name.txt", "LONGFI~1.TXT"},
      {"Long File Name Too.txt", "LONGFI~2.TXT"},
      {"longfilename.json", "LONGFI~1.JSO"},
      {".sys_update.txt", "SYS_UP~1.TXT"},
      {"a+b.c", "A_B~1.C"},
      {"\xC3\xA9t\xC3\xA9.txt", "_T_~1.TXT"},
  };
  // clang-format on
  for (const Case& c : cases) {
    ASSERT_EQ(write_file(std::string("0:/") + c.name, {'x'}), FR_OK) << c.name;
    FILINFO fi;
    ASSERT_EQ(f_stat((std::string("0:/") + c.name).c_str(), &fi), FR_OK);
    EXPECT_STREQ(fi.altname, c.alt) << c.name;
    EXPECT_STREQ(fi.fname, c.name);
  }
  // Tails keep counting past one digit, and fill gaps left by removals.
  for (int i = 3; i <= 12; i++) {
    ASSERT_EQ(write_file("0:/Long File Name " + std::to_string(i) + ".txt", {'x'}), FR_OK);
  }
  FILINFO fi;
  ASSERT_EQ(f_stat("0:/Long File Name 12.txt", &fi), FR_OK);
  EXPECT_STREQ(fi.altname, "LONGF~12.TXT");
  ASSERT_EQ(f_unlink("0:/Long File Name Too.txt"), FR_OK);
  ASSERT_EQ(write_file("0:/Long File Name again.txt", {'x'}), FR_OK);
  ASSERT_EQ(f_stat("0:/Long File Name again.txt", &fi), FR_OK);
  EXPECT_STREQ(fi.altname, "LONGFI~2.TXT");
  EXPECT_EQ(fsck(image_), 0);
}

TEST_F(NameDirTest, DirectoriesListRewindAndEndWithAnEmptyName) {
  ASSERT_EQ(f_mkdir("0:/apps_data"), FR_OK);
  ASSERT_EQ(f_mkdir("0:/apps_data/tavo"), FR_OK);
  EXPECT_EQ(f_mkdir("0:/apps_data"), FR_EXIST);
  EXPECT_EQ(f_mkdir("0:/missing/x"), FR_NO_PATH);
  EXPECT_EQ(f_mkdir("0:/"), FR_INVALID_NAME);
  // Enough entries with long names to need several clusters.
  std::vector<std::string> want = {"tavo"};
  for (int i = 0; i < 150; i++) {
    std::string name = "settings file number " + std::to_string(i) + ".json";
    ASSERT_EQ(write_file("0:/apps_data/" + name, pattern(static_cast<size_t>(i), 6)), FR_OK);
    want.push_back(name);
  }
  DIR d;
  ASSERT_EQ(f_opendir(&d, "0:/apps_data"), FR_OK);
  FILINFO fi;
  std::vector<std::string> got;
  while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) {
    got.emplace_back(fi.fname);
    if (got.back() == "tavo") {
      EXPECT_EQ(fi.fattrib & AM_DIR, AM_DIR);
    } else {
      EXPECT_EQ(fi.fsize, std::stoul(got.back().substr(21)));
    }
  }
  EXPECT_EQ(got, want);                  // no "." or ".."
  ASSERT_EQ(f_readdir(&d, &fi), FR_OK);  // stays at the end
  EXPECT_EQ(fi.fname[0], 0);
  ASSERT_EQ(f_readdir(&d, nullptr), FR_OK);  // rewinds
  ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
  EXPECT_STREQ(fi.fname, "tavo");
  ASSERT_EQ(f_closedir(&d), FR_OK);
  EXPECT_EQ(f_readdir(&d, &fi), FR_INVALID_OBJECT);

  EXPECT_EQ(f_opendir(&d, "0:/apps_data/settings file number 1.json"), FR_NO_PATH);
  EXPECT_EQ(f_opendir(&d, "0:/nothing"), FR_NO_PATH);
  EXPECT_EQ(list_dir("0:/apps_data/tavo"), std::vector<std::string>{});
  EXPECT_EQ(fsck(image_), 0);
}

TEST_F(NameDirTest, RemovingADirectoryNeedsItEmpty) {
  ASSERT_EQ(f_mkdir("0:/a"), FR_OK);
  ASSERT_EQ(f_mkdir("0:/a/b"), FR_OK);
  ASSERT_EQ(write_file("0:/a/b/f.txt", {'f'}), FR_OK);
  EXPECT_EQ(f_unlink("0:/a"), FR_DENIED);
  EXPECT_EQ(f_unlink("0:/a/b"), FR_DENIED);
  EXPECT_EQ(f_unlink("0:/a/b/f.txt"), FR_OK);
  EXPECT_EQ(f_unlink("0:/a/b/f.txt"), FR_NO_FILE);
  EXPECT_EQ(f_unlink("0:/a/b"), FR_OK);
  EXPECT_EQ(f_unlink("0:/a"), FR_OK);
  EXPECT_EQ(f_unlink("0:/"), FR_INVALID_NAME);
  EXPECT_EQ(list_dir("0:/"), std::vector<std::string>{});
  EXPECT_EQ(fsck(image_), 0);
}

TEST_F(NameDirTest, StatTellsSizeAttributesAndTime) {
  test_disk_set_time(fat_time(2031, 12, 24, 18, 30, 44));
  ASSERT_EQ(write_file("0:/s.bin", pattern(1234, 7)), FR_OK);
  ASSERT_EQ(f_mkdir("0:/dir"), FR_OK);
  FILINFO fi;
  ASSERT_EQ(f_stat("0:/S.BIN", &fi), FR_OK);
  EXPECT_EQ(fi.fsize, 1234u);
  EXPECT_EQ(fi.fattrib, AM_ARC);
  EXPECT_EQ(fi.fdate, (2031 - 1980) << 9 | 12 << 5 | 24);
  EXPECT_EQ(fi.ftime, 18 << 11 | 30 << 5 | 22);
  ASSERT_EQ(f_stat("0:/dir", &fi), FR_OK);
  EXPECT_EQ(fi.fattrib, AM_DIR);
  EXPECT_EQ(fi.fsize, 0u);
  EXPECT_EQ(f_stat("0:/nope", &fi), FR_NO_FILE);
  EXPECT_EQ(f_stat("0:/nope/x", &fi), FR_NO_PATH);
  EXPECT_EQ(f_stat("0:/", &fi), FR_INVALID_NAME);
  EXPECT_EQ(f_stat("0:/s.bin", nullptr), FR_OK);
}

TEST_F(NameDirTest, AFullFixedRootRefusesMore) {
  // The FAT16 root holds 512 entries; long names take several each.
  FRESULT res = FR_OK;
  int made = 0;
  while ((res = write_file("0:/f" + std::to_string(made), {})) == FR_OK) made++;
  EXPECT_EQ(res, FR_DENIED);
  EXPECT_GT(made, 200);
  EXPECT_LT(made, 512);
  EXPECT_EQ(f_mkdir("0:/one-more-dir"), FR_DENIED);
  FILINFO fi;
  EXPECT_EQ(f_stat("0:/one-more-dir", &fi), FR_NO_FILE);  // nothing left half made
  EXPECT_EQ(fsck(image_), 0);
}

// Look-ups start where the last one in the same folder ended and wrap round:
// every name is still found from any start, also inside a long name whose
// entries a later create put across that start, and a create never makes a
// second entry of a name that exists.
using LookUpTest = FatFixture;

TEST_F(LookUpTest, LookUpsFromAnyStartFindEveryName) {
  for (BYTE fmt : {BYTE(FM_FAT), BYTE(FM_FAT32), BYTE(FM_EXFAT)}) {
    SCOPED_TRACE(int(fmt));
    std::string image = format_whole(64ull << 20, fmt);
    ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) names.push_back("0:/d/entry with a long name " + std::to_string(i));
    for (const auto& n : names) ASSERT_EQ(write_file(n, {'1'}), FR_OK);
    std::vector<std::string> kept;
    for (size_t i = 0; i < names.size(); i++) {
      if (i % 3 == 1) {
        ASSERT_EQ(f_unlink(names[i].c_str()), FR_OK);  // the hint now points just past the hole
        ASSERT_EQ(write_file("0:/d/a longer name that fills the hole and more " + std::to_string(i), {'2'}), FR_OK);
        kept.push_back("0:/d/a longer name that fills the hole and more " + std::to_string(i));
      } else {
        kept.push_back(names[i]);
      }
    }
    std::mt19937 rng(7);
    std::shuffle(kept.begin(), kept.end(), rng);
    for (const auto& n : kept) {
      FILINFO fi;
      ASSERT_EQ(f_stat(n.c_str(), &fi), FR_OK) << n;
      ASSERT_EQ(write_file(n, {'3'}, FA_WRITE | FA_CREATE_NEW), FR_EXIST) << n;
    }
    auto listed = list_dir("0:/d");
    EXPECT_EQ(listed.size(), kept.size());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end());
    // A hint into a folder that is gone, whose cluster a new folder took.
    for (const auto& n : kept) ASSERT_EQ(f_unlink(n.c_str()), FR_OK);
    ASSERT_EQ(f_unlink("0:/d"), FR_OK);
    ASSERT_EQ(f_mkdir("0:/e"), FR_OK);
    ASSERT_EQ(write_file("0:/e/x", {'4'}), FR_OK);
    EXPECT_EQ(write_file("0:/e/x", {'5'}, FA_WRITE | FA_CREATE_NEW), FR_EXIST);
    EXPECT_EQ(list_dir("0:/e").size(), 1u);
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    EXPECT_EQ(run((fmt == FM_EXFAT ? "fsck.exfat -n " : "fsck.fat -n ") + image), 0);
    test_disk_close(0);
  }
}

// A folder that cannot grow, full but for a hole of two neighbours, the
// look-up hint between them: a long name created into the hole lies across
// the hint, and is found from there all the same.
TEST_F(LookUpTest, NameCreatedAcrossTheHintIsFound) {
  for (BYTE fmt : {BYTE(FM_FAT), BYTE(FM_EXFAT)}) {
    SCOPED_TRACE(int(fmt));
    std::string image = format_whole(8 * kMiB, fmt);
    const bool exfat = fmt == FM_EXFAT;
    std::string dir = "0:/";  // FAT16: the fixed root
    if (exfat) {
      ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
      dir = "0:/d/";
      // No cluster left for the folder to grow into.
      FIL f;
      ASSERT_EQ(f_open(&f, "0:/fill", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
      Bytes big(1 << 20, 7);
      UINT bw = 0;
      do ASSERT_EQ(f_write(&f, big.data(), static_cast<UINT>(big.size()), &bw), FR_OK);
      while (bw == big.size());
      ASSERT_EQ(f_close(&f), FR_OK);
    }
    // Names of three entries each (FAT: two long-name entries and the 8.3
    // one; exFAT: file, stream and one name entry), until the folder is full.
    std::vector<std::string> names;
    for (int i = 0;; i++) {
      std::string n = dir + "entry nr " + std::to_string(1000 + i);
      if (write_file(n, {}) != FR_OK) break;  // empty: they take no cluster
      names.push_back(n);
    }
    ASSERT_GT(names.size(), 20u);
    size_t k = names.size() / 2;
    ASSERT_EQ(f_unlink(names[k + 1].c_str()), FR_OK);
    ASSERT_EQ(f_unlink(names[k].c_str()), FR_OK);  // the hint: between the two
    // Five (FAT) or four (exFAT) entries: only the hole holds them.
    std::string wide = dir + "a name long enough for more entries";
    ASSERT_EQ(write_file(wide, {}), FR_OK);
    FILINFO fi;
    EXPECT_EQ(f_stat(wide.c_str(), &fi), FR_OK);
    EXPECT_EQ(write_file(wide, {'3'}, FA_WRITE | FA_CREATE_NEW), FR_EXIST);
    EXPECT_EQ(list_dir(dir).size(), names.size() - 1);
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    EXPECT_EQ(run((exfat ? "fsck.exfat -n " : "fsck.fat -n ") + image), 0);
    test_disk_close(0);
  }
}

// Names another system left that could not be opened by what they would
// list as (a 0 byte inside an 8.3 name, a long name with a "/" or ending in
// a space) are not offered as they are: the 8.3 name stands in, or the entry
// is not listed; a create never makes a second entry listed the same.
TEST_F(NameDirTest, EveryListedNameOpensItsEntry) {
  ASSERT_EQ(write_file("0:/AB.TXT", {'1'}), FR_OK);
  ASSERT_EQ(write_file("0:/plain name.txt", {'2'}), FR_OK);
  ASSERT_EQ(write_file("0:/other one.txt", {'3'}), FR_OK);
  uint64_t root = fs0_.dirbase * 512;
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  Bytes dir = read_host_range(image_, root, 512);
  auto at = [&](const char* sfn11) {
    for (size_t i = 0; i < dir.size(); i += 32) {
      if (std::memcmp(&dir[i], sfn11, 11) == 0) return root + i;
    }
    ADD_FAILURE() << sfn11;
    return root;
  };
  poke(image_, at("AB      TXT") + 1, {0x00});
  poke(image_, at("PLAINN~1TXT") - 32 + 1, {'/', 0});   // "/lain name.txt"
  poke(image_, at("OTHERO~1TXT") - 32 + 30, {' ', 0});  // "other one.tx "
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  auto names = list_dir("0:/");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"OTHERO~1.TXT", "PLAINN~1.TXT"}));
  for (const auto& n : names) EXPECT_EQ(f_stat(("0:/" + n).c_str(), nullptr), FR_OK) << n;
  ASSERT_EQ(write_file("0:/A", {'4'}), FR_OK);
  names = list_dir("0:/");
  EXPECT_EQ(std::count(names.begin(), names.end(), "A"), 1);
}

}  // namespace
