#include "kova/core/record.h"

#include <new>
#include <string>
#include <unordered_map>

#include "kova/core/check.h"
#include "kova/core/event_flag.h"
#include "kova/core/mutex.h"

namespace {

constexpr uint32_t kReady = 1u;

struct KovaRecordData {
  KovaEventFlag* flags;
  void* data;
  size_t holders_count;  // openers, including those still waiting
};

// Names are copied: a caller may build a name in a buffer it reuses.
// Entries are map nodes, so their addresses survive later inserts, which
// lets an opener wait on its entry without the lock.
struct KovaRecord {
  KovaMutex* mutex;
  std::unordered_map<std::string, KovaRecordData> records;
};

// The registry lives as long as the system, in static memory that is never
// torn down, so nothing at exit races a thread still using it.
alignas(KovaRecord) unsigned char kova_record_memory[sizeof(KovaRecord)];
KovaRecord* kova_record = nullptr;

class RegistryLock {
 public:
  explicit RegistryLock(const char* name) {
    kova_check(kova_record != nullptr);
    kova_check(name != nullptr);
    kova_check(kova_mutex_acquire(kova_record->mutex, KovaWaitForever) == KovaStatusOk);
  }
  ~RegistryLock() { kova_check(kova_mutex_release(kova_record->mutex) == KovaStatusOk); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

KovaRecordData& lookup_or_insert(const char* name) {
  auto [it, inserted] = kova_record->records.try_emplace(name);
  if (inserted) {
    it->second = KovaRecordData{kova_event_flag_alloc(), nullptr, 0};
  }
  return it->second;
}

KovaRecordData& lookup(const char* name) {
  auto it = kova_record->records.find(name);
  kova_check(it != kova_record->records.end());
  return it->second;
}

}  // namespace

void kova_record_init(void) {
  if (kova_record == nullptr) {
    kova_record = new (kova_record_memory) KovaRecord{};
  }
  // A fresh start forgets the entries of an earlier one.
  kova_record->records.clear();
  kova_record->mutex = kova_mutex_alloc(KovaMutexTypeNormal);
}

void kova_record_create(const char* name, void* data) {
  RegistryLock lock(name);
  KovaRecordData& entry = lookup_or_insert(name);
  kova_check(entry.data == nullptr);
  entry.data = data;
  kova_event_flag_set(entry.flags, kReady);
}

void* kova_record_open(const char* name) {
  KovaRecordData* entry = nullptr;
  {
    RegistryLock lock(name);
    entry = &lookup_or_insert(name);
    entry->holders_count++;
  }
  // Held, so the entry cannot be destroyed while we wait.
  kova_check(kova_event_flag_wait(entry->flags, kReady, KovaFlagWaitAny | KovaFlagNoClear, KovaWaitForever) == kReady);
  return entry->data;
}

void kova_record_close(const char* name) {
  RegistryLock lock(name);
  KovaRecordData& entry = lookup(name);
  // A close without its open would wrap the count and pin the record for good.
  kova_check(entry.holders_count > 0);
  entry.holders_count--;
}

bool kova_record_destroy(const char* name) {
  RegistryLock lock(name);
  auto it = kova_record->records.find(name);
  kova_check(it != kova_record->records.end());
  if (it->second.holders_count > 0) {
    return false;
  }
  kova_event_flag_free(it->second.flags);
  kova_record->records.erase(it);
  return true;
}

bool kova_record_exists(const char* name) {
  RegistryLock lock(name);
  return kova_record->records.find(name) != kova_record->records.end();
}
