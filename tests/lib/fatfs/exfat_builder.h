// A small exFAT writer of the tests' own, independent of the library: it adds
// files and folders to an image made by mkfs.exfat (the distribution has no
// userspace exFAT writer), so the library reads files put there by another
// hand. Names are ASCII or Latin-1; clusters are taken in order from the
// first free one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fat_fixture.h"

class ExfatBuilder {
 public:
  // Opens an image made by mkfs.exfat (no partition table).
  explicit ExfatBuilder(std::string image) : image_(std::move(image)) {
    Bytes b = read_host_range(image_, 0, 512);
    fat_ = u32(b, 80) * 512ull;
    heap_ = u32(b, 88) * 512ull;
    count_ = u32(b, 92);
    root_ = u32(b, 96);
    cluster_ = 512u << b[109];
    Bytes root = read_host_range(image_, offset(root_), cluster_);
    for (size_t i = 0; i < root.size(); i += 32) {
      if (root[i] == 0x81) bitmap_ = u32(root, i + 20);
    }
    next_ = 2;
  }

  uint32_t cluster_bytes() const { return cluster_; }
  uint32_t root() const { return root_; }

  // A file of contiguous clusters (no FAT chain), or with chained, a
  // fragmented one whose clusters lie one apart and are linked in the FAT.
  void add_file(uint32_t dir, const std::string& name, const Bytes& data, bool chained = false) {
    uint32_t n = static_cast<uint32_t>((data.size() + cluster_ - 1) / cluster_);
    std::vector<uint32_t> clusters;
    for (uint32_t i = 0; i < n; i++) {
      clusters.push_back(take());
      if (chained) take();  // a gap, left free
    }
    if (chained) {
      // Give the gaps back, so the file stays fragmented with free space between.
      for (uint32_t c : clusters) set_bit(c + 1, false);
    }
    for (uint32_t i = 0; i < n; i++) {
      Bytes part(data.begin() + i * cluster_, data.begin() + std::min<size_t>(data.size(), (i + 1) * size_t{cluster_}));
      poke(image_, offset(clusters[i]), part);
      if (chained) fat_set(clusters[i], i + 1 < n ? clusters[i + 1] : 0xFFFFFFFF);
    }
    add_entry(dir, name, 0x20, n ? clusters[0] : 0, data.size(), !chained && n > 0);
  }

  // A folder of one cluster; returns its cluster.
  uint32_t add_dir(uint32_t dir, const std::string& name) {
    uint32_t c = take();
    poke(image_, offset(c), Bytes(cluster_, 0));
    add_entry(dir, name, 0x10, c, cluster_, true);
    return c;
  }

 private:
  static uint32_t u32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  }
  uint64_t offset(uint32_t c) const { return heap_ + uint64_t{c - 2} * cluster_; }

  bool bit(uint32_t c) { return read_host_range(image_, offset(bitmap_) + (c - 2) / 8, 1)[0] >> ((c - 2) % 8) & 1; }
  void set_bit(uint32_t c, bool on) {
    uint64_t at = offset(bitmap_) + (c - 2) / 8;
    BYTE v = read_host_range(image_, at, 1)[0];
    v = static_cast<BYTE>(on ? v | 1 << ((c - 2) % 8) : v & ~(1 << ((c - 2) % 8)));
    poke(image_, at, {v});
  }
  uint32_t take() {
    while (bit(next_)) next_++;
    EXPECT_LT(next_, count_ + 2);
    set_bit(next_, true);
    return next_++;
  }
  void fat_set(uint32_t c, uint32_t v) {
    Bytes b(4);
    le32(b, 0, v);
    poke(image_, fat_ + 4ull * c, b);
  }

  static uint16_t up(uint16_t c) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    return c;
  }

  // Latin-1 from UTF-8 (two-byte sequences only).
  static std::vector<uint16_t> units(const std::string& s) {
    std::vector<uint16_t> u;
    for (size_t i = 0; i < s.size(); i++) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0xC0) u.push_back(static_cast<uint16_t>((c & 0x1F) << 6 | (static_cast<unsigned char>(s[++i]) & 0x3F)));
      else u.push_back(c);
    }
    return u;
  }

  void add_entry(uint32_t dir, const std::string& name, uint16_t attr, uint32_t first, uint64_t size, bool contiguous) {
    std::vector<uint16_t> u = units(name);
    size_t names = (u.size() + 14) / 15;
    Bytes set((2 + names) * 32, 0);
    set[0] = 0x85;
    set[1] = static_cast<BYTE>(1 + names);
    set[4] = static_cast<BYTE>(attr);
    le32(set, 8, 0x58B16000);  // 2024-05-17 12:00
    le32(set, 12, 0x58B16000);
    le32(set, 16, 0x58B16000);
    set[32] = 0xC0;
    set[33] = static_cast<BYTE>(contiguous ? 3 : 1);
    set[35] = static_cast<BYTE>(u.size());
    uint16_t hash = 0;
    for (uint16_t c : u) {
      for (BYTE b : {static_cast<BYTE>(up(c)), static_cast<BYTE>(up(c) >> 8)}) {
        hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + b);
      }
    }
    set[36] = static_cast<BYTE>(hash);
    set[37] = static_cast<BYTE>(hash >> 8);
    le32(set, 40, static_cast<uint32_t>(size));
    le32(set, 44, static_cast<uint32_t>(size >> 32));
    le32(set, 52, first);
    le32(set, 56, static_cast<uint32_t>(size));
    le32(set, 60, static_cast<uint32_t>(size >> 32));
    for (size_t i = 0; i < names; i++) set[64 + 32 * i] = 0xC1;
    for (size_t i = 0; i < u.size(); i++) {
      set[64 + 32 * (i / 15) + 2 + 2 * (i % 15)] = static_cast<BYTE>(u[i]);
      set[64 + 32 * (i / 15) + 3 + 2 * (i % 15)] = static_cast<BYTE>(u[i] >> 8);
    }
    uint16_t sum = 0;
    for (size_t i = 0; i < set.size(); i++) {
      if (i == 2 || i == 3) continue;
      sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    set[2] = static_cast<BYTE>(sum);
    set[3] = static_cast<BYTE>(sum >> 8);
    // The first run of free entries in the folder's one cluster.
    Bytes entries = read_host_range(image_, offset(dir), cluster_);
    size_t need = set.size() / 32;
    size_t run = 0;
    for (size_t i = 0; i < entries.size(); i += 32) {
      run = entries[i] & 0x80 ? 0 : run + 1;
      if (run == need) {
        poke(image_, offset(dir) + i + 32 - set.size(), set);
        return;
      }
    }
    ADD_FAILURE() << "folder full";
  }

  std::string image_;
  uint64_t fat_ = 0, heap_ = 0;
  uint32_t count_ = 0, root_ = 0, cluster_ = 0, bitmap_ = 0, next_ = 2;
};
