// The storage service on a simulated card in a data folder of the test's own.
// The card is 260 MiB, so "/ext" (everything after the 256 MiB backup
// partition) is small enough to fill.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core_fixture.h"
#include "exfat_peer.h"
#include "kova/core/record.h"
#include "storage.h"

class StorageTest : public CoreTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process id keeps runs of the same test (other build trees, a second
    // ctest) off each other's card.
    dir_ = ::testing::TempDir() + "storage-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A new chip loads its option bytes at the first boot and resets once;
    // that boot, and the formatting of a blank card with the firmware's own
    // routine, run in child processes, as separate boots of the simulator do.
    in_child([this] { boot_with_storage(); });
    if (format_) {
      in_child([this] {
        boot_with_storage();
        run_thread([] {
          auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
          if (storage_sd_make_filesystem(storage, "/") != FSE_OK) _exit(1);
          kova_record_close(RECORD_STORAGE);
        });
      });
    }
    boot_with_storage();
  }

  void TearDown() override {
    CoreTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  void in_child(std::function<void()> body) {
    pid_t child = fork();
    if (child == 0) {
      body();
      std::fflush(nullptr);
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
  }

  void chip_config(HostChipConfig* chip) override {
    chip->data_dir = dir_.c_str();
    chip->card = HostCardSdhc;
    chip->card_size_mib = 260;
  }

  void boot_with_storage() {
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
    KovaThread* t = kova_thread_alloc_ex("client", 8192, [](void*) -> int32_t {
      auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
      saved(storage);
      kova_record_close(RECORD_STORAGE);
      return 0;
    }, nullptr);
    kova_thread_set_appid(t, appid);
    kova_thread_start(t);
    ASSERT_TRUE(kernel_run_until([](void* th) {
      return static_cast<KovaThread*>(th)->stop_reported;
    }, t, 600'000));
    kova_thread_free(t);
  }

  std::string card() const { return dir_ + "/card.img"; }

  // Start and length in bytes of partition index (0 "/bkp", 1 "/ext").
  std::pair<uint64_t, uint64_t> partition(int index) const { return mbr_partition(card(), index); }

  bool is_exfat(int index) const { return ExfatPeer(card(), partition(index).first).valid(); }

  static std::string shell(const std::string& line) {
    std::string out;
    FILE* p = popen((line + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
  }

  std::string mtools(const std::string& command) const {
    return shell("MTOOLS_SKIP_CHECK=1 " + command + " -i '" + card() + "@@" + std::to_string(partition(1).first) + "'");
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
        names.push_back(line.substr(line.find_last_of('/') + 1));
      }
    }
    std::string text;
    for (const std::string& n : names) text += n + "\n";
    return text;
  }

  std::string partition_fsck(int index) const { return ::partition_fsck(card(), index); }

  bool format_ = true;
  std::string dir_;
};
