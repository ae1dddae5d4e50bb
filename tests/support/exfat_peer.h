// A small exFAT reader and writer of the tests' own, independent of the
// firmware's FAT library: the distribution has no userspace exFAT tool that
// reads or writes files (only mkfs, fsck, label and dump), so tests use this
// to put files onto an image made by mkfs.exfat and to look at what the
// firmware wrote. It works on an image file, at the byte offset of a
// partition. Names it writes are ASCII or Latin-1; clusters it takes come in
// order from the first free one.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class ExfatPeer {
 public:
  using Bytes = std::vector<uint8_t>;

  explicit ExfatPeer(std::string image, uint64_t offset = 0) : image_(std::move(image)), base_(offset) {
    Bytes b = get(0, 512);
    valid_ = std::equal(b.begin() + 3, b.begin() + 11, "EXFAT   ");
    if (!valid_) return;
    fat_ = u32(b, 80) * 512ull;
    heap_ = u32(b, 88) * 512ull;
    count_ = u32(b, 92);
    root_ = u32(b, 96);
    cluster_ = 512u << b[109];
    for (const Entry& e : entries(root_, 0, false)) {
      if (e.raw[0] == 0x81) bitmap_ = u32(e.raw, 20);
    }
  }

  bool valid() const { return valid_; }
  uint32_t cluster_bytes() const { return cluster_; }
  uint32_t root() const { return root_; }

  // Names in a folder ("" or "/" the root, else "a/b"), in the order stored.
  std::vector<std::string> list(const std::string& dir) {
    std::vector<std::string> names;
    Object d{};
    if (!valid_ || !find(dir, &d) || !d.dir) return {"(no folder " + dir + ")"};
    for (const Object& o : objects(d)) names.push_back(o.name);
    return names;
  }

  // Contents of a file; false when there is none.
  bool read(const std::string& path, std::string* out) {
    Object o{};
    if (!valid_ || !find(path, &o) || o.dir) return false;
    out->clear();
    for (uint32_t c : clusters(o.first, o.size, o.contiguous)) {
      Bytes part = get(offset(c), cluster_);
      out->append(part.begin(), part.end());
    }
    out->resize(o.size);
    return true;
  }

  // A file of contiguous clusters (no FAT chain), or with chained, a
  // fragmented one whose clusters lie one apart and are linked in the FAT.
  void add_file(uint32_t dir, const std::string& name, const Bytes& data, bool chained = false) {
    uint32_t n = static_cast<uint32_t>((data.size() + cluster_ - 1) / cluster_);
    std::vector<uint32_t> taken;
    for (uint32_t i = 0; i < n; i++) {
      taken.push_back(take());
      if (chained) take();  // a gap
    }
    if (chained) {
      for (uint32_t c : taken) set_bit(c + 1, false);  // the gaps stay free
    }
    for (uint32_t i = 0; i < n; i++) {
      Bytes part(data.begin() + i * cluster_, data.begin() + std::min<size_t>(data.size(), (i + 1) * size_t{cluster_}));
      put(offset(taken[i]), part);
      if (chained) put(fat_ + 4ull * taken[i], le32(i + 1 < n ? taken[i + 1] : 0xFFFFFFFF));
    }
    add_entry(dir, name, 0x20, n ? taken[0] : 0, data.size(), !chained && n > 0);
  }

  // A folder of one cluster; returns its cluster.
  uint32_t add_dir(uint32_t dir, const std::string& name) {
    uint32_t c = take();
    put(offset(c), Bytes(cluster_, 0));
    add_entry(dir, name, 0x10, c, cluster_, true);
    return c;
  }

 private:
  struct Entry {
    Bytes raw;
  };
  struct Object {
    std::string name;
    bool dir;
    uint32_t first;
    uint64_t size;
    bool contiguous;
  };

  static uint32_t u32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  }
  static uint64_t u64(const Bytes& b, size_t at) { return u32(b, at) | uint64_t{u32(b, at + 4)} << 32; }
  static Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

  Bytes get(uint64_t at, size_t n) {
    std::ifstream f(image_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(base_ + at));
    Bytes b(n, 0);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    return b;
  }
  void put(uint64_t at, const Bytes& data) {
    std::fstream f(image_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(base_ + at));
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  uint64_t offset(uint32_t c) const { return heap_ + uint64_t{c - 2} * cluster_; }

  // The clusters of an object; size 0 means "follow the chain" (the root).
  std::vector<uint32_t> clusters(uint32_t first, uint64_t size, bool contiguous) {
    std::vector<uint32_t> out;
    uint64_t n = size ? (size + cluster_ - 1) / cluster_ : count_;
    for (uint32_t c = first; out.size() < n && c >= 2 && c < count_ + 2;) {
      out.push_back(c);
      c = contiguous ? c + 1 : u32(get(fat_ + 4ull * c, 4), 0);
    }
    return out;
  }

  std::vector<Entry> entries(uint32_t first, uint64_t size, bool contiguous) {
    std::vector<Entry> out;
    for (uint32_t c : clusters(first, size, contiguous)) {
      Bytes b = get(offset(c), cluster_);
      for (size_t i = 0; i < b.size(); i += 32) {
        if (b[i] == 0) return out;
        out.push_back({Bytes(b.begin() + i, b.begin() + i + 32)});
      }
    }
    return out;
  }

  std::vector<Object> objects(const Object& dir) {
    std::vector<Object> out;
    std::vector<Entry> es =
        dir.first == root_ && dir.size == 0 ? entries(root_, 0, false) : entries(dir.first, dir.size, dir.contiguous);
    for (size_t i = 0; i + 1 < es.size(); i++) {
      if (es[i].raw[0] != 0x85) continue;
      const Bytes& s = es[i + 1].raw;
      if (i + 1 + (s[3] + 14u) / 15 >= es.size()) continue;
      Object o{"", (es[i].raw[4] & 0x10) != 0, u32(s, 20), u64(s, 24), (s[1] & 2) != 0};
      for (size_t k = 0; k < s[3]; k++) {
        const Bytes& n = es[i + 2 + k / 15].raw;
        uint16_t u = static_cast<uint16_t>(n[2 + 2 * (k % 15)] | n[3 + 2 * (k % 15)] << 8);
        if (u < 0x80) {
          o.name += static_cast<char>(u);
        } else if (u < 0x800) {
          o.name += static_cast<char>(0xC0 | u >> 6);
          o.name += static_cast<char>(0x80 | (u & 0x3F));
        } else {
          o.name += static_cast<char>(0xE0 | u >> 12);
          o.name += static_cast<char>(0x80 | (u >> 6 & 0x3F));
          o.name += static_cast<char>(0x80 | (u & 0x3F));
        }
      }
      out.push_back(o);
    }
    return out;
  }

  static std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
  }

  bool find(const std::string& path, Object* out) {
    Object cur{"", true, root_, 0, false};
    size_t at = 0;
    while (at < path.size()) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      std::string part = path.substr(at, end - at);
      at = end + 1;
      if (part.empty()) continue;
      if (!cur.dir) return false;
      bool found = false;
      for (const Object& o : objects(cur)) {
        if (upper(o.name) == upper(part)) {
          cur = o;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    *out = cur;
    return true;
  }

  bool bit(uint32_t c) { return get(offset(bitmap_) + (c - 2) / 8, 1)[0] >> ((c - 2) % 8) & 1; }
  void set_bit(uint32_t c, bool on) {
    uint64_t at = offset(bitmap_) + (c - 2) / 8;
    uint8_t v = get(at, 1)[0];
    v = static_cast<uint8_t>(on ? v | 1 << ((c - 2) % 8) : v & ~(1 << ((c - 2) % 8)));
    put(at, {v});
  }
  uint32_t take() {
    while (bit(next_)) next_++;
    EXPECT_LT(next_, count_ + 2);
    set_bit(next_, true);
    return next_++;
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
      if (c >= 0xC0) {
        u.push_back(static_cast<uint16_t>((c & 0x1F) << 6 | (static_cast<unsigned char>(s[++i]) & 0x3F)));
      } else {
        u.push_back(c);
      }
    }
    return u;
  }

  void add_entry(uint32_t dir, const std::string& name, uint16_t attr, uint32_t first, uint64_t size, bool contiguous) {
    std::vector<uint16_t> u = units(name);
    size_t names = (u.size() + 14) / 15;
    Bytes set((2 + names) * 32, 0);
    auto st32 = [&](size_t at, uint32_t v) { std::copy_n(le32(v).begin(), 4, set.begin() + at); };
    set[0] = 0x85;
    set[1] = static_cast<uint8_t>(1 + names);
    set[4] = static_cast<uint8_t>(attr);
    for (size_t at : {8, 12, 16}) st32(at, 0x58B16000);  // 2024-05-17 12:00
    set[32] = 0xC0;
    set[33] = static_cast<uint8_t>(contiguous ? 3 : 1);
    set[35] = static_cast<uint8_t>(u.size());
    uint16_t hash = 0;
    for (uint16_t c : u) {
      for (uint8_t b : {static_cast<uint8_t>(up(c)), static_cast<uint8_t>(up(c) >> 8)}) {
        hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + b);
      }
    }
    set[36] = static_cast<uint8_t>(hash);
    set[37] = static_cast<uint8_t>(hash >> 8);
    st32(40, static_cast<uint32_t>(size));
    st32(44, static_cast<uint32_t>(size >> 32));
    st32(52, first);
    st32(56, static_cast<uint32_t>(size));
    st32(60, static_cast<uint32_t>(size >> 32));
    for (size_t i = 0; i < names; i++) set[64 + 32 * i] = 0xC1;
    for (size_t i = 0; i < u.size(); i++) {
      set[64 + 32 * (i / 15) + 2 + 2 * (i % 15)] = static_cast<uint8_t>(u[i]);
      set[64 + 32 * (i / 15) + 3 + 2 * (i % 15)] = static_cast<uint8_t>(u[i] >> 8);
    }
    uint16_t sum = 0;
    for (size_t i = 0; i < set.size(); i++) {
      if (i != 2 && i != 3) sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    set[2] = static_cast<uint8_t>(sum);
    set[3] = static_cast<uint8_t>(sum >> 8);
    // The first run of free entries in the folder's first cluster.
    Bytes entries = get(offset(dir), cluster_);
    size_t need = set.size() / 32;
    size_t run = 0;
    for (size_t i = 0; i < entries.size(); i += 32) {
      run = entries[i] & 0x80 ? 0 : run + 1;
      if (run == need) {
        put(offset(dir) + i + 32 - set.size(), set);
        return;
      }
    }
    ADD_FAILURE() << "folder full";
  }

  std::string image_;
  uint64_t base_ = 0;
  bool valid_ = false;
  uint64_t fat_ = 0, heap_ = 0;
  uint32_t count_ = 0, root_ = 0, cluster_ = 0, bitmap_ = 0, next_ = 2;
};

// Start and length in bytes of MBR partition index (0..3) of a card image.
inline std::pair<uint64_t, uint64_t> mbr_partition(const std::string& image, int index) {
  std::ifstream f(image, std::ios::binary);
  unsigned char mbr[512] = {};
  f.read(reinterpret_cast<char*>(mbr), 512);
  auto le = [&](size_t at) {
    return uint64_t{mbr[at]} | uint64_t{mbr[at + 1]} << 8 | uint64_t{mbr[at + 2]} << 16 | uint64_t{mbr[at + 3]} << 24;
  };
  return {le(446 + 16 * index + 8) * 512, le(446 + 16 * index + 12) * 512};
}

// The distribution's checker (fsck.exfat or fsck.fat, by what the partition
// holds) on a copy of one partition: "" when it finds the file system clean,
// else its exit status and what it said.
inline std::string partition_fsck(const std::string& image, int index) {
  auto [start, length] = mbr_partition(image, index);
  std::string copy = image + ".partition" + std::to_string(index);
  std::string dd = "dd if='" + image + "' of='" + copy + "' bs=512 skip=" + std::to_string(start / 512) +
                   " count=" + std::to_string(length / 512) + " conv=sparse status=none";
  if (std::system(dd.c_str()) != 0) return "copy failed";
  bool exfat = ExfatPeer(copy).valid();
  std::string out;
  FILE* p = popen(((exfat ? "fsck.exfat -n '" : "fsck.fat -n '") + copy + "' 2>&1; echo status $?").c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  std::filesystem::remove(copy);
  return out.ends_with("status 0\n") ? "" : out;
}
