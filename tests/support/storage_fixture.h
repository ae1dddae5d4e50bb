// The storage service on a simulated card in a data folder of the test's own.
// The card is 260 MiB, so "/ext" (everything after the 256 MiB backup
// partition) is small enough to fill.
//
// How it works. A new data folder needs two boots before a test can use it:
// a new chip loads its option bytes at the first boot and resets once, and a
// blank card is then formatted with the firmware's own routine. Both run in
// child processes, as separate boots of the simulator do, once per test
// binary: the folder they leave is kept beside the test's temporary folders
// (under a lock, as CTest runs the cases of one binary in parallel) and
// copied into a folder of each test's own, holes of the card image included.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core_fixture.h"
#include "exfat_peer.h"
#include "kernel/kernel_controller.h"
#include "kova/core/record.h"
#include "run_command.h"
#include "soc/host_chip.h"
#include "storage/client/storage.h"

class StorageTest : public CoreTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string folder = prepared_folder(format_);
    if (::testing::Test::HasFatalFailure()) return;
    // The process id keeps apart the runs of other build folders on this machine.
    dir_ = ::testing::TempDir() + "storage-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    copy_folder(folder, dir_);
    // A test whose first boot must be a child's (one that ends in a reset) boots itself.
    if (boot_in_setup()) boot_with_storage();
  }

  void TearDown() override {
    CoreTest::TearDown();
    // A failed test's folder stays for a look at its card.
    if (!dir_.empty() && !::testing::Test::HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Runs `body` in a child process and expects its exit status.
  void in_child(std::function<void()> body, int expected_status = 0) {
    pid_t child = fork();
    if (child == 0) {
      body();
      std::fflush(nullptr);
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), expected_status);
  }

  void chip_config(HostChipConfig* chip) override {
    chip->data_dir = dir_.c_str();
    chip->card = HostCardSdhc;
    chip->card_size_mib = 260;
  }

  // Fixtures that need more of the board at boot (a peer on a serial port)
  // or more services start them here.
  virtual void boot_with_storage() {
    boot(nullptr, [] {
      KovaThread* s = kova_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
      kova_thread_set_appid(s, "storage");
      kova_thread_start(s);
    });
    ASSERT_TRUE(kernel_run_until([](void*) { return kova_record_exists(RECORD_STORAGE); }, nullptr, 60'000));
  }

  bool with_hal() override { return true; }

  // Runs `body` with the storage record open, in a thread of application `appid`.
  void with_storage(std::function<void(Storage*)> body, const char* appid = "tests") {
    static std::function<void(Storage*)> saved;
    saved = std::move(body);
    KovaThread* t = kova_thread_alloc_ex(
        "client", 8192,
        [](void*) -> int32_t {
          auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
          saved(storage);
          kova_record_close(RECORD_STORAGE);
          return 0;
        },
        nullptr);
    kova_thread_set_appid(t, appid);
    kova_thread_start(t);
    ASSERT_TRUE(kernel_run_until([](void* th) { return static_cast<KovaThread*>(th)->stop_reported; }, t, 600'000));
    kova_thread_free(t);
  }

  std::string card() const { return dir_ + "/card.img"; }

  // Offset and length in bytes of partition `n` (0: "/bkp", 1: "/ext").
  std::pair<uint64_t, uint64_t> partition(int n) const { return mbr_partition(card(), n); }

  bool is_exfat(int n) const { return ExfatPeer(card(), partition(n).first).valid(); }

  // mtools' view of "/ext" (the second partition) on a FAT card.
  std::string mtools(const std::string& command) const {
    return run_command("MTOOLS_SKIP_CHECK=1 " + command + " -i '" + card() + "@@" + std::to_string(partition(1).first) +
                       "'")
        .output;
  }

  // "/ext" as another system sees it: mtools on FAT, the tests' own reader on
  // exFAT. A file's contents ("" when missing) and a folder's names, one a line.
  std::string ext_read(const std::string& path) const {
    if (!is_exfat(1)) return mtools("mtype '::/" + path + "'");
    std::string out;
    return ExfatPeer(card(), partition(1).first).read(path, &out) ? out : "";
  }
  std::string ext_list(const std::string& dir) const {
    std::vector<std::string> names;
    if (is_exfat(1)) {
      names = ExfatPeer(card(), partition(1).first).list(dir);
    } else {
      std::string out = mtools("mdir -b '::/" + dir + "'");
      for (size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        if (line.ends_with('/')) line.pop_back();  // mdir -b marks folders so
        names.push_back(line.substr(line.find_last_of('/') + 1));
      }
    }
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    return text;
  }

  // The file system checker's view (no repair) of partition `n`: "" when clean.
  std::string partition_fsck(int n) const { return ::partition_fsck(card(), n); }

  bool format_ = true;
  std::string dir_;

 private:
  // The data folder after the first boot and, with `formatted`, after the
  // format: made by the first test of this binary that needs it.
  std::string prepared_folder(bool formatted) {
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    struct stat st {};
    stat(exe.c_str(), &st);
    // Named after the binary's path, so that other build folders keep theirs.
    std::string base = ::testing::TempDir() + "storage-prepared-" + std::filesystem::path(exe).filename().string() +
                       "-" + std::to_string(std::hash<std::string>{}(exe));
    std::string build = base + "-" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    std::string folder = build + (formatted ? "-formatted" : "-blank");
    int lock = open((base + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    EXPECT_GE(lock, 0);
    flock(lock, LOCK_EX);
    if (!std::filesystem::exists(folder)) {
      // Folders of an earlier build of this binary go.
      for (const auto& entry : std::filesystem::directory_iterator(::testing::TempDir())) {
        std::string name = entry.path().string();
        if (name.rfind(base + "-", 0) == 0 && name.rfind(build, 0) != 0) std::filesystem::remove_all(entry.path());
      }
      dir_ = folder + ".new";
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      in_child([this] { boot_with_storage(); }, kHostExitResetBase + HostResetOptionLoad);
      if (formatted && !::testing::Test::HasFatalFailure()) {
        in_child([this] {
          boot_with_storage();
          run_thread([] {
            auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
            EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_OK);
            kova_record_close(RECORD_STORAGE);
          });
        });
      }
      if (!::testing::Test::HasFatalFailure()) std::filesystem::rename(dir_, folder);
    }
    flock(lock, LOCK_UN);
    close(lock);
    return folder;
  }

  // Copies every file of `from` into a new folder `to`; only the data
  // extents of each file are read and written, holes stay holes.
  static void copy_folder(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(to);
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
      int in = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      int out =
          open((to + "/" + entry.path().filename().string()).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_TRUE(in >= 0 && out >= 0) << entry.path();
      off_t size = lseek(in, 0, SEEK_END);
      for (off_t at = lseek(in, 0, SEEK_DATA); at >= 0 && at < size;) {
        off_t end = lseek(in, at, SEEK_HOLE);
        for (off_t in_pos = at, out_pos = at; in_pos < end;) {
          ASSERT_GT(copy_file_range(in, &in_pos, out, &out_pos, static_cast<size_t>(end - in_pos), 0), 0)
              << entry.path();
        }
        at = lseek(in, end, SEEK_DATA);
      }
      ASSERT_EQ(ftruncate(out, size), 0);
      close(in);
      close(out);
    }
  }
};
