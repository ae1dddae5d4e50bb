// Directory indexes: records of recently searched directories, their name
// hash tables and cluster chains.
#include <algorithm>
#include <array>

#include "fatfs_internal.h"

namespace fatfs {
namespace {

constexpr int kIndexDirs = 32;
// Slots of one directory at most: 128 KiB, enough for a folder of 24,000
// short names or 12,000 long ones; larger folders are searched entry by
// entry. All directories together get as much again, so that names spread
// over a score of folders keep every folder's record: were the records to
// take turns, each look-up would read its whole folder again.
constexpr size_t kDirSlots = 32768;
constexpr size_t kSlotBudget = 2 * kDirSlots;
constexpr size_t kMinSlots = 64;
constexpr size_t kMaxHoles = 256;
constexpr DWORD kEmpty = 0;
constexpr DWORD kGone = 1;

std::array<DirIndex, kIndexDirs> g_index;
DirIndex* g_last = &g_index[0];
DWORD g_tick;

// A slot holds the entry position in its upper half and the upper half of
// the hash, never 0 or 1, in its lower half.
DWORD slot_tag(DWORD hash) {
  DWORD t = hash >> 16;
  return t < 2 ? t + 2 : t;
}

size_t slots_in_use() {
  size_t n = 0;
  for (const DirIndex& r : g_index) n += r.slots.size();
  return n;
}

DirIndex* least_used() {
  DirIndex* pick = nullptr;
  for (DirIndex& r : g_index) {
    if (!r.fs) return &r;
    if (!pick || r.used < pick->used) pick = &r;
  }
  return pick;
}

}  // namespace

DWORD name_hash(const char16_t* s, UINT len) {
  DWORD h = 2166136261u;
  for (UINT i = 0; i < len; i++) {
    char16_t c = name_fold(s[i]);
    h = (h ^ static_cast<BYTE>(c)) * 16777619u;
    h = (h ^ static_cast<BYTE>(c >> 8)) * 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  return h ^ (h >> 16);
}

DirIndex* index_find(const FATFS* fs, DWORD sclust) {
  if (is_exfat(fs)) return nullptr;
  auto is = [&](const DirIndex& r) { return r.fs == fs && r.id == fs->id && r.sclust == sclust; };
  // One call asks for the same folder several times: the last one found first.
  if (!is(*g_last)) {
    auto it = std::find_if(g_index.begin(), g_index.end(), is);
    if (it == g_index.end()) return nullptr;
    g_last = &*it;
  }
  g_last->used = ++g_tick;
  return g_last;
}

DirIndex* index_open(const FATFS* fs, DWORD sclust, size_t keys) {
  index_drop(fs, sclust);
  // Room to grow to twice as many names before the next build, or as much
  // as one directory may have.
  size_t cap = kMinSlots;
  while (cap < keys * 2 && cap < kDirSlots) cap *= 2;
  bool fits = (keys + 1) * 4 <= cap * 3;
  DirIndex* r = least_used();
  *r = DirIndex{};
  while (fits && slots_in_use() + cap > kSlotBudget) {
    DirIndex* old = nullptr;
    for (DirIndex& o : g_index) {
      if (!o.slots.empty() && (!old || o.used < old->used)) old = &o;
    }
    *old = DirIndex{};
  }
  r->fs = fs;
  r->id = fs->id;
  r->sclust = sclust;
  r->used = ++g_tick;
  r->whole = !fits;
  if (fits) r->slots.assign(cap, kEmpty);
  return r;
}

void index_drop(const FATFS* fs, DWORD sclust) {
  for (DirIndex& r : g_index) {
    if (r.fs == fs && r.sclust == sclust) r = DirIndex{};
  }
}

void index_drop_volume(const FATFS* fs) {
  for (DirIndex& r : g_index) {
    if (r.fs == fs) r = DirIndex{};
  }
}

void index_drop_cluster(const FATFS* fs, DWORD clst) {
  for (DirIndex& r : g_index) {
    if (r.fs != fs) continue;
    if (r.sclust == clst || std::binary_search(r.sorted.begin(), r.sorted.end(), clst)) r = DirIndex{};
  }
}

bool index_insert(DirIndex* ix, DWORD hash, DWORD first) {
  size_t cap = ix->slots.size();
  if (ix->whole || first > 0xFFFF || (ix->keys + ix->gone + 1) * 4 > cap * 3) return false;
  for (size_t pos = hash & (cap - 1);; pos = (pos + 1) & (cap - 1)) {
    if (ix->slots[pos] == kEmpty || ix->slots[pos] == kGone) {
      if (ix->slots[pos] == kGone) ix->gone--;
      ix->slots[pos] = first << 16 | slot_tag(hash);
      ix->keys++;
      return true;
    }
  }
}

void index_erase(DirIndex* ix, DWORD hash, DWORD first) {
  size_t cap = ix->slots.size();
  if (cap == 0) return;
  DWORD want = first << 16 | slot_tag(hash);
  for (size_t pos = hash & (cap - 1); ix->slots[pos] != kEmpty; pos = (pos + 1) & (cap - 1)) {
    if (ix->slots[pos] == want) {
      ix->slots[pos] = kGone;
      ix->keys--;
      ix->gone++;
      return;
    }
  }
}

IndexProbe index_probe(const DirIndex* ix, DWORD hash) {
  size_t cap = ix->slots.size();
  return {cap ? hash & (cap - 1) : 0, cap, slot_tag(hash)};
}

DWORD index_next(const DirIndex* ix, IndexProbe* p) {
  size_t mask = ix->slots.size() - 1;
  while (p->left > 0) {
    DWORD s = ix->slots[p->pos];
    p->pos = (p->pos + 1) & mask;
    p->left--;
    if (s == kEmpty) break;
    if (s != kGone && (s & 0xFFFF) == p->tag) return s >> 16;
  }
  p->left = 0;
  return kUnknown;
}

void index_free(DirIndex* ix, DWORD start, DWORD n) {
  DWORD end = start + n;
  // Joined to the runs it touches.
  for (size_t i = 0; i < ix->holes.size();) {
    auto [s, len] = ix->holes[i];
    if (s + len == start || end == s) {
      start = std::min(start, s);
      end = std::max(end, s + len);
      ix->holes.erase(ix->holes.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      i++;
    }
  }
  if (end >= ix->tail) {
    ix->tail = std::min(ix->tail, start);
  } else if (ix->holes.size() < kMaxHoles) {
    ix->holes.emplace_back(start, end - start);
  }
}

void index_take(DirIndex* ix, DWORD start, DWORD n) {
  DWORD end = start + n;
  std::vector<std::pair<DWORD, DWORD>> kept;
  for (auto [s, len] : ix->holes) {
    if (s + len <= start || s >= end) {
      kept.emplace_back(s, len);
      continue;
    }
    if (s < start) kept.emplace_back(s, start - s);
    if (s + len > end) kept.emplace_back(end, s + len - end);
  }
  ix->holes.swap(kept);
  if (end > ix->tail) {
    // Taken from the end's run: what lies between its start and the run is
    // still free.
    if (start > ix->tail && ix->holes.size() < kMaxHoles) ix->holes.emplace_back(ix->tail, start - ix->tail);
    ix->tail = end;
  }
}

std::pair<DWORD, DWORD> index_hole(const DirIndex* ix, DWORD n) {
  std::pair<DWORD, DWORD> best{kUnknown, 0};
  for (const auto& h : ix->holes) {
    if (h.second >= n && h.first < best.first) best = h;
  }
  return best;
}

FRESULT index_cluster(DirIndex* ix, FATFS* fs, DWORD hops, DWORD* clst) {
  if (ix->chain.empty()) ix->chain.push_back(ix->sclust);
  while (ix->chain.size() <= hops) {
    DWORD next = 0;
    TRY(fat_next(fs, ix->chain.back(), &next));
    if (next == 0) return FR_INT_ERR;
    ix->chain.push_back(next);
    ix->sorted.insert(std::upper_bound(ix->sorted.begin(), ix->sorted.end(), next), next);
  }
  *clst = ix->chain[hops];
  return FR_OK;
}

}  // namespace fatfs
