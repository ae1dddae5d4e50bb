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
#include "kova/core/record.h"
#include "storage.h"

class StorageTest : public CoreTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dir_ = ::testing::TempDir() + "storage-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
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

  // mtools' view of "/ext" (the second partition).
  std::string mtools(const std::string& command) const {
    std::ifstream image(card(), std::ios::binary);
    unsigned char mbr[512];
    image.read(reinterpret_cast<char*>(mbr), 512);
    uint32_t start = mbr[446 + 16 + 8] | mbr[446 + 16 + 9] << 8 | mbr[446 + 16 + 10] << 16 |
                     uint32_t{mbr[446 + 16 + 11]} << 24;
    std::string line = "MTOOLS_SKIP_CHECK=1 " + command + " -i '" + card() + "@@" +
                       std::to_string(uint64_t{start} * 512) + "' 2>&1";
    std::string out;
    FILE* p = popen(line.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
  }

  bool format_ = true;
  std::string dir_;
};
