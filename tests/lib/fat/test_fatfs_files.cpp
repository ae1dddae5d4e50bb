// Files: open modes, reading and writing, seeking, truncating, locks, a full
// volume, mounting and handles.
#include "fat_fixture.h"

namespace {

// Drives the FAT library through its public calls and checks result codes, sizes, positions and
// free cluster counts, often followed by a look at the volume with a checker from outside. Every
// test starts on a newly formatted small volume, mounted as drive 0, so none depends on files left
// by another. The usual path is to write through one handle, close it, then read back through a
// new one and compare with bytes built in memory. The last test formats the drive again for each
// file system it covers and runs the checker matching that format.
class FileTest : public FatFixture {
 protected:
  void SetUp() override {
    FatFixture::SetUp();
    // The FAT type matters to the cluster counts below: a FAT16 root directory lies outside the
    // data area, so a new file in the root costs no cluster beyond its own data.
    image_ = format_whole(8 * kMiB);  // FAT16
  }
  // Host path of the image behind drive 0, kept so that a test can hand it to fsck.
  std::string image_;
};

TEST_F(FileTest, OpenModesActAsTheirNamesSay) {
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  // Size and pos are compared only where res is FR_OK; the zeros in the failing rows are never
  // looked at.
  struct Case {
    const char* what;
    BYTE mode;
    bool exists;
    FRESULT res;
    FSIZE_t size;  // after open
    FSIZE_t pos;
  } cases[] = {
      {"read missing", FA_READ, false, FR_NO_FILE, 0, 0},
      {"open existing missing", FA_READ | FA_WRITE, false, FR_NO_FILE, 0, 0},
      {"read existing", FA_READ, true, FR_OK, 5, 0},
      {"create new on existing", FA_WRITE | FA_CREATE_NEW, true, FR_EXIST, 0, 0},
      {"create new on missing", FA_WRITE | FA_CREATE_NEW, false, FR_OK, 0, 0},
      {"create always truncates", FA_WRITE | FA_CREATE_ALWAYS, true, FR_OK, 0, 0},
      {"open always keeps", FA_READ | FA_WRITE | FA_OPEN_ALWAYS, true, FR_OK, 5, 0},
      {"open always creates", FA_WRITE | FA_OPEN_ALWAYS, false, FR_OK, 0, 0},
      {"append goes to the end", FA_WRITE | FA_OPEN_APPEND, true, FR_OK, 5, 5},
      {"append creates", FA_WRITE | FA_OPEN_APPEND, false, FR_OK, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row left. The result is ignored because the file may well not
    // exist, as after the "missing" rows.
    f_unlink("0:/m.txt");
    if (c.exists) {
      ASSERT_EQ(write_file("0:/m.txt", hello), FR_OK);
    }
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/m.txt", c.mode), c.res);
    // A refused open leaves nothing to measure or close.
    if (c.res != FR_OK) continue;
    EXPECT_EQ(f_size(&f), c.size);
    EXPECT_EQ(f_tell(&f), c.pos);
    EXPECT_EQ(f_close(&f), FR_OK);
  }
  // Appending adds to what is there.
  ASSERT_EQ(write_file("0:/m.txt", hello), FR_OK);
  // The mode argument replaces the helper's default, which starts the file afresh: 5 bytes and 5
  // more give the 10 expected below.
  ASSERT_EQ(write_file("0:/m.txt", hello, FA_WRITE | FA_OPEN_APPEND), FR_OK);
  Bytes got;
  ASSERT_EQ(read_file("0:/m.txt", &got), FR_OK);
  EXPECT_EQ(std::string(got.begin(), got.end()), "hellohello");
}

TEST_F(FileTest, DataSurvivesOddChunksAcrossSectorsAndClusters) {
  Bytes data = pattern(70001, 1);  // many clusters, ends mid-sector
  FIL f;
  ASSERT_EQ(f_open(&f, "0:/data.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
  // The sizes sit on and around the 512-byte sector. 1 + 511 fills one sector, 512 is a whole one,
  // and 513 ends at byte 1537, one into the fourth, so the 3000 and 4096 that follow start off a
  // sector boundary.
  size_t chunks[] = {1, 511, 512, 513, 3000, 4096, 20000};
  size_t off = 0;
  for (int i = 0; off < data.size(); i++) {
    // One round of the seven sizes is 28633 bytes. In the third round 4102 bytes are left when
    // 20000 comes up, so the last write is cut to that.
    UINT n = static_cast<UINT>(std::min(chunks[i % 7], data.size() - off));
    UINT bw = 0;
    ASSERT_EQ(f_write(&f, data.data() + off, n, &bw), FR_OK);
    ASSERT_EQ(bw, n);
    off += n;
  }
  EXPECT_EQ(f_size(&f), data.size());
  EXPECT_TRUE(f_eof(&f));
  ASSERT_EQ(f_close(&f), FR_OK);

  ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);  // nothing cached survives
  ASSERT_EQ(f_open(&f, "0:/data.bin", FA_READ), FR_OK);
  Bytes back(data.size() + 100);
  off = 0;
  // Starting at 513 instead of 1 makes the reads split the file at other places than the writes
  // did.
  for (int i = 3; off < data.size(); i++) {
    UINT br = 0;
    // The request is not cut to what is left: the last one asks for 20000 bytes with 5126 to go.
    // The read has to stop at the end of the file and report the smaller count.
    ASSERT_EQ(f_read(&f, back.data() + off, static_cast<UINT>(chunks[i % 7]), &br), FR_OK);
    ASSERT_GT(br, 0u);
    off += br;
  }
  // Preset to a non-zero value, so the 0 below must have been stored by the call.
  UINT br = 1;
  EXPECT_EQ(f_read(&f, back.data(), 10, &br), FR_OK);
  EXPECT_EQ(br, 0u);  // at the end
  // Drops the 100 spare bytes, which would make the comparison fail.
  back.resize(off);
  EXPECT_EQ(back, data);
  EXPECT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(fsck(image_), 0);
}

TEST_F(FileTest, SeekingInsideOverwritesAndPastTheEndExtendsWithZeros) {
  ASSERT_EQ(write_file("0:/s.bin", pattern(3000, 2)), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "0:/s.bin", FA_READ), FR_OK);
  EXPECT_EQ(f_lseek(&f, 10000), FR_OK);  // read-only: stops at the end
  EXPECT_EQ(f_tell(&f), 3000u);
  ASSERT_EQ(f_close(&f), FR_OK);

  ASSERT_EQ(f_open(&f, "0:/s.bin", FA_READ | FA_WRITE), FR_OK);
  ASSERT_EQ(f_lseek(&f, 1000), FR_OK);
  UINT bw = 0;
  ASSERT_EQ(f_write(&f, "XY", 2, &bw), FR_OK);
  // In a writable handle the seek alone moves the size from 3000 to 9000, before any byte is
  // written there.
  ASSERT_EQ(f_lseek(&f, 9000), FR_OK);
  EXPECT_EQ(f_tell(&f), 9000u);
  EXPECT_EQ(f_size(&f), 9000u);
  ASSERT_EQ(f_write(&f, "end", 3, &bw), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);

  Bytes want = pattern(3000, 2);
  want[1000] = 'X';
  want[1001] = 'Y';
  // Bytes 3000 to 8999 were never written by the test and must read as zeros; "end" then brings
  // the file to 9003 bytes.
  want.resize(9000, 0);
  want.insert(want.end(), {'e', 'n', 'd'});
  Bytes got;
  ASSERT_EQ(read_file("0:/s.bin", &got), FR_OK);
  EXPECT_EQ(got, want);
  EXPECT_EQ(fsck(image_), 0);
}

TEST_F(FileTest, TruncateGivesClustersBack) {
  DWORD free0 = 0;
  FATFS* fs = nullptr;
  ASSERT_EQ(f_getfree("0:", &free0, &fs), FR_OK);
  DWORD cluster = fs->csize * 512u;
  // Exactly ten clusters, with no partial one, so the free count must drop by ten.
  ASSERT_EQ(write_file("0:/t.bin", pattern(10 * cluster, 3)), FR_OK);
  DWORD free1 = 0;
  ASSERT_EQ(f_getfree("0:", &free1, &fs), FR_OK);
  EXPECT_EQ(free1, free0 - 10);

  FIL f;
  ASSERT_EQ(f_open(&f, "0:/t.bin", FA_READ | FA_WRITE), FR_OK);
  // One byte into the third cluster: that cluster has to stay, so three of the ten remain in use
  // and seven come back.
  ASSERT_EQ(f_lseek(&f, 2 * cluster + 1), FR_OK);
  ASSERT_EQ(f_truncate(&f), FR_OK);
  EXPECT_EQ(f_size(&f), 2u * cluster + 1);
  ASSERT_EQ(f_close(&f), FR_OK);
  DWORD free2 = 0;
  ASSERT_EQ(f_getfree("0:", &free2, &fs), FR_OK);
  EXPECT_EQ(free2, free0 - 3);

  ASSERT_EQ(f_open(&f, "0:/t.bin", FA_WRITE), FR_OK);
  ASSERT_EQ(f_truncate(&f), FR_OK);  // at 0: no clusters at all
  ASSERT_EQ(f_close(&f), FR_OK);
  ASSERT_EQ(f_getfree("0:", &free2, &fs), FR_OK);
  EXPECT_EQ(free2, free0);
  EXPECT_EQ(fsck(image_), 0);
}

TEST_F(FileTest, HandlesRefuseWhatTheirModeDoesNotAllow) {
  ASSERT_EQ(write_file("0:/r.txt", {'a'}), FR_OK);
  FIL f;
  char buf[4];
  UINT n = 0;
  ASSERT_EQ(f_open(&f, "0:/r.txt", FA_READ), FR_OK);
  EXPECT_EQ(f_write(&f, "x", 1, &n), FR_DENIED);
  EXPECT_EQ(f_truncate(&f), FR_DENIED);
  ASSERT_EQ(f_close(&f), FR_OK);
  ASSERT_EQ(f_open(&f, "0:/r.txt", FA_WRITE), FR_OK);
  EXPECT_EQ(f_read(&f, buf, 1, &n), FR_DENIED);
  ASSERT_EQ(f_close(&f), FR_OK);
  // A closed handle is no handle.
  EXPECT_EQ(f_read(&f, buf, 1, &n), FR_INVALID_OBJECT);
  EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
  ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
  EXPECT_EQ(f_open(&f, "0:/d", FA_READ), FR_NO_FILE);
  // The same folder answers differently by mode: a plain read finds no file of that name, while
  // creating over it is denied.
  EXPECT_EQ(f_open(&f, "0:/d", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
  EXPECT_EQ(f_open(&f, "0:/", FA_READ), FR_INVALID_NAME);
  EXPECT_EQ(f_open(&f, "0:/nodir/x.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_NO_PATH);
  EXPECT_EQ(f_open(&f, "0:/r.txt/x.txt", FA_READ), FR_NO_PATH);
}

TEST_F(FileTest, OpenObjectsAreLockedAgainstConflictingUse) {
  ASSERT_EQ(write_file("0:/l.txt", {'a'}), FR_OK);
  ASSERT_EQ(f_mkdir("0:/dir"), FR_OK);
  FIL r1, r2, w;
  ASSERT_EQ(f_open(&r1, "0:/l.txt", FA_READ), FR_OK);
  // The other spelling shows that the lock belongs to the file found, not to the path text used to
  // open it.
  ASSERT_EQ(f_open(&r2, "0:/L.TXT", FA_READ), FR_OK);  // readers share
  EXPECT_EQ(f_open(&w, "0:/L.txt", FA_WRITE), FR_LOCKED);
  EXPECT_EQ(f_open(&w, "0:/l.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_LOCKED);
  EXPECT_EQ(f_unlink("0:/l.txt"), FR_LOCKED);
  ASSERT_EQ(f_close(&r1), FR_OK);
  ASSERT_EQ(f_close(&r2), FR_OK);
  ASSERT_EQ(f_open(&w, "0:/l.txt", FA_WRITE), FR_OK);
  // A writer excludes readers as well, so r1 is refused until w is closed.
  EXPECT_EQ(f_open(&r1, "0:/l.txt", FA_READ), FR_LOCKED);
  ASSERT_EQ(f_close(&w), FR_OK);

  DIR d;
  ASSERT_EQ(f_opendir(&d, "0:/dir"), FR_OK);
  EXPECT_EQ(f_unlink("0:/dir"), FR_LOCKED);
  ASSERT_EQ(f_closedir(&d), FR_OK);
  EXPECT_EQ(f_unlink("0:/dir"), FR_OK);
  EXPECT_EQ(f_unlink("0:/l.txt"), FR_OK);
}

TEST_F(FileTest, AFullVolumeWritesShortWithOk) {
  FIL f;
  ASSERT_EQ(f_open(&f, "0:/big.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
  Bytes block = pattern(64 * 1024, 4);
  UINT bw = 0;
  FSIZE_t total = 0;
  // A short count is the only sign of a full volume, since the result stays FR_OK. The loop also
  // ends if the space was an exact multiple of 64 KiB, with a last count of 0.
  do {
    ASSERT_EQ(f_write(&f, block.data(), static_cast<UINT>(block.size()), &bw), FR_OK);
    total += bw;
  } while (bw == block.size());
  ASSERT_EQ(f_write(&f, block.data(), 1, &bw), FR_OK);
  EXPECT_EQ(bw, 0u);
  EXPECT_EQ(f_size(&f), total);
  EXPECT_EQ(f_lseek(&f, FSIZE_t{1} << 40), FR_OK);  // extending stops where the space ends
  EXPECT_EQ(f_tell(&f), total);
  ASSERT_EQ(f_close(&f), FR_OK);
  DWORD free_clusters = 1;
  FATFS* fs = nullptr;
  ASSERT_EQ(f_getfree("0:", &free_clusters, &fs), FR_OK);
  EXPECT_EQ(free_clusters, 0u);
  // The FAT has two reserved entries ahead of the data clusters, hence the - 2. The file owns
  // every data cluster, which is why the mkdir below, needing one for the new folder, is denied.
  EXPECT_EQ(total, FSIZE_t{fs->n_fatent - 2} * fs->csize * 512);
  EXPECT_EQ(f_mkdir("0:/more"), FR_DENIED);
  EXPECT_EQ(fsck(image_), 0);
  EXPECT_EQ(f_unlink("0:/big.bin"), FR_OK);
  ASSERT_EQ(f_getfree("0:", &free_clusters, &fs), FR_OK);
  EXPECT_EQ(free_clusters, fs->n_fatent - 2);
}

TEST_F(FileTest, MountingRegistersNowOrOnFirstUseAndUnmountEndsHandles) {
  ASSERT_EQ(write_file("0:/a.txt", {'a'}), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "0:/a.txt", FA_READ), FR_OK);
  ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
  char c = 0;
  UINT n = 0;
  EXPECT_EQ(f_read(&f, &c, 1, &n), FR_INVALID_OBJECT);
  EXPECT_EQ(f_open(&f, "0:/a.txt", FA_READ), FR_NOT_ENABLED);

  // Zeroed so that fs_type is known to be 0 before the deferred mount, and a change shows when the
  // first open does the real work.
  FATFS later{};
  ASSERT_EQ(f_mount(&later, "0:", 0), FR_OK);  // deferred: nothing read yet
  EXPECT_EQ(later.fs_type, 0);
  EXPECT_EQ(f_open(&f, "a.txt", FA_READ), FR_OK);  // no drive means volume 0
  EXPECT_EQ(later.fs_type, FS_FAT16);
  EXPECT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(f_mount(&fs0_, "2:", 1), FR_INVALID_DRIVE);
  EXPECT_EQ(f_open(&f, "x:/a.txt", FA_READ), FR_INVALID_DRIVE);
  EXPECT_EQ(f_mount(&fs1_, "1:", 1), FR_NO_FILESYSTEM);  // drive 0 has no partition table

  // The drive going away, and coming back write protected.
  ASSERT_EQ(f_open(&f, "0:/a.txt", FA_READ), FR_OK);
  test_disk_force_status(0, STA_NOINIT);
  EXPECT_EQ(f_read(&f, &c, 1, &n), FR_NOT_READY);
  // A null FILINFO asks only whether the path can be found.
  EXPECT_EQ(f_stat("0:/a.txt", nullptr), FR_NOT_READY);
  test_disk_force_status(0, STA_PROTECT);
  // The handle belongs to the mount from before the drive went away, so it stays dead although the
  // drive answers again; only calls that take a path recover.
  EXPECT_EQ(f_read(&f, &c, 1, &n), FR_INVALID_OBJECT);  // remounted since
  EXPECT_EQ(f_stat("0:/a.txt", nullptr), FR_OK);
  EXPECT_EQ(f_open(&f, "0:/a.txt", FA_WRITE), FR_WRITE_PROTECTED);
  EXPECT_EQ(f_mkdir("0:/d"), FR_WRITE_PROTECTED);
  test_disk_force_status(0, 0);
}

TEST_F(FileTest, AFailingDriveStopsTheFile) {
  FIL f;
  ASSERT_EQ(f_open(&f, "0:/w.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
  Bytes block = pattern(8192, 5);
  UINT bw = 0;
  // Makes writes fail from the very first one. The 8192 bytes are 16 whole sectors, so the failure
  // shows in f_write itself.
  test_disk_fail_writes_after(0, 0);
  EXPECT_EQ(f_write(&f, block.data(), static_cast<UINT>(block.size()), &bw), FR_DISK_ERR);
  // Ends the failures, so the errors that follow come from the state kept in the handle, not from
  // the drive.
  test_disk_fail_writes_after(0, -1);
  EXPECT_EQ(f_write(&f, block.data(), 1, &bw), FR_DISK_ERR);  // stays stopped
  EXPECT_EQ(f_close(&f), FR_DISK_ERR);
  EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);  // but the handle is released
  FIL g;
  EXPECT_EQ(f_open(&g, "0:/w.bin", FA_WRITE), FR_OK);  // and so is its lock
  EXPECT_EQ(f_close(&g), FR_OK);
}

}  // namespace

// Transfers run over many clusters at once where they lie in a row, and stop
// where a chain jumps: two files written in turns, read whole and copied one
// into a third while both are open.
TEST_F(FileTest, LongTransfersFollowFragmentedChains) {
  struct Kind {
    BYTE fmt;
    bool exfat;
  };
  for (Kind k : {Kind{FM_FAT, false}, Kind{FM_FAT32, false}, Kind{FM_EXFAT, true}}) {
    // The cast makes the trace print a number; a BYTE would be printed as a character.
    SCOPED_TRACE(int(k.fmt));
    std::string image = format_whole(64ull << 20, k.fmt);
    UINT cluster = fs0_.csize * 512u;
    Bytes a = pattern(20 * cluster + 300, 1), b = pattern(9 * cluster, 2);
    FIL fa, fb;
    ASSERT_EQ(f_open(&fa, "0:/a.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    ASSERT_EQ(f_open(&fb, "0:/b.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    UINT bw = 0;
    // Each turn puts three clusters of b behind six of a, so a cannot go on in place. With
    // clusters handed out in order, a ends up in runs of 6, 6, 6 and 3 clusters, and b in three
    // runs of 3.
    for (UINT i = 0; i < 3; i++) {
      ASSERT_EQ(f_write(&fa, a.data() + i * 6 * cluster, 6 * cluster, &bw), FR_OK);
      ASSERT_EQ(f_write(&fb, b.data() + i * 3 * cluster, 3 * cluster, &bw), FR_OK);
    }
    ASSERT_EQ(f_write(&fa, a.data() + 18 * cluster, 2 * cluster + 300, &bw), FR_OK);
    ASSERT_EQ(f_close(&fa), FR_OK);
    ASSERT_EQ(f_close(&fb), FR_OK);
    Bytes got;
    ASSERT_EQ(read_file("0:/a.bin", &got), FR_OK);
    EXPECT_EQ(got, a);
    ASSERT_EQ(read_file("0:/b.bin", &got), FR_OK);
    EXPECT_EQ(got, b);
    ASSERT_EQ(f_open(&fa, "0:/a.bin", FA_READ), FR_OK);
    ASSERT_EQ(f_open(&fb, "0:/c.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    // The extra sector moves each pass 512 bytes further into a cluster, so transfers start and
    // end inside clusters as well as crossing the jumps. With 4 KiB clusters a pass is 12800
    // bytes, and the 82220 bytes of a take seven passes.
    Bytes buf(3 * cluster + 512);
    UINT br = 0;
    do {
      ASSERT_EQ(f_read(&fa, buf.data(), static_cast<UINT>(buf.size()), &br), FR_OK);
      // The count written is not checked here; a short write would show when c.bin is compared
      // with a. The final pass, with br 0, writes nothing.
      ASSERT_EQ(f_write(&fb, buf.data(), br, &bw), FR_OK);
    } while (br > 0);
    ASSERT_EQ(f_close(&fa), FR_OK);
    ASSERT_EQ(f_close(&fb), FR_OK);
    ASSERT_EQ(read_file("0:/c.bin", &got), FR_OK);
    EXPECT_EQ(got, a);
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    EXPECT_EQ(run((k.exfat ? "fsck.exfat -n " : "fsck.fat -n ") + image), 0);
    // Detaches the image so that the next format can attach its own as drive 0.
    test_disk_close(0);
  }
}
