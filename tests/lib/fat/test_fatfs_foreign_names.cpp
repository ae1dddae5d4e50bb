// Names that another system, or damage, left on a card and that a path
// cannot spell: each name the library lists must open the entry it lists,
// and creating a file never makes a second entry listed under a name that
// is already there.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "fat_fixture.h"

namespace {

struct Patch {
  const char* label;
  Bytes find;  // bytes that locate the entry in the image
  size_t at;   // offset of the patched byte from the start of `find`
  BYTE value;
  const char* naive;  // the name a careless listing would show for it
};

// mcopy writes "Abcde" as one long-name entry, its five UTF-16 units at
// entry offsets 1, 3, 5, 7 and 9 (the attribute 0x0F follows), and
// "ABXCD.TXT" as a bare 8.3 entry.
const Bytes kLongName = {'A', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0, 0x0F};
const Bytes kShortName = {'A', 'B', 'X', 'C', 'D', ' ', ' ', ' ', 'T', 'X', 'T'};

// clang-format off
const Patch kPatches[] = {
    {"ShortNameWithNul", kShortName, 2, 0x00, "AB"},
    {"LongNameEndingInSpace", kLongName, 8, ' ', "Abcd "},
    {"LongNameEndingInDot", kLongName, 8, '.', "Abcd."},
    {"LongNameWithSlash", kLongName, 4, '/', "Ab/de"},
    {"LongNameWithBackslash", kLongName, 4, '\\', "Ab\\de"},
    {"LongNameWithStar", kLongName, 4, '*', "Ab*de"},
    {"LongNameWithControl", kLongName, 4, 0x01, "Ab\x01" "de"},
};
// clang-format on

void PrintTo(const Patch& p, std::ostream* os) { *os << p.label; }

struct Listed {
  std::string name;
  FSIZE_t size;
  BYTE attr;
};

std::vector<Listed> list_root() {
  std::vector<Listed> out;
  DIR d;
  EXPECT_EQ(f_opendir(&d, "0:/"), FR_OK);
  FILINFO fi;
  while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) out.push_back({fi.fname, fi.fsize, fi.fattrib});
  f_closedir(&d);
  return out;
}

std::string folded(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class ForeignNamesTest : public FatFixture, public ::testing::WithParamInterface<Patch> {
 protected:
  // A FAT16 card made and filled by the distribution's tools, then patched.
  void build(const Patch& patch) {
    image_ = path("foreign.img");
    ASSERT_EQ(run("mkfs.fat -C -F 16 " + image_ + " 16384"), 0);
    for (auto& [name, size] :
         std::vector<std::pair<std::string, size_t>>{{"Abcde", 11}, {"ABXCD.TXT", 22}, {"OTHER.TXT", 33}}) {
      std::string host = path("src");
      write_host_file(host, pattern(size, static_cast<unsigned>(size)));
      ASSERT_EQ(mtools_status("mcopy", image_, host + " ::/" + name), 0) << name;
    }
    Bytes all = read_host_range(image_, 0, 1 << 20);
    auto it = std::search(all.begin(), all.end(), patch.find.begin(), patch.find.end());
    ASSERT_NE(it, all.end()) << "entry not found";
    poke(image_, static_cast<uint64_t>(it - all.begin()) + patch.at, {patch.value});
    attach_whole(image_);
    ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  }
  std::string image_;
};

// Every listed name reaches the entry listed under it (same size and kind),
// and a create under it finds the entry instead of adding one.
void expect_listing_opens_its_entries() {
  for (const Listed& l : list_root()) {
    FILINFO fi{};
    std::string p = "0:/" + l.name;
    ASSERT_EQ(f_stat(p.c_str(), &fi), FR_OK) << "listed \"" << l.name << "\" does not open";
    EXPECT_EQ(fi.fsize, l.size) << l.name;
    EXPECT_EQ(fi.fattrib, l.attr) << l.name;
    FIL f;
    FRESULT created = f_open(&f, p.c_str(), FA_WRITE | FA_CREATE_NEW);
    EXPECT_EQ(created, FR_EXIST) << l.name;
    if (created == FR_OK) f_close(&f);
  }
}

TEST_P(ForeignNamesTest, EveryListedNameOpensItsEntry) {
  build(GetParam());
  expect_listing_opens_its_entries();
  // The untouched files are listed and open as ever.
  std::set<std::string> names;
  for (const Listed& l : list_root()) names.insert(l.name);
  EXPECT_TRUE(names.count("OTHER.TXT")) << ::testing::PrintToString(names);
}

TEST_P(ForeignNamesTest, CreatingTheNaiveNameMakesNoSecondEntryOfTheSameName) {
  build(GetParam());
  FIL f;
  std::string p = std::string("0:/") + GetParam().naive;
  if (f_open(&f, p.c_str(), FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
    UINT bw = 0;
    EXPECT_EQ(f_write(&f, "new", 3, &bw), FR_OK);
    EXPECT_EQ(f_close(&f), FR_OK);
  }
  std::multiset<std::string> seen;
  for (const Listed& l : list_root()) seen.insert(folded(l.name));
  for (const std::string& n : seen) EXPECT_EQ(seen.count(n), 1u) << "\"" << n << "\" is listed twice";
  expect_listing_opens_its_entries();
}

INSTANTIATE_TEST_SUITE_P(Damage, ForeignNamesTest, ::testing::ValuesIn(kPatches),
                         [](const ::testing::TestParamInfo<Patch>& p) { return std::string(p.param.label); });

}  // namespace
