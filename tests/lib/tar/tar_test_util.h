// Helpers for the tar tests: temporary folders, running bsdtar, and reading
// a whole archive through microtar.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mem_stream.h"
#include "microtar.h"
#include "run_command.h"

using Bytes = std::vector<uint8_t>;

// Makes a uniquely named folder and deletes it with its contents at scope end. Copying is disabled
// because two owners would mean the first one destroyed removes the folder under the other.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "tartest.XXXXXX";
    // mkdtemp overwrites the X's in the string itself, so tmpl holds the real name only after this
    // call.
    if (mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code, a failed removal is ignored instead of being thrown out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A closing newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
inline std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) {
      end = s.size();
    }
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The standard fixes mt19937's sequence, so a seed gives the same bytes on each run.
inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) {
    c = static_cast<uint8_t>(rng());
  }
  return b;
}

struct TarEntry {
  std::string name;
  char type;
  unsigned size;
  Bytes data;
  bool operator==(const TarEntry&) const = default;
};

// After an error, entries still holds what was completed before it.
struct ReadResult {
  int result;
  std::vector<TarEntry> entries;
};

// Walks an archive already opened for reading; reads each entry's data in
// chunks of `chunk` bytes (0: reads none, so the walk has to skip it).
inline ReadResult read_archive(mtar_t* tar, size_t chunk) {
  // The callback is a plain function pointer and can't capture, so its state travels through the
  // void pointer.
  struct Walk {
    size_t chunk;
    std::vector<TarEntry> entries;
  } walk{chunk, {}};
  auto cb = [](mtar_t* t, const mtar_header_t* h, void* param) -> int {
    auto* w = static_cast<Walk*>(param);
    EXPECT_LE(strnlen(h->name, sizeof h->name), MTAR_NAME_MAX);
    TarEntry e{h->name, h->type, h->size, {}};
    if (w->chunk > 0) {
      std::vector<uint8_t> buf(w->chunk);
      while (!mtar_eof_data(t)) {
        int n = mtar_read_data(t, buf.data(), static_cast<unsigned>(buf.size()));
        // Zero bytes before the entry's end would make this loop spin forever, so it counts as a
        // read failure.
        if (n <= 0) {
          return n < 0 ? n : MTAR_EREADFAIL;
        }
        e.data.insert(e.data.end(), buf.begin(), buf.begin() + n);
      }
    }
    w->entries.push_back(std::move(e));
    return MTAR_ESUCCESS;
  };
  int r = mtar_foreach(tar, cb, &walk);
  return {r, std::move(walk.entries)};
}

// Reading starts at the stream's current position, so after writing set pos to 0 first.
inline ReadResult read_archive(MemStream* m, size_t chunk, const mtar_ops_t* ops = &kMemOps) {
  mtar_t tar;
  EXPECT_EQ(mtar_init(&tar, 'r', ops, m), MTAR_ESUCCESS);
  ReadResult r = read_archive(&tar, chunk);
  mtar_close(&tar);
  return r;
}
