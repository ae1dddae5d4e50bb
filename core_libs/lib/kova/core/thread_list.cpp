/*
 * Keeps a list of the kernel's tasks with their state, stack, heap balance and processor load,
 * refreshed by kova_thread_enumerate. A refresh takes a snapshot, updates or adds one item per
 * task through fill, then has kova_thread_list_process drop the items not seen this time and work
 * out the loads. Loads come from the difference between two refreshes, so the same list has to be
 * reused between calls. The list owns its items; a pointer to one lasts until a refresh drops it
 * or the list is freed.
 */
#include "kova/core/thread_list.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "kernel/kernel.h"
#include "kova/core/check.h"
#include "kova/core/hardware.h"
#include "kova/core/kernel.h"
#include "kova/core/memmgr.h"
#include "kova/core/thread_i.h"

// Both containers hold the same item pointers, so an item must enter and leave both together.
struct KovaThreadList {
  std::vector<KovaThreadListItem*> items;
  std::unordered_map<KovaThreadId, KovaThreadListItem*> search;
  uint64_t runtime_previous;
  uint64_t runtime_current;
  uint32_t isr_previous;
  uint32_t isr_current;
};

namespace {

// Must stay equal to the slot that kova_thread_body fills.
constexpr size_t kThreadSlot = 1;  // kernel thread-local slot of the KovaThread
constexpr float kCpuLimit = 200.0f;

void item_free(KovaThreadListItem* item) {
  free(item->app_id);
  free(item->name);
  free(item);
}

// The text must not be null. An unchanged text keeps its allocation.
void set_text(char** field, const char* text) {
  if (*field != nullptr && std::strcmp(*field, text) == 0) {
    return;
  }
  free(*field);
  *field = strdup(text);
}

// Percentage of the time between two refreshes: 500 more on the counter over 2000 gives 25. A
// counter of 0 in either sample, or one that did not grow, gives 0. A result above kCpuLimit is
// dropped to 0, not capped.
float item_cpu(const KovaThreadListItem& item, uint64_t runtime_delta) {
  if (item.counter_previous == 0 || item.counter_current == 0 || item.counter_current <= item.counter_previous ||
      runtime_delta == 0) {
    return 0.0f;
  }
  float cpu =
      static_cast<float>(item.counter_current - item.counter_previous) / static_cast<float>(runtime_delta) * 100.0f;
  return cpu > kCpuLimit ? 0.0f : cpu;
}

size_t heap_balance(KernelTask* task) {
  auto* thread = static_cast<KovaThread*>(kernel_task_tls_get(task, kThreadSlot));
  if (thread == nullptr || !thread->heap_trace_enabled) {
    return 0;
  }
  size_t balance = memmgr_heap_get_thread_memory(thread);
  // The largest size_t value is shown as 0 instead of a huge balance.
  return balance == static_cast<size_t>(-1) ? 0 : balance;
}

void item_remove(KovaThreadList* list, KovaThreadListItem* item) {
  std::erase(list->items, item);
  list->search.erase(item->thread);
  item_free(item);
}

// Runs with the scheduler suspended: the tasks and their texts stay put.
void fill(KovaThreadList* list, const KernelTaskSnapshot& task, uint32_t tick) {
  KovaThreadListItem* item = kova_thread_list_get_or_insert(list, task.handle);
  // The same handle with another number is a new task at a reused address, as when a record is
  // started again.
  if (item->name != nullptr && item->number != task.number) {
    // Its counters belong to the ended task: they would make up a load.
    item_remove(list, item);
    item = kova_thread_list_get_or_insert(list, task.handle);
  }
  item->number = task.number;
  set_text(&item->app_id, kova_thread_get_appid(task.handle));
  set_text(&item->name, task.name != nullptr ? task.name : "");
  item->priority = static_cast<KovaThreadPriority>(task.priority);
  item->stack_address = reinterpret_cast<uintptr_t>(task.stack_base);
  item->heap = heap_balance(task.handle);
  item->stack_size = task.stack_words * 4;
  item->stack_min_free = task.stack_high_water * 4;
  item->state = kova_thread_state_name(task.state);
  item->counter_previous = item->counter_current;
  item->counter_current = task.runtime_us;
  // Marks the item as seen; kova_thread_list_process frees items that carry another tick.
  item->tick = tick;
}

}  // namespace

KovaThreadList* kova_thread_list_alloc(void) {
  void* memory = malloc(sizeof(KovaThreadList));
  return new (memory) KovaThreadList{};
}

void kova_thread_list_free(KovaThreadList* list) {
  kova_check(list != nullptr);
  for (KovaThreadListItem* item : list->items) {
    item_free(item);
  }
  list->~KovaThreadList();
  free(list);
}

size_t kova_thread_list_size(const KovaThreadList* list) {
  kova_check(list != nullptr);
  return list->items.size();
}

KovaThreadListItem* kova_thread_list_get_at(KovaThreadList* list, size_t index) {
  kova_check(list != nullptr);
  kova_check(index < list->items.size());
  return list->items[index];
}

KovaThreadListItem* kova_thread_list_get_or_insert(KovaThreadList* list, KovaThreadId thread) {
  kova_check(list != nullptr);
  auto [it, inserted] = list->search.try_emplace(thread, nullptr);
  if (inserted) {
    auto* item = static_cast<KovaThreadListItem*>(malloc(sizeof(KovaThreadListItem)));
    item->thread = thread;
    it->second = item;
    list->items.push_back(item);
  }
  return it->second;
}

void kova_thread_list_process(KovaThreadList* list, uint64_t runtime, uint32_t tick) {
  kova_check(list != nullptr);
  list->runtime_previous = list->runtime_current;
  list->runtime_current = runtime;
  list->isr_previous = list->isr_current;
  list->isr_current = kova_hardware_get()->isr_time_total();
  uint64_t runtime_delta = list->runtime_current - list->runtime_previous;
  // The map entry goes first, because its key is read from the item that is freed next.
  std::erase_if(list->items, [&](KovaThreadListItem* item) {
    if (item->tick != tick) {
      list->search.erase(item->thread);
      item_free(item);
      return true;
    }
    item->cpu = item_cpu(*item, runtime_delta);
    return false;
  });
}

float kova_thread_list_get_isr_time(const KovaThreadList* list) {
  kova_check(list != nullptr);
  uint64_t runtime_delta = list->runtime_current - list->runtime_previous;
  if (runtime_delta == 0) {
    return 0.0f;
  }
  // A fraction, unlike the items' percentages: 100 over 1000 gives 0.1.
  return static_cast<float>(list->isr_current - list->isr_previous) / static_cast<float>(runtime_delta);
}

bool kova_thread_enumerate(KovaThreadList* list) {
  kova_check(!kova_kernel_is_irq_or_masked());
  kova_check(list != nullptr);
  for (;;) {
    // Room for a few tasks created before the scheduler is suspended.
    size_t capacity = kernel_task_count() + 4;
    auto* table = static_cast<KernelTaskSnapshot*>(malloc(capacity * sizeof(KernelTaskSnapshot)));
    kernel_suspend_all();
    uint64_t runtime = 0;
    size_t count = kernel_task_snapshot(table, capacity, &runtime);
    // More tasks than room means that some were created after the count was taken. The list is
    // then left untouched and the loop starts over with a new count.
    bool complete = count <= capacity;
    if (complete) {
      uint32_t tick = kova_get_tick();
      for (size_t i = 0; i < count; ++i) {
        fill(list, table[i], tick);
      }
      kova_thread_list_process(list, runtime, tick);
    }
    kernel_resume_all();
    free(table);
    if (complete) {
      return true;
    }
  }
}
