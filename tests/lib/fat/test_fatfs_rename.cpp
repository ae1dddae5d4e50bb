// Renames: a file moved to a new name or onto an existing file, and a cut
// (every write failing from some point on) at each step of it.
#include "fat_fixture.h"

namespace {

// Tests f_rename on three volume types, first for its results and then for what a failure part way
// leaves behind. Each round formats a fresh image, builds a source and perhaps a target, renames,
// and reads both names back. The second test lets a growing number of writes through before the
// rest fail, until a rename gets by without hitting the limit. Rounds share drive 0 and fs0_, so
// each ends by unmounting and closing the disk.
struct Kind {
  const char* what;
  BYTE fmt;
  uint64_t bytes;
  bool exfat;
};
constexpr Kind kKinds[] = {
    {"FAT16", FM_FAT, 8 * kMiB, false},
    {"FAT32", FM_FAT32, 64 * kMiB, false},
    {"exFAT", FM_EXFAT, 8 * kMiB, true},
};

class RenameTest : public FatFixture {
 protected:
  int check(const Kind& k, const std::string& image) {
    return run((k.exfat ? "fsck.exfat -n " : "fsck.fat -n ") + image);
  }
};

TEST_F(RenameTest, MovesAndReplacesFilesWithoutCopying) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.what);
    std::string image = format_whole(k.bytes, k.fmt);
    const UINT cluster = fs0_.csize * 512u;
    // The sizes end just past a cluster boundary: 3 clusters and 7 bytes occupy 4 clusters. That
    // is the gain in free clusters expected after the replacement, since the new data keeps the
    // clusters it has.
    const Bytes old_data = pattern(3 * cluster + 7, 1), new_data = pattern(5 * cluster + 100, 2);
    ASSERT_EQ(f_mkdir("0:/uploads"), FR_OK);
    ASSERT_EQ(f_mkdir("0:/Settings Folder"), FR_OK);
    ASSERT_EQ(write_file("0:/Settings Folder/a long settings name.json", old_data), FR_OK);
    ASSERT_EQ(write_file("0:/uploads/7.part", new_data), FR_OK);
    DWORD free_before = 0;
    FATFS* fs = nullptr;
    ASSERT_EQ(f_getfree("0:", &free_before, &fs), FR_OK);

    // The target is spelled in another case and must still match the existing file. The listing
    // below shows that the name on disk keeps its old spelling.
    ASSERT_EQ(f_rename("0:/uploads/7.part", "0:/settings folder/A LONG SETTINGS NAME.json"), FR_OK);
    Bytes got;
    ASSERT_EQ(read_file("0:/Settings Folder/a long settings name.json", &got), FR_OK);
    EXPECT_EQ(got, new_data);
    EXPECT_EQ(read_file("0:/uploads/7.part", &got), FR_NO_FILE);
    EXPECT_EQ(list_dir("0:/Settings Folder"), std::vector<std::string>{"a long settings name.json"});
    DWORD free_after = 0;
    ASSERT_EQ(f_getfree("0:", &free_after, &fs), FR_OK);
    EXPECT_EQ(free_after, free_before + 4);  // the old file's clusters came back

    // To a new name; onto itself; refusals.
    ASSERT_EQ(f_rename("0:/Settings Folder/a long settings name.json", "0:/uploads/moved.bin"), FR_OK);
    ASSERT_EQ(read_file("0:/uploads/moved.bin", &got), FR_OK);
    EXPECT_EQ(got, new_data);
    EXPECT_TRUE(list_dir("0:/Settings Folder").empty());
    // Source and target are the same entry here. Handling this as a replacement would free the
    // file's own clusters, so the contents are read again further down.
    EXPECT_EQ(f_rename("0:/uploads/moved.bin", "0:/UPLOADS/MOVED.BIN"), FR_OK);
    EXPECT_EQ(f_rename("0:/missing", "0:/x"), FR_NO_FILE);
    EXPECT_EQ(f_rename("0:/uploads/moved.bin", "0:/nowhere/x"), FR_NO_PATH);
    EXPECT_EQ(f_rename("0:/uploads/moved.bin", "0:/Settings Folder"), FR_EXIST);
    EXPECT_EQ(f_rename("0:/uploads", "0:/elsewhere"), FR_DENIED);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/uploads/moved.bin", FA_READ), FR_OK);
    // An open handle blocks the rename, even one opened just for reading.
    EXPECT_EQ(f_rename("0:/uploads/moved.bin", "0:/y"), FR_LOCKED);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(read_file("0:/uploads/moved.bin", &got), FR_OK);
    EXPECT_EQ(got, new_data);
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    EXPECT_EQ(check(k, image), 0);
    test_disk_close(0);
  }
}

// A cut after any number of writes leaves the target's old contents or its
// new ones, and never two entries on one chain: removing what is left of the
// source and filling the volume again keeps the target whole.
TEST_F(RenameTest, ACutAtAnyStepLeavesTheOldOrTheNewFileWhole) {
  for (const Kind& k : kKinds) {
    for (bool replace : {true, false}) {
      bool completed = false;
      for (long cut = 0; !completed; cut++) {
        SCOPED_TRACE(std::string(k.what) + (replace ? " replace" : " new") + " cut after " + std::to_string(cut));
        // Ends the search if the rename still fails with 39 writes allowed, instead of looping for
        // ever.
        ASSERT_LT(cut, 40);
        std::string image = format_whole(k.bytes, k.fmt);
        const UINT cluster = fs0_.csize * 512u;
        const Bytes old_data = pattern(2 * cluster + 9, 3), new_data = pattern(4 * cluster + 1, 4);
        ASSERT_EQ(f_mkdir("0:/data"), FR_OK);
        ASSERT_EQ(f_mkdir("0:/tmp"), FR_OK);
        if (replace) {
          ASSERT_EQ(write_file("0:/data/settings.json", old_data), FR_OK);
        }
        ASSERT_EQ(write_file("0:/tmp/upload.part", new_data), FR_OK);
        test_disk_fail_writes_after(0, cut);
        const FRESULT res = f_rename("0:/tmp/upload.part", "0:/data/settings.json");
        // Lifts the limit, because the remount, the removal and the filling below need a disk that
        // works.
        test_disk_fail_writes_after(0, -1);
        completed = res == FR_OK;
        ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
        // Mounting again makes the library read the volume from the image, not go on with what it
        // held in memory at the cut.
        ASSERT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);

        Bytes got;
        const FRESULT read = read_file("0:/data/settings.json", &got);
        if (completed) {
          ASSERT_EQ(read, FR_OK);
          EXPECT_EQ(got, new_data);
        } else if (read == FR_OK) {
          EXPECT_TRUE(got == old_data || got == new_data);
        } else {
          EXPECT_FALSE(replace) << "the old file is gone";
          EXPECT_EQ(read, FR_NO_FILE);
        }
        // Kept as the reference for after the filling; got is read into again.
        const Bytes target = read == FR_OK ? got : Bytes{};
        Bytes source;
        if (read_file("0:/tmp/upload.part", &source) == FR_OK) {
          EXPECT_EQ(source, new_data);
          ASSERT_EQ(f_unlink("0:/tmp/upload.part"), FR_OK);
        }
        FRESULT fill = FR_OK;
        for (int i = 0; fill == FR_OK && i < 64; i++) {
          // Up to 64 files of 8 clusters, 512 clusters in all. If the target still used clusters
          // freed with the source, these files could land on them and change its contents.
          fill = write_file("0:/fill" + std::to_string(i), pattern(8 * cluster, 10 + i));
        }
        if (read == FR_OK) {
          ASSERT_EQ(read_file("0:/data/settings.json", &got), FR_OK);
          EXPECT_EQ(got, target);
        }
        ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
        // A cut rename is held to the file contents above; only a finished one must also satisfy
        // the checker.
        if (completed) {
          EXPECT_EQ(check(k, image), 0);
        }
        test_disk_close(0);
      }
    }
  }
}

}  // namespace
