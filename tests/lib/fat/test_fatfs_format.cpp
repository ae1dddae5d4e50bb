// Formatting and partitioning: FAT types by size, the card's two partitions,
// labels and free space.
#include "fat_fixture.h"

namespace {

using FormatTest = FatFixture;

// Each round formats a new drive, then has fsck and mcopy read the image with no offset, so the
// volume must start at sector 0 rather than inside a partition.
TEST_F(FormatTest, TheFormatCallPicksTheTypeBySize) {
  struct Case {
    uint64_t mib;
    BYTE fmt;
    // Cluster size in bytes; 0 leaves the choice to f_mkfs. With 4096, 8 MiB makes at most 2048
    // clusters, fewer than the 4085 FAT16 needs, hence FAT12. FAT32 needs 65525, and even 512-byte
    // clusters give 8 MiB only 16384.
    DWORD au;
    FRESULT res;
    BYTE type;
    // clang-format off
  } cases[] = {
      {2, FM_ANY, 0, FR_OK, FS_FAT12},
      {8, FM_ANY, 0, FR_OK, FS_FAT16},
      {8, FM_FAT, 0, FR_OK, FS_FAT16},
      {8, FM_FAT, 4096, FR_OK, FS_FAT12},  // big clusters, few of them
      {40, FM_FAT32, 0, FR_OK, FS_FAT32},
      {200, FM_ANY, 0, FR_OK, FS_FAT32},
      {200, FM_FAT, 0, FR_OK, FS_FAT16},
      {8, FM_FAT32, 0, FR_MKFS_ABORTED, 0},  // too small for FAT32
      {8, FM_FAT, 128 * 1024, FR_INVALID_PARAMETER, 0},  // FAT clusters end at 64 KiB; exFAT formats: test_fatfs_exfat
      {8, 0x08, 0, FR_INVALID_PARAMETER, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mib) + " MiB fmt " + std::to_string(c.fmt));
    std::string image = make_drive(c.mib * kMiB);
    // Partition number 0 ties the volume to no MBR entry of the drive.
    VolToPart[0] = {0, 0};
    MKFS_PARM opt{c.fmt, 0, 0, 0, c.au};
    ASSERT_EQ(f_mkfs("0:", &opt, nullptr, 0), c.res);
    if (c.res != FR_OK) continue;
    ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
    EXPECT_EQ(fs0_.fs_type, c.type);
    ASSERT_EQ(f_mkdir("0:/dir"), FR_OK);
    // Enough clusters for FAT12 entries to straddle a FAT sector.
    Bytes data = pattern(500000, 1);
    // A FAT12 entry takes 1.5 bytes, so entry 341 begins in byte 511 and ends in the next sector.
    // With clusters of up to 1 KiB the file is long enough to use it.
    ASSERT_EQ(write_file("0:/dir/Some Long Name.bin", data), FR_OK);
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    EXPECT_EQ(fsck(image), 0);
    std::string out = path("out.bin");
    // -n overwrites without asking: out.bin is still there from the round before.
    EXPECT_EQ(mtools_status("mcopy", image, "-n \"::/dir/Some Long Name.bin\" " + out), 0);
    EXPECT_EQ(read_host_file(out), data);
  }
}

TEST_F(FormatTest, TheCardGetsTwoPartitionsWithTheirOwnFileSystems) {
  // Large enough for the real sizes; sparse on the host.
  std::string image = make_drive(300 * kMiB);
  LBA_t sectors = 300 * kMiB / 512;
  // In sectors, ended by 0. The first is 256 MiB; the second ignores the 2048 sectors in front of
  // the first, so it is 2048 too long for the drive.
  const LBA_t sizes[] = {0x80000, sectors - 0x80000, 0};
  ASSERT_EQ(f_fdisk(0, sizes, nullptr), FR_OK);
  Bytes mbr = read_host_range(image, 0, 512);
  auto le = [&](size_t at) {
    // The top byte is widened before the shift, since 0x80 or more would run into the sign bit of
    // an int.
    return uint32_t(mbr[at]) | mbr[at + 1] << 8 | mbr[at + 2] << 16 | uint32_t(mbr[at + 3]) << 24;
  };
  // The partition table starts at byte 446 with 16 bytes an entry: first sector at +8, sector
  // count at +12.
  EXPECT_EQ(le(446 + 8), 2048u);
  EXPECT_EQ(le(446 + 12), 0x80000u);
  EXPECT_EQ(le(462 + 8), 2048u + 0x80000u);
  // 614400 - 2048 - 524288 leaves 88064 sectors, 43 MiB.
  EXPECT_EQ(le(462 + 12), sectors - 2048 - 0x80000);  // cut to fit
  EXPECT_EQ(le(478 + 12), 0u);

  ASSERT_EQ(f_mkfs("0:", nullptr, nullptr, 0), FR_OK);
  ASSERT_EQ(f_mkfs("1:", nullptr, nullptr, 0), FR_OK);
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  ASSERT_EQ(f_mount(&fs1_, "1:", 1), FR_OK);
  EXPECT_EQ(fs0_.fs_type, FS_FAT32);
  EXPECT_EQ(fs1_.fs_type, FS_FAT16);
  // The backup partition passes the size check of the start-up.
  DWORD free0 = 0;
  FATFS* fs = nullptr;
  ASSERT_EQ(f_getfree("0:", &free0, &fs), FR_OK);
  // Cluster numbers start at 2, so n_fatent is two more than the number of clusters.
  uint64_t total = uint64_t(fs->n_fatent - 2) * fs->csize * 512;
  EXPECT_LE(total, 0x200FFFFFu);
  EXPECT_GT(total, 250 * kMiB);
  EXPECT_EQ(free0, fs->n_fatent - 3);  // the root takes one cluster

  ASSERT_EQ(f_setlabel("0:Tessand SD"), FR_OK);
  ASSERT_EQ(f_setlabel("1:Tessand SD"), FR_OK);
  ASSERT_EQ(write_file("0:/backup.txt", {'b'}), FR_OK);
  ASSERT_EQ(write_file("1:/ext.txt", {'e'}), FR_OK);
  // Formatting one leaves the other alone.
  ASSERT_EQ(f_mkfs("1:", nullptr, nullptr, 0), FR_OK);
  char label[34];
  ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
  EXPECT_STREQ(label, "TESSAND SD");
  // No f_mount follows the second format: the next access mounts the new volume by itself.
  ASSERT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
  EXPECT_STREQ(label, "");
  Bytes got;
  EXPECT_EQ(read_file("0:/backup.txt", &got), FR_OK);
  EXPECT_EQ(read_file("1:/ext.txt", &got), FR_NO_FILE);
  ASSERT_EQ(write_file("1:/ext.txt", {'e'}), FR_OK);
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  ASSERT_EQ(f_mount(nullptr, "1:", 0), FR_OK);

  // Both partitions as other systems see them.
  uint64_t off0 = 2048 * 512ULL;
  uint64_t off1 = (2048 + 0x80000) * 512ULL;
  EXPECT_NE(mtools("mdir", image, "-b ::/", off0).find("backup.txt"), std::string::npos);
  EXPECT_NE(mtools("mdir", image, "-b ::/", off1).find("ext.txt"), std::string::npos);
  EXPECT_NE(mtools("mlabel", image, "-s ::", off0).find("TESSAND SD"), std::string::npos);
  std::string part = path("part0.img");
  // Skipping 1 MiB and copying 256 matches the first partition's 2048 and 0x80000 sectors; change
  // them together.
  ASSERT_EQ(run("dd if=" + image + " of=" + part + " bs=1M skip=1 count=256 conv=sparse status=none"), 0);
  EXPECT_EQ(fsck(part), 0);
}

TEST_F(FormatTest, PartitionSizesMustFitTheDrive) {
  make_drive(4 * kMiB);
  // The drive has 8192 sectors, so the first size alone uses it up.
  const LBA_t too_late[] = {8192, 100, 0};  // the second starts past the end
  EXPECT_EQ(f_fdisk(0, too_late, nullptr), FR_INVALID_PARAMETER);
  const LBA_t none[] = {0};
  EXPECT_EQ(f_fdisk(0, none, nullptr), FR_INVALID_PARAMETER);
  EXPECT_EQ(f_mkfs("0:", nullptr, nullptr, 0), FR_MKFS_ABORTED);  // no partition table yet
  test_disk_force_status(0, STA_PROTECT);
  // 2048 + 4000 sectors would fit, so only the write protection can refuse this.
  const LBA_t one[] = {4000, 0};
  EXPECT_EQ(f_fdisk(0, one, nullptr), FR_WRITE_PROTECTED);
  test_disk_force_status(0, 0);
}

TEST_F(FormatTest, LabelsAreStoredInUpperCaseAndCanBeRemoved) {
  std::string image = format_whole(8 * kMiB);
  // Starts non-empty, so the check below shows that f_getlabel wrote the empty string.
  char label[34] = "x";
  DWORD vsn = 0;
  ASSERT_EQ(f_getlabel("0:", label, &vsn), FR_OK);
  EXPECT_STREQ(label, "");
  EXPECT_NE(vsn, 0u);
  ASSERT_EQ(f_setlabel("0:Tessand SD"), FR_OK);
  ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
  EXPECT_STREQ(label, "TESSAND SD");
  // In turn: 12 characters where 11 fit, a dot, a star, a leading space and a non-ASCII letter.
  for (const char* bad : {"0:twelve chars", "0:a.b", "0:a*b", "0: lead", "0:\xC3\xA9"}) {
    EXPECT_EQ(f_setlabel(bad), FR_INVALID_NAME) << bad;
  }
  ASSERT_EQ(f_setlabel("0:NEW"), FR_OK);
  ASSERT_EQ(write_file("0:/f.txt", {'x'}), FR_OK);  // labels do not get in the way of files
  // The label is itself an entry in the root directory, which a listing has to skip.
  EXPECT_EQ(list_dir("0:/"), std::vector<std::string>{"f.txt"});
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  EXPECT_NE(mtools("mlabel", image, "-s ::").find("NEW"), std::string::npos);
  EXPECT_EQ(fsck(image), 0);
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  // A drive with no text after it removes the label.
  ASSERT_EQ(f_setlabel("0:"), FR_OK);
  ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
  EXPECT_STREQ(label, "");
  EXPECT_EQ(fsck(image), 0);
}

TEST_F(FormatTest, FreeSpaceIsRememberedOnFat32) {
  std::string image = format_whole(40 * kMiB, FM_FAT32);
  DWORD free0 = 0;
  FATFS* fs = nullptr;
  ASSERT_EQ(f_getfree("0:", &free0, &fs), FR_OK);
  DWORD cluster = fs->csize * 512u;
  // Exactly five clusters; the new directory entries fit in the cluster the root already has.
  ASSERT_EQ(write_file("0:/f.bin", pattern(5 * cluster, 2)), FR_OK);
  // Mounting again drops the count held in memory. free_clst is checked before f_getfree, which
  // could count the FAT itself and hide a stale FSInfo.
  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
  EXPECT_EQ(fs0_.free_clst, free0 - 5);  // from the FSInfo sector
  DWORD free1 = 0;
  ASSERT_EQ(f_getfree("0:", &free1, &fs), FR_OK);
  EXPECT_EQ(free1, free0 - 5);
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  EXPECT_EQ(fsck(image), 0);  // also checks the FSInfo count
}

}  // namespace
