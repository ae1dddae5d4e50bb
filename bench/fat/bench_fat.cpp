// Times our FAT library against mtools on the same images, in one run.
//
// Every row starts both sides from a copy of one FAT32 image made by
// mkfs.fat. Our side drives the library directly through its block device
// calls over the image file (the test disk layer), timed from the mount to
// the unmount; the mtools side is timed around the commands that do the
// same work (one process per command, as a user would run them). Each row
// keeps the best of a few trials. Ratios are ours / mtools: below 1.0 ours is
// faster.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_mode.h"
#include "fatfs.h"
#include "test_disk.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kImageMib = 512;
const size_t kBigBytes = bench_pick(size_t{64}, size_t{1}) << 20;
constexpr size_t kChunk = 64 * 1024;
const int kFiles = bench_pick(2000, 100);
// The same rows again with ten times the files: a card that fills.
const int kManyFiles = kFiles * 10;
constexpr int kFolders = 20;
constexpr size_t kFileBytes = 100;
const int kGrowTo = bench_pick(20000, 2000);
constexpr int kBatch = 1000;
const int kTrials = bench_pick(3, 1);

fs::path g_dir;

double seconds(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_fat: %s\n", what.c_str());
  std::exit(1);
}

void shell(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) fail("failed: " + command);
}

std::string mtools(const std::string& tool, const fs::path& image, const std::string& args) {
  return "MTOOLS_SKIP_CHECK=1 " + tool + " -i '" + image.string() + "' " + args;
}

void check(FRESULT result, const std::string& what) {
  if (result != FR_OK) fail(what + ": FRESULT " + std::to_string(result));
}

std::string file_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05d.txt", i);
  return name;
}

std::string folder_name(int f) {
  char name[16];
  std::snprintf(name, sizeof name, "D%02d", f);
  return name;
}

// Our library on `image` for the duration of `work`, mount to unmount.
double ours(const fs::path& image, const std::function<void()>& work) {
  static FATFS volume;
  if (!test_disk_open(0, image.string())) fail("cannot open " + image.string());
  VolToPart[0] = {0, 0};
  double t = seconds([&] {
    check(f_mount(&volume, "0:", 1), "mount");
    work();
    check(f_mount(nullptr, "0:", 0), "unmount");
  });
  test_disk_close(0);
  return t;
}

double mtools_time(const std::vector<std::string>& commands) {
  return seconds([&] {
    for (const std::string& c : commands) shell(c);
  });
}

fs::path fresh_image(const fs::path& base, const std::string& name) {
  fs::path image = g_dir / name;
  shell("cp --sparse=always '" + base.string() + "' '" + image.string() + "'");
  return image;
}

void write_file(const std::string& path, const void* data, size_t size) {
  FIL f;
  check(f_open(&f, path.c_str(), FA_WRITE | FA_CREATE_NEW), "create " + path);
  UINT done = 0;
  check(f_write(&f, data, static_cast<UINT>(size), &done), "write " + path);
  if (done != size) fail("short write " + path);
  check(f_close(&f), "close " + path);
}

size_t list(const std::string& path) {
  DIR d;
  FILINFO info;
  size_t n = 0;
  check(f_opendir(&d, path.c_str()), "opendir " + path);
  while (f_readdir(&d, &info) == FR_OK && info.fname[0]) ++n;
  check(f_closedir(&d), "closedir " + path);
  return n;
}

struct Row {
  std::string name;
  double ours;
  double mtools;
};

// Keeps the best time of each side over the trials: the machine is shared,
// and the least disturbed run is the closest to the cost itself.
void record(std::vector<Row>* rows, const std::string& name, double ours_s, double mtools_s) {
  for (Row& r : *rows) {
    if (r.name == name) {
      r.ours = std::min(r.ours, ours_s);
      r.mtools = std::min(r.mtools, mtools_s);
      return;
    }
  }
  rows->push_back({name, ours_s, mtools_s});
}

// Every row's goal: ours no slower than mtools.
constexpr double kRatioGoal = 1.0;
// And a create in a folder of kGrowTo entries no dearer than this many times
// one in a folder of kBatch; the same for a create, a list and a delete per
// file at kManyFiles against kFiles.
constexpr double kGrowthGoal = 2.0;

const char* verdict(double value, double goal) { return value <= goal ? "met" : "MISSED"; }

void print_rows(const std::vector<Row>& rows) {
  std::printf("%-44s %10s %10s %8s %8s\n", "row", "ours s", "mtools s", "ratio", "goal");
  for (const Row& r : rows) {
    double ratio = r.ours / r.mtools;
    std::printf("%-44s %10.3f %10.3f %8.2f  <= %.1f %s\n", r.name.c_str(), r.ours, r.mtools, ratio, kRatioGoal,
                verdict(ratio, kRatioGoal));
  }
}

const Row& row_named(const std::vector<Row>& rows, const std::string& name) {
  for (const Row& r : rows) {
    if (r.name == name) return r;
  }
  fail("no row " + name);
}

// The cost of one create, list and delete per file at kManyFiles against
// that at kFiles, on each side.
void print_growth(const std::vector<Row>& rows) {
  std::printf("\ncost per file as the card fills (us per file; few: %d files, many: %d):\n", kFiles, kManyFiles);
  const std::string few = " " + std::to_string(kFiles) + " files";
  const std::string many = " " + std::to_string(kManyFiles) + " files";
  std::printf("%-26s %9s %9s %8s %13s %11s %11s %8s\n", "row", "ours few", "ours many", "growth", "goal", "mtools few",
              "mtools many", "growth");
  for (const char* op : {"create", "list", "delete"}) {
    for (const char* where : {" in one folder", " over 20 folders"}) {
      const Row& a = row_named(rows, op + few + where);
      const Row& b = row_named(rows, op + many + where);
      const double ours_a = a.ours * 1e6 / kFiles;
      const double ours_b = b.ours * 1e6 / kManyFiles;
      const double mtools_a = a.mtools * 1e6 / kFiles;
      const double mtools_b = b.mtools * 1e6 / kManyFiles;
      const double growth = ours_b / ours_a;
      std::printf("%-26s %9.2f %9.2f %8.2f  <= %.1f %-6s %11.2f %11.2f %8.2f\n", (op + std::string(where)).c_str(),
                  ours_a, ours_b, growth, kGrowthGoal, verdict(growth, kGrowthGoal), mtools_a, mtools_b,
                  mtools_b / mtools_a);
    }
  }
}

// Host files for mtools to copy in: `count` files of kFileBytes under `root`,
// in `folders` folders (0: straight in root).
void host_tree(const fs::path& root, int folders, int count) {
  fs::create_directories(root);
  std::string bytes(kFileBytes, 'x');
  for (int i = 0; i < count; ++i) {
    fs::path dir = folders ? root / folder_name(i % folders) : root;
    fs::create_directories(dir);
    std::ofstream(dir / file_name(i)) << bytes;
  }
}

}  // namespace

int main() {
  char pattern[] = "/tmp/bench_fat.XXXXXX";
  if (!mkdtemp(pattern)) fail("no temporary folder");
  g_dir = pattern;
  const fs::path base = g_dir / "base.img";
  shell("mkfs.fat -C -F 32 '" + base.string() + "' " + std::to_string(kImageMib * 1024));

  std::vector<Row> rows;
  const std::string bytes(kFileBytes, 'x');
  std::vector<uint8_t> big(kBigBytes);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  const fs::path host_big = g_dir / "big.bin";
  std::ofstream(host_big, std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());

  const std::string big_mib = std::to_string(kBigBytes >> 20) + " MiB";
  for (int trial = 0; trial < kTrials; ++trial) {
    // 64 MiB written, then read back, on each side's own image.
    {
      fs::path a = fresh_image(base, "ours_big.img");
      fs::path b = fresh_image(base, "mtools_big.img");
      double w_ours = ours(a, [&] {
        FIL f;
        check(f_open(&f, "0:/big.bin", FA_WRITE | FA_CREATE_NEW), "create big");
        for (size_t at = 0; at < big.size(); at += kChunk) {
          UINT done = 0;
          check(f_write(&f, big.data() + at, kChunk, &done), "write big");
          if (done != kChunk) fail("short write big");
        }
        check(f_close(&f), "close big");
      });
      double w_mtools = mtools_time({mtools("mcopy", b, "'" + host_big.string() + "' ::/big.bin")});
      record(&rows, "write " + big_mib, w_ours, w_mtools);
      std::vector<uint8_t> back(kChunk);
      double r_ours = ours(a, [&] {
        FIL f;
        check(f_open(&f, "0:/big.bin", FA_READ), "open big");
        for (size_t at = 0; at < big.size(); at += kChunk) {
          UINT done = 0;
          check(f_read(&f, back.data(), kChunk, &done), "read big");
          if (done != kChunk || std::memcmp(back.data(), big.data() + at, kChunk) != 0) fail("read back differs");
        }
        check(f_close(&f), "close big");
      });
      double r_mtools = mtools_time({mtools("mtype", b, "::/big.bin")});
      record(&rows, "read " + big_mib, r_ours, r_mtools);
      fs::remove(a);
      fs::remove(b);
    }

    // 2,000 files created, listed and deleted, then 20,000: in one folder,
    // then spread over 20 folders. mtools copies a host tree of the same
    // shape.
    for (int count : {kFiles, kManyFiles}) {
      const std::string files = std::to_string(count) + " files";
      for (int folders : {1, kFolders}) {
        const std::string where = folders == 1 ? " in one folder" : " over 20 folders";
        fs::path src = g_dir / ("src" + std::to_string(folders));
        host_tree(src, folders == 1 ? 0 : folders, count);
        fs::path a = fresh_image(base, "ours_files.img");
        fs::path b = fresh_image(base, "mtools_files.img");
        auto path_of = [&](int i) {
          return "0:/" + (folders == 1 ? std::string("D") : folder_name(i % folders)) + "/" + file_name(i);
        };
        double c_ours = ours(a, [&] {
          if (folders == 1) {
            check(f_mkdir("0:/D"), "mkdir");
          } else {
            for (int f = 0; f < folders; ++f) check(f_mkdir(("0:/" + folder_name(f)).c_str()), "mkdir");
          }
          for (int i = 0; i < count; ++i) write_file(path_of(i), bytes.data(), bytes.size());
        });
        std::string copy_args = folders == 1 ? "-s '" + src.string() + "' ::/D" : "-s '" + src.string() + "'/* ::/";
        double c_mtools = mtools_time({mtools("mcopy", b, copy_args)});
        record(&rows, "create " + files + where, c_ours, c_mtools);

        size_t seen = 0;
        double l_ours = ours(a, [&] {
          if (folders == 1) {
            seen = list("0:/D");
          } else {
            for (int f = 0; f < folders; ++f) seen += list("0:/" + folder_name(f));
          }
        });
        if (seen != static_cast<size_t>(count)) fail("listed " + std::to_string(seen));
        double l_mtools = mtools_time({mtools("mdir", b, folders == 1 ? "-b ::/D" : "-/ -b ::/")});
        record(&rows, "list " + files + where, l_ours, l_mtools);

        double d_ours = ours(a, [&] {
          for (int i = 0; i < count; ++i) {
            // The failure's message only on a failure: the row times the library.
            const std::string path = path_of(i);
            if (const FRESULT r = f_unlink(path.c_str()); r != FR_OK) check(r, "unlink " + path);
          }
          if (folders == 1) {
            check(f_unlink("0:/D"), "rmdir");
          } else {
            for (int f = 0; f < folders; ++f) check(f_unlink(("0:/" + folder_name(f)).c_str()), "rmdir");
          }
        });
        std::string trees;
        for (int f = 0; f < folders; ++f) trees += folders == 1 ? " ::/D" : " ::/" + folder_name(f);
        double d_mtools = mtools_time({mtools("mdeltree", b, trees)});
        record(&rows, "delete " + files + where, d_ours, d_mtools);
        fs::remove(a);
        fs::remove(b);
        fs::remove_all(src);
      }
    }
  }
  std::printf(
      "bench_fat: our FAT library against mtools, same %u MiB FAT32 image from mkfs.fat, one run,\n"
      "best of %d trials per row (mtools rows include its process start)\n",
      kImageMib, kTrials);
  print_rows(rows);
  print_growth(rows);
  std::fflush(stdout);

  // The cost of one create as a folder grows to 20,000 entries, timed per
  // batch of 1,000 creates, the best of the trials for each batch (a batch
  // takes a few milliseconds: one disturbance would be the figure); mtools
  // copies the same batches in, one command each, in the first trial.
  {
    const int batches = kGrowTo / kBatch;
    std::vector<double> t_ours(batches, 1e9);
    std::vector<double> t_mtools(batches, 0);
    for (int trial = 0; trial < kTrials; ++trial) {
      fs::path a = fresh_image(base, "ours_grow.img");
      fs::path b = fresh_image(base, "mtools_grow.img");
      static FATFS volume;
      if (!test_disk_open(0, a.string())) fail("cannot open grow image");
      VolToPart[0] = {0, 0};
      check(f_mount(&volume, "0:", 1), "mount");
      check(f_mkdir("0:/G"), "mkdir");
      if (trial == 0) shell(mtools("mmd", b, "::/G"));
      for (int k = 0; k < batches; ++k) {
        const int done = k * kBatch;
        t_ours[k] = std::min(t_ours[k], seconds([&] {
                               for (int i = done; i < done + kBatch; ++i) {
                                 write_file("0:/G/" + file_name(i), bytes.data(), bytes.size());
                               }
                             }));
        if (trial > 0) continue;
        fs::path src = g_dir / "batch";
        fs::remove_all(src);
        fs::create_directories(src);
        for (int i = done; i < done + kBatch; ++i) std::ofstream(src / file_name(i)) << bytes;
        t_mtools[k] = mtools_time({mtools("mcopy", b, "'" + src.string() + "'/* ::/G/")});
      }
      check(f_mount(nullptr, "0:", 0), "unmount");
      test_disk_close(0);
      fs::remove(a);
      fs::remove(b);
    }
    std::printf("\ncreate cost as one folder grows (ms per create, each batch of %d, ours the best of %d):\n", kBatch,
                kTrials);
    std::printf("%-10s %10s %10s %8s %8s\n", "entries", "ours", "mtools", "ratio", "goal");
    for (int k = 0; k < batches; ++k) {
      const int entries = (k + 1) * kBatch;
      if (entries != kBatch && entries % 5000 != 0) continue;
      const double ratio = t_ours[k] / t_mtools[k];
      std::printf("%-10d %10.3f %10.3f %8.2f  <= %.1f %s\n", entries, t_ours[k] * 1000 / kBatch,
                  t_mtools[k] * 1000 / kBatch, ratio, kRatioGoal, verdict(ratio, kRatioGoal));
    }
    const double growth = t_ours[batches - 1] / t_ours[0];
    std::printf("ours: a create at %d entries costs %.1f times one at %d (goal <= %.1f: %s)\n", kGrowTo, growth, kBatch,
                kGrowthGoal, verdict(growth, kGrowthGoal));
  }
  fs::remove_all(g_dir);
  return 0;
}
