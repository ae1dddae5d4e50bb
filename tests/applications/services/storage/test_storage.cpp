#include <cstring>
#include <vector>

#include "big_backup_card.h"
#include "board/sd_card.h"
#include "kova/core/kernel.h"
#include "kova/core/memmgr.h"
#include "log_line.h"
#include "storage_fixture.h"
#include "storage_posix.h"

namespace {

bool write_file(Storage* storage, const char* path, const std::string& text) {
  File* f = storage_file_alloc(storage);
  bool ok = storage_file_open(f, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
            storage_file_write(f, text.data(), text.size()) == text.size();
  storage_file_free(f);
  return ok;
}

std::string read_file(Storage* storage, const char* path) {
  File* f = storage_file_alloc(storage);
  std::string text;
  if (storage_file_open(f, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    text.resize(storage_file_size(f));
    text.resize(storage_file_read(f, text.data(), text.size()));
  }
  storage_file_free(f);
  return text;
}

}  // namespace

class BlankCardTest : public StorageTest {
 protected:
  void SetUp() override {
    format_ = false;
    StorageTest::SetUp();
  }
};

TEST_F(BlankCardTest, BlankCardMountsNothingUntilPartitioned) {
  EXPECT_NE(log().find(log_line('E', "Storage", "Backup mount failed: not ready")), std::string::npos) << log();
  with_storage([](Storage* storage) {
    EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
    EXPECT_EQ(storage_common_mkdir(storage, "/ext/x"), FSE_NOT_READY);
    EXPECT_EQ(storage_sd_make_filesystem(storage, "/ext"), FSE_INVALID_NAME);
    EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_OK);
  });
  // Both partitions now hold empty exFAT file systems that fsck.exfat accepts.
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(is_exfat(i)) << i;
    EXPECT_EQ(partition_fsck(i), "") << i;
  }
  EXPECT_EQ(ext_list(""), "");
}

TEST_F(StorageTest, PartitionedCardMountsBothStoragesBackupReadOnly) {
  with_storage([](Storage* storage) {
    EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
    EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_OK);
    SDInfo info{};
    EXPECT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
    EXPECT_EQ(info.kb_total % 512, 0u);
    // Both are exFAT, with the cluster size each partition's size implies.
    EXPECT_EQ(info.fs_type, FST_EXFAT);
    EXPECT_STREQ(sd_api_get_fs_type_text(info.fs_type), "EXFAT");
    EXPECT_EQ(info.cluster_size, 8);  // 4 KiB below 256 MiB
    SDInfo backup{};
    EXPECT_EQ(storage_sd_info(storage, "/bkp", &backup), FSE_OK);
    EXPECT_EQ(backup.fs_type, FST_EXFAT);
    EXPECT_EQ(backup.cluster_size, 64);             // 32 KiB for the 256 MiB partition
    EXPECT_EQ(backup.kb_total, 256u * 1024 - 512);  // what is left after the system areas, in 512 KiB steps
    bool read_only = false;
    EXPECT_EQ(storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &read_only), FSE_OK);
    EXPECT_TRUE(read_only);
    EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_DENIED);
  });
}

TEST_F(StorageTest, FilesWrittenThroughTheServiceAreOnTheCard) {
  with_storage([](Storage* storage) {
    EXPECT_TRUE(storage_simply_mkdir(storage, "/ext/Notes"));
    EXPECT_TRUE(write_file(storage, "/ext/Notes/Hello World.txt", "hi there\n"));
    EXPECT_EQ(read_file(storage, "/ext/notes/HELLO WORLD.TXT"), "hi there\n");
  });
  EXPECT_EQ(ext_list("Notes"), "Hello World.txt\n");
  EXPECT_EQ(ext_read("Notes/Hello World.txt"), "hi there\n");
  EXPECT_EQ(partition_fsck(1), "");
}

TEST_F(StorageTest, DataFolderBelongsToTheCallingApplication) {
  with_storage(
      [](Storage* storage) {
        EXPECT_TRUE(write_file(storage, "/data/settings.json", "{}"));
        FileInfo info{};
        EXPECT_EQ(storage_common_stat(storage, "/ext/apps_data/tavo/settings.json", &info), FSE_OK);
        EXPECT_EQ(storage_common_stat(storage, "/data/x", nullptr), FSE_NOT_EXIST);
        // Only "/data" itself or "/data/..." is the alias: "/datax" is no path at all.
        EXPECT_EQ(storage_common_stat(storage, "/datax", nullptr), FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_stat(storage, "/assetsy/a", nullptr), FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_stat(storage, "/ext2/x", nullptr), FSE_INVALID_NAME);
      },
      "tavo");
  with_storage(
      [](Storage* storage) {
        // A stat creates no folder.
        EXPECT_EQ(storage_common_stat(storage, "/data/x", nullptr), FSE_NOT_EXIST);
        EXPECT_FALSE(storage_dir_exists(storage, "/ext/apps_data/clock"));
      },
      "clock");
}

TEST_F(StorageTest, BackupPartitionRefusesEveryOpenThatCouldChangeIt) {
  with_storage([](Storage* storage) {
    struct Case {
      FS_AccessMode access;
      FS_OpenMode mode;
    };
    for (Case c :
         {Case{FSAM_WRITE, FSOM_OPEN_EXISTING}, Case{FSAM_READ, FSOM_CREATE_ALWAYS}, Case{FSAM_READ, FSOM_OPEN_ALWAYS},
          Case{FSAM_READ, FSOM_OPEN_APPEND}, Case{FSAM_READ, FSOM_CREATE_NEW}}) {
      File* f = storage_file_alloc(storage);
      EXPECT_FALSE(storage_file_open(f, "/bkp/x.bin", c.access, c.mode));
      EXPECT_EQ(storage_file_get_error(f), FSE_DENIED) << int(c.access) << " " << int(c.mode);
      storage_file_free(f);
    }
    EXPECT_EQ(storage_common_mkdir(storage, "/bkp/d"), FSE_DENIED);
    File* d = storage_file_alloc(storage);
    EXPECT_TRUE(storage_dir_open(d, "/bkp"));
    storage_file_free(d);
    storage_backup_set_readonly(storage, false);
    EXPECT_EQ(storage_common_mkdir(storage, "/bkp/d"), FSE_OK);
  });
}

TEST_F(StorageTest, SecondOpenWaitsForTheCloseWhateverTheLetterCase) {
  static std::vector<std::string> order;
  order.clear();
  with_storage([](Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/A.txt", "a"));
    File* held = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(held, "/ext/A.txt", FSAM_READ, FSOM_OPEN_EXISTING));
    EXPECT_EQ(storage_common_remove(storage, "/ext/a.TXT"), FSE_ALREADY_OPEN);
    // The same thread asking again gets an answer, not a wait for itself.
    File* again = storage_file_alloc(storage);
    EXPECT_FALSE(storage_file_open(again, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING));
    EXPECT_EQ(storage_file_get_error(again), FSE_ALREADY_OPEN);
    storage_file_free(again);
    KovaThread* other = kova_thread_alloc_ex(
        "other", 4096,
        [](void* s) -> int32_t {
          File* f = storage_file_alloc(static_cast<Storage*>(s));
          EXPECT_TRUE(storage_file_open(f, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING));
          order.push_back("other opened");
          storage_file_free(f);
          return 0;
        },
        storage);
    kova_thread_start(other);
    kova_delay_ms(50);
    order.push_back("closing");
    storage_file_free(held);
    kova_thread_join(other);
    kova_thread_free(other);
  });
  EXPECT_EQ(order, (std::vector<std::string>{"closing", "other opened"}));
}

// A failed open holds its path until the client closes the handle: the
// path is refused to the holder itself, and another thread's open waits.
TEST_F(StorageTest, FailedOpenHoldsThePathUntilTheHandleIsClosed) {
  static std::vector<std::string> order;
  order.clear();
  with_storage([](Storage* storage) {
    File* failed = storage_file_alloc(storage);
    EXPECT_FALSE(storage_file_open(failed, "/ext/missing.txt", FSAM_READ, FSOM_OPEN_EXISTING));
    EXPECT_EQ(storage_file_get_error(failed), FSE_NOT_EXIST);
    EXPECT_FALSE(write_file(storage, "/ext/missing.txt", "mine"));
    EXPECT_EQ(storage_common_remove(storage, "/ext/missing.txt"), FSE_ALREADY_OPEN);
    KovaThread* other = kova_thread_alloc_ex(
        "other", 4096,
        [](void* s) -> int32_t {
          order.push_back(write_file(static_cast<Storage*>(s), "/ext/missing.txt", "now here") ? "other wrote"
                                                                                               : "other failed");
          return 0;
        },
        storage);
    kova_thread_start(other);
    kova_delay_ms(50);
    order.push_back("closing");
    EXPECT_FALSE(storage_file_close(failed));  // nothing was open to close
    kova_thread_join(other);
    kova_thread_free(other);
    // Opened again without a close, a handle lets go of its earlier path.
    EXPECT_FALSE(storage_file_open(failed, "/ext/none.txt", FSAM_READ, FSOM_OPEN_EXISTING));
    EXPECT_TRUE(storage_file_open(failed, "/ext/missing.txt", FSAM_READ, FSOM_OPEN_EXISTING));
    EXPECT_EQ(storage_common_remove(storage, "/ext/none.txt"), FSE_NOT_EXIST);
    storage_file_free(failed);
    EXPECT_EQ(read_file(storage, "/ext/missing.txt"), "now here");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"closing", "other wrote"}));
}

TEST_F(StorageTest, LongReadsAndWritesAreSplitAndStopAtTheEnd) {
  with_storage([](Storage* storage) {
    std::string big(100'000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(write_file(storage, "/ext/big.bin", big));
    File* f = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(f, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING));
    std::string back(120'000, '\0');
    EXPECT_EQ(storage_file_read(f, back.data(), back.size()), 100'000u);
    back.resize(100'000);
    EXPECT_EQ(back, big);
    EXPECT_TRUE(storage_file_eof(f));
    storage_file_free(f);
    File* a = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(a, "/ext/big.bin", FSAM_WRITE, FSOM_OPEN_APPEND));
    EXPECT_EQ(storage_file_tell(a), 100'000u);
    storage_file_free(a);
  });
}

// A file whose clusters run to the end of "/ext" and go on at its start (a
// chain that wraps round, as the second of two large files gets once the
// first is gone) opens again and reads back whole.
TEST_F(StorageTest, AFileWhoseChainWrapsRoundTheVolumeOpensAgain) {
  // Made here, on the host's heap: the firmware's holds only one such file.
  const std::string first(size_t{1} << 20, 'a');
  std::string second((size_t{2} << 20) + 1, '\0');
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>('a' + i % 251);
  with_storage([&](Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/first.bin", first));
    ASSERT_TRUE(storage_simply_remove(storage, "/ext/first.bin"));
    ASSERT_TRUE(write_file(storage, "/ext/second.bin", second));
    File* f = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(f, "/ext/second.bin", FSAM_READ, FSOM_OPEN_EXISTING))
        << storage_file_get_error_desc(f);
    std::vector<char> piece(65536);
    size_t at = 0;
    for (size_t got; (got = storage_file_read(f, piece.data(), piece.size())) > 0; at += got) {
      ASSERT_EQ(std::memcmp(piece.data(), second.data() + at, got), 0) << at;
    }
    EXPECT_EQ(at, second.size());
    storage_file_free(f);
  });
  EXPECT_EQ(partition_fsck(1), "");
}

TEST_F(StorageTest, CopyRenameAndRemoveRecursive) {
  with_storage([](Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/a.txt", "A"));
    ASSERT_TRUE(write_file(storage, "/ext/b.txt", "B"));
    EXPECT_EQ(storage_common_copy(storage, "/ext/a.txt", "/ext/b.txt"), FSE_EXIST);
    EXPECT_EQ(read_file(storage, "/ext/b.txt"), "B");
    EXPECT_EQ(storage_common_rename(storage, "/ext/a.txt", "/ext/b.txt"), FSE_OK);
    EXPECT_EQ(read_file(storage, "/ext/b.txt"), "A");
    EXPECT_FALSE(storage_file_exists(storage, "/ext/a.txt"));
    EXPECT_EQ(storage_common_rename(storage, "/ext/b.txt", "/ext/B.TXT"), FSE_OK);
    EXPECT_EQ(read_file(storage, "/ext/b.txt"), "A");
    EXPECT_EQ(storage_common_rename(storage, "/ext/none", "/ext/x"), FSE_INVALID_NAME);

    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t/u"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t/u/v"));
    ASSERT_TRUE(write_file(storage, "/ext/t/1", "1"));
    ASSERT_TRUE(write_file(storage, "/ext/t/u/v/2", "2"));
    EXPECT_EQ(storage_common_copy(storage, "/ext/t", "/ext/t2"), FSE_OK);
    EXPECT_EQ(read_file(storage, "/ext/t2/u/v/2"), "2");
    // Never into its own subtree.
    EXPECT_EQ(storage_common_copy(storage, "/ext/t", "/ext/t/u/copy"), FSE_INVALID_NAME);
    EXPECT_EQ(storage_common_rename(storage, "/ext/t", "/ext/t/u/moved"), FSE_INVALID_NAME);
    EXPECT_TRUE(storage_file_exists(storage, "/ext/t/u/v/2"));
    EXPECT_EQ(storage_common_rename(storage, "/ext/t2", "/ext/t"), FSE_EXIST);
    EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/t"));
    EXPECT_FALSE(storage_common_exists(storage, "/ext/t"));
    EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/never"));

    KovaString* next = kova_string_alloc();
    ASSERT_TRUE(write_file(storage, "/ext/log.txt", ""));
    ASSERT_TRUE(write_file(storage, "/ext/log1.txt", ""));
    storage_get_next_filename(storage, "/ext", "log", ".txt", next, 255);
    EXPECT_STREQ(kova_string_get_cstr(next), "log2");
    storage_get_next_filename(storage, "/ext", "other", ".txt", next, 255);
    EXPECT_STREQ(kova_string_get_cstr(next), "other");
    kova_string_free(next);

    EXPECT_TRUE(storage_internal_equivalent_path(storage, "/ext/a", "/ext/a/b", true));
    EXPECT_FALSE(storage_internal_equivalent_path(storage, "/ext/a", "/ext/ab", true));
    EXPECT_FALSE(storage_internal_equivalent_path(storage, "/ext/a", "/bkp/a", true));
  });
}

// Stack left, in device bytes, by a copy of `from` to `to` in a thread with
// the console command's 2048 bytes.
uint32_t stack_left_after_copy(Storage* storage, const char* from, const char* to) {
  static struct {
    Storage* storage;
    const char* from;
    const char* to;
    FS_Error error;
    uint32_t left;
  } job;
  job = {storage, from, to, FSE_INTERNAL, 0};
  KovaThread* t = kova_thread_alloc_ex(
      "copy", 2048,
      [](void*) -> int32_t {
        job.error = storage_common_copy(job.storage, job.from, job.to);
        job.left = kova_thread_get_stack_space(kova_thread_get_current_id());
        return 0;
      },
      nullptr);
  kova_thread_start(t);
  kova_thread_join(t);
  kova_thread_free(t);
  EXPECT_EQ(job.error, FSE_OK) << from;
  return job.left;
}

TEST_F(StorageTest, RecursiveCopyNeedsNoMoreStackForADeeperTree) {
  with_storage([](Storage* storage) {
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/flat"));
    ASSERT_TRUE(write_file(storage, "/ext/flat/f", "f"));
    std::string path = "/ext/deep";
    for (int level = 0; level < 16; ++level) {
      ASSERT_TRUE(storage_simply_mkdir(storage, path.c_str()));
      ASSERT_TRUE(write_file(storage, (path + "/f").c_str(), path));
      path += "/d";
    }
    uint32_t flat = stack_left_after_copy(storage, "/ext/flat", "/ext/flat2");
    uint32_t deep = stack_left_after_copy(storage, "/ext/deep", "/ext/deep2");
    EXPECT_GE(deep + 64, flat) << "flat " << flat << ", deep " << deep;
    EXPECT_EQ(read_file(storage, "/ext/deep2/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/f"), path.substr(0, path.size() - 2));
  });
}

// The copy's buffer is firmware memory: the heap shows it while the copy
// runs and has it back afterwards.
TEST_F(StorageTest, CopyShowsOnTheHeapAndGivesEverythingBack) {
  with_storage([](Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/a", std::string(10000, 'a')));
    size_t before = memmgr_get_free_heap();
    EXPECT_EQ(storage_common_copy(storage, "/ext/a", "/ext/b"), FSE_OK);
    EXPECT_LE(memmgr_get_minimum_free_heap() + 4096, before);
    EXPECT_EQ(memmgr_get_free_heap(), before);
    EXPECT_EQ(read_file(storage, "/ext/b"), std::string(10000, 'a'));
  });
}

TEST_F(StorageTest, CopyThatRunsOutOfRoomFailsAndKeepsTheSource) {
  with_storage([](Storage* storage) {
    HostContext host;  // the test's copies of a file this large do not fit the firmware heap
    uint64_t free_space = 0;
    ASSERT_EQ(storage_common_fs_info(storage, "/ext", nullptr, &free_space, nullptr), FSE_OK);
    std::string big(static_cast<size_t>(free_space * 2 / 3), 'z');
    ASSERT_TRUE(write_file(storage, "/ext/big", big));
    EXPECT_NE(storage_common_copy(storage, "/ext/big", "/ext/big2"), FSE_OK);
    EXPECT_FALSE(storage_common_exists(storage, "/ext/big2"));  // no half copy left
    EXPECT_EQ(read_file(storage, "/ext/big").size(), big.size());
  });
}

// A rename on one storage moves the entry: it needs no room, and onto an
// existing file it replaces that file's contents in one step.
TEST_F(StorageTest, RenameOnAFullCardMovesWithoutCopying) {
  with_storage([](Storage* storage) {
    HostContext host;
    ASSERT_TRUE(write_file(storage, "/ext/old.json", "{\"old\":1}"));
    uint64_t free_space = 0;
    ASSERT_EQ(storage_common_fs_info(storage, "/ext", nullptr, &free_space, nullptr), FSE_OK);
    std::string big(static_cast<size_t>(free_space * 2 / 3), 'z');
    ASSERT_TRUE(write_file(storage, "/ext/big", big));
    EXPECT_EQ(storage_common_rename(storage, "/ext/big", "/ext/moved"), FSE_OK);
    EXPECT_FALSE(storage_common_exists(storage, "/ext/big"));
    EXPECT_EQ(read_file(storage, "/ext/moved"), big);
    EXPECT_EQ(storage_common_rename(storage, "/ext/moved", "/ext/old.json"), FSE_OK);
    EXPECT_EQ(read_file(storage, "/ext/old.json"), big);
    uint64_t after = 0;
    ASSERT_EQ(storage_common_fs_info(storage, "/ext", nullptr, &after, nullptr), FSE_OK);
    EXPECT_GE(after + big.size() + 8192, free_space);  // the old contents' room came back

    // An open file on either side is not moved; a directory still moves by copy.
    ASSERT_TRUE(write_file(storage, "/ext/a", "a"));
    File* f = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(f, "/ext/old.json", FSAM_READ, FSOM_OPEN_EXISTING));
    EXPECT_EQ(storage_common_rename(storage, "/ext/a", "/ext/old.json"), FSE_ALREADY_OPEN);
    storage_file_free(f);
    EXPECT_EQ(read_file(storage, "/ext/a"), "a");
    ASSERT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_OK);
    ASSERT_TRUE(write_file(storage, "/ext/d/x", "x"));
    EXPECT_EQ(storage_common_rename(storage, "/ext/d", "/ext/e"), FSE_OK);
    EXPECT_EQ(read_file(storage, "/ext/e/x"), "x");
    EXPECT_FALSE(storage_common_exists(storage, "/ext/d"));
  });
  EXPECT_EQ(partition_fsck(1), "");
}

// The card has no detect line: a pulled card is seen by the requests that
// fail on it, and once it is back the next request (at most one a second
// while it is out) mounts it again, without a reboot.
TEST_F(StorageTest, APulledCardIsMountedAgainOnceItIsBack) {
  with_storage([](Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/before.txt", "before"));
    host_sd_card_set_inserted(false);
    EXPECT_FALSE(write_file(storage, "/ext/out.txt", "out"));
    EXPECT_FALSE(write_file(storage, "/ext/out.txt", "out"));
    EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
    EXPECT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_NOT_READY);
    host_sd_card_set_inserted(true);
    kova_delay_ms(1100);
    EXPECT_TRUE(write_file(storage, "/ext/after.txt", "after"));
    EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
    EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_OK);
    EXPECT_EQ(read_file(storage, "/ext/before.txt"), "before");
    EXPECT_EQ(read_file(storage, "/ext/after.txt"), "after");
    EXPECT_EQ(storage_common_mkdir(storage, "/bkp/x"), FSE_DENIED);  // checked and read-only again
    // Pulled and put back between two requests: the first one after it mounts.
    host_sd_card_set_inserted(false);
    host_sd_card_set_inserted(true);
    EXPECT_FALSE(write_file(storage, "/ext/lost.txt", "lost"));  // the request that finds it gone
    EXPECT_TRUE(write_file(storage, "/ext/again.txt", "again"));
  });
  const size_t lost = log().find(log_line('W', "Storage", "Card lost, starting it again"));
  EXPECT_NE(lost, std::string::npos) << log();
  EXPECT_NE(log().find(log_line('I', "Storage", "Card mounted again"), lost), std::string::npos) << log();
  EXPECT_EQ(ext_read("again.txt"), "again");
  EXPECT_EQ(partition_fsck(1), "");
}

TEST_F(StorageTest, StandardFileCallsReachTheCard) {
  using namespace storage_posix;
  with_storage([](Storage* storage) {
    ASSERT_TRUE(write_file(storage, "/ext/p.txt", "0123456789abcdef"));
    EXPECT_EQ(_open("/ext/none.txt", 0, 0), -1);
    int a = _open("/ext/p.txt", 0, 0);
    int b = _open("/ext/q.txt", kWriteOnly | kCreate | kTruncate, 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(_lseek(a, 0, SEEK_END), 16);
    EXPECT_EQ(_lseek(a, -10, SEEK_END), 6);
    EXPECT_EQ(_lseek(a, 4, SEEK_SET), 4);
    EXPECT_EQ(_lseek(a, -10, SEEK_CUR), -1);
    char buffer[4];
    EXPECT_EQ(_read(a, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "4567");
    struct stat st;
    EXPECT_EQ(_fstat(a, &st), 0);
    EXPECT_EQ(st.st_size, 16);
    EXPECT_EQ(_close(a), 0);
    EXPECT_EQ(_open("/ext/p.txt", kWriteOnly | kAppend, 0), 0);  // the lowest free number again
    EXPECT_EQ(_write(0, "gh", 2), 2);
    _close(0);
    _close(b);
    EXPECT_EQ(read_file(storage, "/ext/p.txt"), "0123456789abcdefgh");
    EXPECT_EQ(_isatty(0), 0);
  });
  EXPECT_NE(log().find("Failed to open file /ext/none.txt, flags in 0, access_mode 1, open_mode 1, error 3"),
            std::string::npos);
}

// The standard library's streams on a firmware thread open through the
// bridge with its flags: "r" an existing file, "w" creates or empties, "a"
// creates or appends, "+" reads as well.
TEST_F(StorageTest, StreamModesFollowTheStandardLibrarysTable) {
  struct Case {
    const char* mode;
    const char* before;  // null: no file
    const char* write;
    const char* after;  // null: the open fails
  };
  // clang-format off
  const Case cases[] = {
      {"r",  nullptr, "",   nullptr},
      {"r",  "abc",   "",   "abc"},
      {"r+", "abc",   "X",  "Xbc"},
      {"w",  "abcdef","xy", "xy"},
      {"w",  nullptr, "xy", "xy"},
      {"w+", "abc",   "",   ""},
      {"a",  "abc",   "de", "abcde"},
      {"a",  nullptr, "de", "de"},
      {"a+", "abc",   "d",  "abcd"},
  };
  // clang-format on
  with_storage([&](Storage* storage) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.mode) + " on " + (c.before ? c.before : "no file"));
      storage_common_remove(storage, "/ext/s.txt");
      if (c.before != nullptr) {
        ASSERT_TRUE(write_file(storage, "/ext/s.txt", c.before));
      }
      FILE* f = std::fopen("/ext/s.txt", c.mode);
      if (c.after == nullptr) {
        EXPECT_EQ(f, nullptr);
        continue;
      }
      ASSERT_NE(f, nullptr);
      const size_t n = std::strlen(c.write);
      EXPECT_EQ(std::fwrite(c.write, 1, n, f), n);
      EXPECT_EQ(std::fclose(f), 0);
      EXPECT_EQ(read_file(storage, "/ext/s.txt"), c.after);
    }
    // What the Lottie loader does: the size from the end, then the whole file.
    ASSERT_TRUE(write_file(storage, "/ext/s.txt", "0123456789"));
    FILE* f = std::fopen("/ext/s.txt", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(std::ftell(f), 10);
    EXPECT_EQ(std::fseek(f, -4, SEEK_END), 0);
    char tail[5] = {};
    EXPECT_EQ(std::fread(tail, 1, 4, f), 4u);
    EXPECT_STREQ(tail, "6789");
    EXPECT_EQ(std::fclose(f), 0);
    // Every descriptor went back: the next open takes 0.
    const int fd = _open("/ext/s.txt", 0, 0);
    EXPECT_EQ(fd, 0);
    _close(fd);
  });
  EXPECT_NE(log().find("Failed to open file /ext/s.txt, flags in 0, access_mode 1, open_mode 1, error 3"),
            std::string::npos);
}

// The two redirections of the C library's formatting and flushing.
TEST_F(StorageTest, TheRedirectedPrintAndFlushAreTheSystemsOwn) {
  char buffer[8];
  EXPECT_EQ(__wrap_sniprintf(buffer, sizeof buffer, "%d-%u", -12, 345u), 7);
  EXPECT_STREQ(buffer, "-12-345");
  EXPECT_EQ(__wrap_sniprintf(buffer, 4, "%d", 123456), 6);
  EXPECT_STREQ(buffer, "123");
  EXPECT_EQ(__wrap__fflush_r(nullptr, stdout), 0);
}

using BigBackupTest = BigBackup<StorageTest>;

// Formatting is the way back from a failed start check: each storage
// formats, mounts and takes files at once.
TEST_F(BigBackupTest, FormattingAfterAFailedStartCheckMountsTheStorage) {
  with_storage([](Storage* storage) {
    EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
    EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_NOT_READY);
    EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
    EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
    EXPECT_TRUE(write_file(storage, "/ext/after.txt", "formatted"));
    SDInfo info{};
    EXPECT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
    EXPECT_STREQ(info.label, "TESSAND SD");
    // The backup failed its check, so it is still writable and formats too.
    EXPECT_EQ(storage_sd_format(storage, "/bkp"), FSE_OK);
    EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_OK);
    EXPECT_EQ(read_file(storage, "/ext/after.txt"), "formatted");
  });
  EXPECT_EQ(ext_read("after.txt"), "formatted");
  EXPECT_EQ(partition_fsck(1), "");
}

// The bridge is made once, by the service's start.
TEST_F(StorageTest, SecondStandardCallBridgeIsAFailedCheck) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        with_storage([](Storage* storage) { storage_posix_api_init(storage); });
        _exit(0);
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}
