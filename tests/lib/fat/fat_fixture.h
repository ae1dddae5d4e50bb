// Shared test fixture: a temporary folder with disk images attached as drive
// 0, helpers to run the real peers (fsck.fat, mtools, mkfs.fat) on them, and
// short file helpers over the library.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fatfs.h"
#include "run_command.h"
#include "test_disk.h"

using Bytes = std::vector<BYTE>;

constexpr uint64_t kMiB = 1024 * 1024;

inline Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<BYTE>(x >> 24);
  }
  return b;
}

// Exit status of a shell command (its output goes to the test log).
inline int run(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string run_output(const std::string& cmd) { return run_command(cmd).output; }

inline Bytes read_host_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline Bytes read_host_range(const std::string& path, uint64_t offset, size_t n) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  Bytes b(n);
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  return b;
}

inline void write_host_file(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Overwrites bytes of an image file in place.
inline void poke(const std::string& path, uint64_t offset, const Bytes& data) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void le32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

inline FRESULT write_file(const std::string& path, const Bytes& data, BYTE mode = FA_WRITE | FA_CREATE_ALWAYS) {
  FIL f;
  FRESULT r = f_open(&f, path.c_str(), mode);
  if (r != FR_OK) return r;
  UINT bw = 0;
  r = f_write(&f, data.data(), static_cast<UINT>(data.size()), &bw);
  FRESULT c = f_close(&f);
  if (r == FR_OK && bw != data.size()) r = FR_DENIED;
  return r != FR_OK ? r : c;
}

inline FRESULT read_file(const std::string& path, Bytes* out) {
  FIL f;
  FRESULT r = f_open(&f, path.c_str(), FA_READ);
  if (r != FR_OK) return r;
  out->assign(static_cast<size_t>(f_size(&f)), 0);
  UINT br = 0;
  r = f_read(&f, out->data(), static_cast<UINT>(out->size()), &br);
  if (r == FR_OK && br != out->size()) r = FR_INT_ERR;
  FRESULT c = f_close(&f);
  return r != FR_OK ? r : c;
}

// Names in a directory, in the order listed.
inline std::vector<std::string> list_dir(const std::string& path, FRESULT* res = nullptr) {
  std::vector<std::string> names;
  DIR d;
  FRESULT r = f_opendir(&d, path.c_str());
  FILINFO fi;
  while (r == FR_OK && (r = f_readdir(&d, &fi)) == FR_OK && fi.fname[0]) names.emplace_back(fi.fname);
  if (r == FR_OK || d.obj.fs) {
    FRESULT c = f_closedir(&d);
    if (r == FR_OK) r = c;
  }
  if (res) *res = r;
  return names;
}

class FatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');  // parameterised names hold one
    dir_ = std::filesystem::path(::testing::TempDir()) / ("fatfs-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    saved_parts_[0] = VolToPart[0];
    saved_parts_[1] = VolToPart[1];
    test_disk_set_time(fat_time(2024, 5, 17, 13, 45, 30));
  }

  void TearDown() override {
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
    test_disk_close(0);
    VolToPart[0] = saved_parts_[0];
    VolToPart[1] = saved_parts_[1];
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A sparse image file of the given size, attached as drive 0.
  std::string make_drive(uint64_t bytes, const std::string& name = "card.img") {
    std::string p = path(name);
    { std::ofstream(p, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(p, bytes);
    EXPECT_TRUE(test_disk_open(0, p));
    return p;
  }

  // Attaches an existing image as drive 0, volume 0 covering all of it.
  void attach_whole(const std::string& image) {
    ASSERT_TRUE(test_disk_open(0, image));
    VolToPart[0] = {0, 0};
  }

  // A drive with one file system and no partition table, mounted as "0:".
  std::string format_whole(uint64_t bytes, BYTE fmt = FM_ANY, DWORD au = 0) {
    std::string p = make_drive(bytes);
    VolToPart[0] = {0, 0};
    MKFS_PARM opt{fmt, 0, 0, 0, au};
    EXPECT_EQ(f_mkfs("0:", &opt, nullptr, 0), FR_OK);
    EXPECT_EQ(f_mount(&fs0_, "0:", 1), FR_OK);
    return p;
  }

  int fsck(const std::string& image) { return run("fsck.fat -n " + image); }

  // mtools on an image (offset in bytes for a partition).
  std::string mtools(const std::string& cmd, const std::string& image, const std::string& args, uint64_t offset = 0) {
    std::string target = offset ? image + "@@" + std::to_string(offset) : image;
    return run_output("MTOOLS_SKIP_CHECK=1 " + cmd + " -i " + target + " " + args);
  }

  int mtools_status(const std::string& cmd, const std::string& image, const std::string& args, uint64_t offset = 0) {
    std::string target = offset ? image + "@@" + std::to_string(offset) : image;
    return run("MTOOLS_SKIP_CHECK=1 " + cmd + " -i " + target + " " + args);
  }

  std::filesystem::path dir_;
  PARTITION saved_parts_[2];
  FATFS fs0_{};
  FATFS fs1_{};
};
