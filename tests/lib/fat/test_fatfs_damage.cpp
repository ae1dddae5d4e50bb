// A damaged or hostile card: bad boot sectors, broken or looping chains,
// entries pointing outside the volume and random damage end in an error
// result, never a crash or a hang.
#include <cstring>
#include <functional>
#include <random>

#include "fat_fixture.h"

namespace {

// The cluster is the 16-bit start number at bytes 26 and 27 of the entry, which is the whole
// number on the FAT16 volume that build makes.
struct Entry {
  uint64_t offset;  // of the 32-byte entry in the image
  uint32_t cluster;
};

// Tests damage the image through poke while the volume is unmounted and mount it afterwards, so
// that the library meets the damage on the drive and not its own memory of the healthy volume.
class DamageTest : public FatFixture {
 public:  // the damage table's lambdas use these
  // An 8 MiB FAT16 volume with a five-cluster file and a directory of
  // three clusters, unmounted, layout remembered.
  void build() {
    image_ = format_whole(8 * kMiB, FM_FAT);
    cluster_ = fs0_.csize * 512u;
    ASSERT_EQ(write_file("0:/A.BIN", pattern(5 * cluster_, 1)), FR_OK);
    ASSERT_EQ(f_mkdir("0:/D"), FR_OK);
    // Each name takes one long-name entry and one short entry. With "." and ".." that makes 82
    // entries or 2,624 bytes, which is three clusters of 1 KiB.
    for (int i = 0; i < 40; i++) ASSERT_EQ(write_file("0:/D/long name " + std::to_string(i), {'x'}), FR_OK);
    // The layout is counted in sectors; the helpers below need byte offsets into the image.
    fat_ = fs0_.fatbase * 512;
    root_ = fs0_.dirbase * 512;
    data_ = fs0_.database * 512;
    n_fatent_ = fs0_.n_fatent;
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    // The undamaged image must pass first, so that later errors can only come from the damage.
    ASSERT_EQ(fsck(image_), 0);
  }

  Bytes bytes(uint64_t at, size_t n) { return read_host_range(image_, at, n); }

  // Looks up the raw 11-byte name as stored: upper case, padded with spaces, without a dot. Covers
  // the fixed root of 512 entries. When nothing matches, the test is marked failed but goes on
  // with a zeroed Entry.
  Entry root_entry(const char* sfn11) {
    Bytes dir = bytes(root_, 512 * 32);
    for (size_t i = 0; i < dir.size(); i += 32) {
      if (std::memcmp(&dir[i], sfn11, 11) == 0) return {root_ + i, uint32_t(dir[i + 26] | dir[i + 27] << 8)};
    }
    ADD_FAILURE() << "no entry " << sfn11;
    return {};
  }

  // A FAT16 link is two bytes, low byte first, so cluster 5 is at fat_ + 10. Both helpers use the
  // FAT at fatbase only.
  uint32_t fat_get(uint32_t c) {
    Bytes b = bytes(fat_ + 2 * c, 2);
    return b[0] | b[1] << 8;
  }
  void fat_set(uint32_t c, uint32_t v) { poke(image_, fat_ + 2 * c, {BYTE(v), BYTE(v >> 8)}); }
  // Zero hops gives c itself, and two hops give the third cluster. End marks are not checked, so
  // hops must stay within the chain.
  uint32_t chain_at(uint32_t c, int hops) {
    while (hops--) c = fat_get(c);
    return c;
  }

  std::string image_;
  uint32_t cluster_ = 0;
  uint64_t fat_ = 0, root_ = 0, data_ = 0;
  uint32_t n_fatent_ = 0;
};

TEST_F(DamageTest, BadBootSectorsAreNoFileSystem) {
  build();
  Bytes boot = bytes(0, 512);
  struct Case {
    const char* what;
    size_t at;
    Bytes value;
  } cases[] = {
      {"no signature", 510, {0, 0}},
      {"1024-byte sectors", 11, {0x00, 0x04}},
      {"3 sectors per cluster", 13, {3}},
      {"no FAT", 16, {0}},
      {"no root entries", 17, {0, 0}},
      {"FAT size 0", 22, {0, 0}},
      {"bigger than the drive", 19, {0xFF, 0xFF}},
      {"exFAT", 3, {'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '}},
      {"FAT too small for the clusters", 22, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restoring the whole sector first leaves exactly one fault per case.
    poke(image_, 0, boot);
    poke(image_, c.at, c.value);
    EXPECT_EQ(f_mount(&fs0_, "0:", 1), FR_NO_FILESYSTEM);
    FIL f;
    // The failed mount leaves fs0_ registered, so opening a file tries to mount again and must
    // reach the same verdict.
    EXPECT_EQ(f_open(&f, "0:/A.BIN", FA_READ), FR_NO_FILESYSTEM);
  }
  poke(image_, 0, boot);
  // With the original sector back the volume mounts, so nothing of the failed attempts lingers.
  EXPECT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
}

TEST_F(DamageTest, APartitionOutsideTheDriveIsNoFileSystem) {
  // VolToPart is left alone here, so volume 0 looks for partition 1 and volume 1 for partition 2.
  make_drive(4 * kMiB);
  Bytes mbr(512, 0);
  mbr[446 + 4] = 0x0C;
  // Start plus length wraps in 32 bits: 0xFFFFFF00 + 0x1000 gives 0xF00, or sector 3840, which
  // would seem to fit the drive's 8192 sectors.
  le32(mbr, 446 + 8, 0xFFFFFF00);
  le32(mbr, 446 + 12, 0x1000);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  poke(path("card.img"), 0, mbr);
  EXPECT_EQ(f_mount(&fs0_, "0:", 1), FR_NO_FILESYSTEM);
  EXPECT_EQ(f_mount(&fs1_, "1:", 1), FR_NO_FILESYSTEM);  // empty entry
}

TEST_F(DamageTest, BrokenFileChainsAreInternalErrors) {
  struct Case {
    const char* what;
    std::function<void(DamageTest*, Entry)> damage;
    // clang-format off
  } cases[] = {
      {"loop", [](DamageTest* t, Entry a) { t->fat_set(t->chain_at(a.cluster, 2), a.cluster); }},
      {"link past the end", [](DamageTest* t, Entry a) { t->fat_set(a.cluster, 0xFFF0); }},
      {"free cluster in the chain", [](DamageTest* t, Entry a) { t->fat_set(t->chain_at(a.cluster, 1), 0); }},
      {"size beyond the chain",
       [](DamageTest* t, Entry a) {
         Bytes size(4);
         // One cluster more than the five the chain has.
         le32(size, 0, 6 * t->cluster_);
         poke(t->image_, a.offset + 28, size);
       }},
      {"start outside the volume",
       [](DamageTest* t, Entry a) { poke(t->image_, a.offset + 26, {BYTE(t->n_fatent_ + 5), BYTE((t->n_fatent_ + 5) >> 8)}); }},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, because the unlink below changes the volume.
    build();
    c.damage(this, root_entry("A       BIN"));
    ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
    FIL f;
    EXPECT_EQ(f_open(&f, "0:/A.BIN", FA_READ), FR_INT_ERR);
    EXPECT_EQ(f_open(&f, "0:/A.BIN", FA_WRITE | FA_OPEN_APPEND), FR_INT_ERR);
    EXPECT_EQ(f_open(&f, "0:/A.BIN", FA_WRITE), FR_INT_ERR);  // and its lock is not kept
    // Removing is the way out: it never runs away either.
    FRESULT res = f_unlink("0:/A.BIN");
    // A broken chain may not be freed completely, so either result will do, but the entry itself
    // must be gone.
    EXPECT_TRUE(res == FR_OK || res == FR_INT_ERR) << res;
    FILINFO fi;
    EXPECT_EQ(f_stat("0:/A.BIN", &fi), FR_NO_FILE);
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  }
}

TEST_F(DamageTest, ALoopingDirectoryEndsInAnError) {
  build();
  Entry d = root_entry("D          ");
  fat_set(chain_at(d.cluster, 1), d.cluster);  // the second cluster leads back to the first
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  FRESULT res = FR_OK;
  // list_dir stops only at the end of the directory or on an error, so an undetected loop would
  // keep it here forever.
  list_dir("0:/D", &res);
  EXPECT_EQ(res, FR_INT_ERR);
  FILINFO fi;
  // A name that is absent forces the search through every entry and so into the loop.
  EXPECT_EQ(f_stat("0:/D/missing", &fi), FR_INT_ERR);
  EXPECT_EQ(write_file("0:/D/new file", {'x'}), FR_INT_ERR);
  EXPECT_EQ(f_unlink("0:/D"), FR_DENIED);  // not empty: its first entry says so
}

TEST_F(DamageTest, ADirectoryPointingOutsideTheVolumeIsAnError) {
  build();
  Entry d = root_entry("D          ");
  // Start cluster 0xFFF0, low byte first, is far above the clusters of an 8 MiB volume.
  poke(image_, d.offset + 26, {0xF0, 0xFF});
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  DIR dir;
  EXPECT_EQ(f_opendir(&dir, "0:/D"), FR_INT_ERR);
  FILINFO fi;
  EXPECT_EQ(f_stat("0:/D/long name 1", &fi), FR_INT_ERR);
  EXPECT_EQ(f_mkdir("0:/D/sub"), FR_INT_ERR);
  EXPECT_EQ(f_stat("0:/D", &fi), FR_OK);  // the entry itself is readable
}

// Random bytes over the FAT, the directories and the start of the data, then
// every call a user would make. Memory errors show under the sanitizers.
TEST_F(DamageTest, RandomDamageNeverCrashesOrHangs) {
  // One volume for each width of FAT entry: 12, 16 and 32 bits.
  const struct {
    uint64_t mib;
    BYTE fmt;
  } kinds[] = {{2, FM_FAT}, {8, FM_FAT}, {40, FM_FAT32}};
  for (const auto& kind : kinds) {
    std::string base = path("base.img");
    {
      std::string img = format_whole(kind.mib * kMiB, kind.fmt);
      ASSERT_EQ(f_mkdir("0:/dir"), FR_OK);
      ASSERT_EQ(f_mkdir("0:/dir/deeper"), FR_OK);
      for (int i = 0; i < 20; i++) {
        ASSERT_EQ(write_file("0:/dir/file with a long name " + std::to_string(i), pattern(700 * i, i)), FR_OK);
      }
      ASSERT_EQ(write_file("0:/dir/deeper/x.bin", pattern(9000, 1)), FR_OK);
      ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
      test_disk_close(0);
      // Keeps the healthy image aside, since every seed writes to its own copy named card.img.
      std::filesystem::rename(img, base);
    }
    // Read after the unmount, so this relies on fs0_ still holding the layout of the last mount.
    uint64_t first = fs0_.fatbase * 512;
    // The boot sector lies before this range and stays intact. The extra 64 KiB reach into the
    // data area, where FAT32 keeps its root directory.
    uint64_t span = (fs0_.database - fs0_.fatbase) * 512 + 64 * 1024;
    for (unsigned seed = 1; seed <= 20; seed++) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      std::string img = path("card.img");
      std::filesystem::copy_file(base, img, std::filesystem::copy_options::overwrite_existing);
      std::mt19937 rng(seed);
      for (int i = 0; i < 200; i++) {
        poke(img, first + rng() % span, {BYTE(rng())});
      }
      attach_whole(img);
      // Refusing the damaged volume is a valid outcome.
      if (f_mount(&fs0_, "0:", 1) != FR_OK) continue;
      int budget = 3000;  // entries visited, so looping directories cannot multiply
      std::function<void(const std::string&, int)> walk = [&](const std::string& dir, int depth) {
        DIR d;
        if (f_opendir(&d, dir.c_str()) != FR_OK) return;
        FILINFO fi;
        while (budget-- > 0 && f_readdir(&d, &fi) == FR_OK && fi.fname[0]) {
          std::string p = dir + "/" + fi.fname;
          if (fi.fattrib & AM_DIR) {
            // The root is depth 0, so at most five levels are open at once.
            if (depth < 4) walk(p, depth + 1);
            continue;
          }
          FIL f;
          if (f_open(&f, p.c_str(), FA_READ | FA_WRITE) == FR_OK) {
            Bytes buf(4096);
            UINT n = 0;
            while (f_read(&f, buf.data(), static_cast<UINT>(buf.size()), &n) == FR_OK && n > 0) {
            }
            // Seeking past the end of a writable file extends it, which makes the library allocate
            // clusters from the damaged FAT.
            f_lseek(&f, f_size(&f) + 100);
            f_write(&f, buf.data(), 10, &n);
            f_close(&f);
          }
          f_stat(p.c_str(), &fi);
        }
        f_closedir(&d);
      };
      walk("0:", 0);
      // The results of these calls are ignored, as any code is acceptable provided the call
      // returns.
      write_file("0:/dir/new", pattern(5000, seed));
      f_mkdir("0:/dir/newdir");
      f_unlink("0:/dir/deeper/x.bin");
      f_unlink("0:/dir/deeper");
      DWORD nclst = 0;
      FATFS* fs = nullptr;
      f_getfree("0:", &nclst, &fs);
      char label[34];
      f_getlabel("0:", label, nullptr);
      f_setlabel("0:DAMAGED");
      ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    }
  }
}

}  // namespace
