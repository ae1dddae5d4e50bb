// The drive "C:" of the graphics library over the storage service on a
// simulated card.
#include <set>
#include <string>

#include "kova/core/memmgr.h"
#include "lv_osal.h"
#include "lv_storage_fs.h"
#include "storage_fixture.h"

namespace {

// Opens, reads, writes and lists files through the graphics library's file calls and checks
// results, positions and heap use. with_drive starts the storage service, hooks up the runtime
// layer, registers the driver and then runs the test body. Files are prepared with direct storage
// calls, so what the drive does is tested apart from how its input was made.
void write_file(Storage* storage, const char* path, const std::string& text) {
  File* f = storage_file_alloc(storage);
  ASSERT_TRUE(storage_file_open(f, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
  ASSERT_EQ(storage_file_write(f, text.data(), text.size()), text.size());
  storage_file_free(f);
}

class LvStorageFs : public StorageTest {
 protected:
  // The body runs inside with_storage, so the Storage pointer is for use within it; a check made
  // after this returns looks at the card itself.
  void with_drive(std::function<void(Storage*)> body) {
    with_storage([&](Storage* storage) {
      lv_os_set_ops(&lv_osal_ops);
      lv_storage_driver_init();
      body(storage);
    });
  }
};

TEST_F(LvStorageFs, ReadsAFileThroughTheDriveLetter) {
  with_drive([](Storage* storage) {
    write_file(storage, "/ext/pic.bin", "0123456789");
    EXPECT_EQ(lv_fs_get_drv('C'), &lv_storage_fs_driver);
    // The driver's callbacks are given the driver, and its user data is how they can reach the
    // service.
    EXPECT_EQ(lv_storage_fs_driver.user_data, storage);
    lv_fs_file_t f;
    ASSERT_EQ(lv_fs_open(&f, "C:/ext/pic.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
    char buf[8] = {};
    uint32_t n = 0;
    EXPECT_EQ(lv_fs_read(&f, buf, 4, &n), LV_FS_RES_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // The first read left the position at 4, so this moves it to 6. The next read asks for 8 bytes
    // and gets the remaining 4.
    EXPECT_EQ(lv_fs_seek(&f, 2, LV_FS_SEEK_CUR), LV_FS_RES_OK);
    EXPECT_EQ(lv_fs_read(&f, buf, 8, &n), LV_FS_RES_OK);
    EXPECT_EQ(std::string(buf, n), "6789");
    EXPECT_EQ(lv_fs_read(&f, buf, 8, &n), LV_FS_RES_OK);  // the end: nothing moved, still OK
    EXPECT_EQ(n, 0u);
    uint32_t pos = 0;
    EXPECT_EQ(lv_fs_seek(&f, 0, LV_FS_SEEK_END), LV_FS_RES_OK);
    EXPECT_EQ(lv_fs_tell(&f, &pos), LV_FS_RES_OK);
    EXPECT_EQ(pos, 10u);  // seeking 0 from the end: the size
    // From the end, the offset counts backwards, unlike fseek: 10 - 3 gives 7.
    EXPECT_EQ(lv_fs_seek(&f, 3, LV_FS_SEEK_END), LV_FS_RES_OK);
    lv_fs_tell(&f, &pos);
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(lv_fs_seek(&f, 11, LV_FS_SEEK_END), LV_FS_RES_OK);  // past the start: 0
    lv_fs_tell(&f, &pos);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(lv_fs_seek(&f, 5, lv_fs_whence_t(7)), LV_FS_RES_OK);  // unknown whence: 0
    lv_fs_tell(&f, &pos);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
  });
}

TEST_F(LvStorageFs, AMissingFileGivesNoHandleAndKeepsNoneAllocated) {
  with_drive([](Storage*) {
    lv_fs_file_t f;
    // A first failure settles the service's own first-use allocations.
    EXPECT_NE(lv_fs_open(&f, "C:/ext/none.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
    size_t before = memmgr_get_free_heap();
    EXPECT_NE(lv_fs_open(&f, "C:/ext/none.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
    EXPECT_EQ(f.file_d, nullptr);
    // An unchanged heap shows that whatever the failed open allocated was given back.
    EXPECT_EQ(memmgr_get_free_heap(), before);
    // Calls the driver directly, with the path as it looks without its drive letter, to see the
    // null that stands for failure.
    EXPECT_EQ(lv_storage_fs_open(&lv_storage_fs_driver, "/ext/none.bin", LV_FS_MODE_RD), nullptr);
    EXPECT_EQ(memmgr_get_free_heap(), before);
    // Another drive letter, or no letter, is not ours.
    EXPECT_EQ(lv_fs_open(&f, "D:/ext/none.bin", LV_FS_MODE_RD), LV_FS_RES_NOT_EX);
    EXPECT_EQ(lv_fs_open(&f, "/ext/none.bin", LV_FS_MODE_RD), LV_FS_RES_NOT_EX);
  });
}

TEST_F(LvStorageFs, WritingNeverCreatesAFile) {
  with_drive([](Storage* storage) {
    lv_fs_file_t f;
    // Opening for writing needs an existing file; the next check makes sure that the failed
    // attempt left none behind.
    EXPECT_NE(lv_fs_open(&f, "C:/ext/new.bin", LV_FS_MODE_WR), LV_FS_RES_OK);
    EXPECT_FALSE(storage_file_exists(storage, "/ext/new.bin"));
    write_file(storage, "/ext/old.bin", "aaaa");
    // Opening neither empties the file nor moves to its end, so two bytes written over "aaaa" give
    // "bbaa".
    ASSERT_EQ(lv_fs_open(&f, "C:/ext/old.bin", lv_fs_mode_t(LV_FS_MODE_WR | LV_FS_MODE_RD)), LV_FS_RES_OK);
    uint32_t n = 0;
    EXPECT_EQ(lv_fs_write(&f, "bb", 2, &n), LV_FS_RES_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
  });
  EXPECT_EQ(ext_read("old.bin"), "bbaa");
}

TEST_F(LvStorageFs, ListingGivesBareNamesThenAFailure) {
  with_drive([](Storage* storage) {
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/lvfs"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/lvfs/sub"));
    write_file(storage, "/ext/lvfs/a.bin", "x");
    lv_fs_dir_t d;
    ASSERT_EQ(lv_fs_dir_open(&d, "C:/ext/lvfs"), LV_FS_RES_OK);
    // A set, because the order of a listing is not part of what is tested.
    std::set<std::string> names;
    char name[64];
    while (lv_fs_dir_read(&d, name, sizeof(name)) == LV_FS_RES_OK) names.insert(name);
    // The folder comes as plain "sub", without the leading slash that the library's own convention
    // puts before folder names.
    EXPECT_EQ(names, (std::set<std::string>{"sub", "a.bin"}));
    // The end of a listing is an error result and stays one on a further read, so a loop has to
    // stop on the result and not wait for an empty name.
    EXPECT_EQ(lv_fs_dir_read(&d, name, sizeof(name)), LV_FS_RES_HW_ERR);
    EXPECT_EQ(lv_fs_dir_close(&d), LV_FS_RES_OK);
    EXPECT_NE(lv_fs_dir_open(&d, "C:/ext/nothere"), LV_FS_RES_OK);
  });
}

}  // namespace
