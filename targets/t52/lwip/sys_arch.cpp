/*
 * Maps lwIP's mutexes, semaphores, mailboxes and threads onto the core runtime, and supplies its
 * clock, logging, random numbers and TCP sequence numbers. sys_init has to run before the first
 * protect call, because it makes the mutex that call takes. Failures that lwIP could not handle
 * stop the system, while timeouts and full or empty mailboxes go back as lwIP's own codes. The
 * worker's mark, set once it runs, turns on the core lock check for raw calls.
 */
#include "arch/sys_arch.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/message_queue.h"
#include "kova/core/mutex.h"
#include "kova/core/semaphore.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_random.h"
#include "lwip/mem.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"

#define TAG "LwipGlue"

namespace {

constexpr size_t kNetconnSemSlot = 0;

KovaMutex* lwip_protect_mutex = nullptr;
// Null until the worker marks itself; other threads read it without a lock.
KovaThread* volatile lwip_tcpip_thread = nullptr;

// Carries lwIP's function and argument through the runtime's single context pointer, since the two
// thread entry signatures differ.
struct ThreadWrapper {
  KovaThread* thread;
  lwip_thread_fn function;
  void* arg;
};

int32_t thread_wrapper_run(void* context) {
  auto* wrapper = static_cast<ThreadWrapper*>(context);
  wrapper->function(wrapper->arg);
  return 0;
}

// The secret of this boot's initial sequence numbers.
uint64_t isn_secret[2];
// Keeps one secret for all connections of a boot; a fresh one each time would break the growth of
// a connection's numbers.
bool isn_secret_drawn = false;

// b must lie in 1..63, as a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int b) { return x << b | x >> (64 - b); }

void sip_round(uint64_t v[4]) {
  v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
  v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
  v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
  v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
}

// SipHash-2-4 of `length` bytes under the 128-bit `key`.
uint64_t siphash24(const uint64_t key[2], const uint8_t* data, size_t length) {
  uint64_t v[4] = {key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
                   key[1] ^ 0x7465646279746573ull};
  auto block = [&v](uint64_t m) {
    v[3] ^= m;
    sip_round(v), sip_round(v);
    v[0] ^= m;
  };
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t m = 0;
    // Bytes are joined lowest first whatever the processor's byte order: 01 02 gives 0x0201.
    for (int b = 0; b < 8; b++) m |= uint64_t{data[i + b]} << (8 * b);
    block(m);
  }
  // The last block holds the length's low byte on top and the 0 to 7 left-over bytes below. For a
  // 12-byte input the loop takes 8, then bytes 8..11 fill bits 0..31 under 0x0C in bits 56..63.
  uint64_t last = uint64_t{length & 0xff} << 56;
  for (int b = 0; i + b < length; b++) last |= uint64_t{data[i + b]} << (8 * b);
  block(last);
  v[2] ^= 0xff;
  sip_round(v), sip_round(v), sip_round(v), sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace

extern "C" {

void sys_init(void) {
  kova_check(lwip_protect_mutex == nullptr);
  // Recursive, because protected sections may nest within one thread.
  lwip_protect_mutex = kova_mutex_alloc(KovaMutexTypeRecursive);
}

u32_t sys_now(void) { return kova_get_tick(); }

sys_prot_t sys_arch_protect(void) {
  kova_check(kova_mutex_acquire(lwip_protect_mutex, KovaWaitForever) == KovaStatusOk);
  // A dummy value: unprotect ignores it, as the mutex itself tracks the nesting.
  return 1;
}

void sys_arch_unprotect(sys_prot_t) { kova_check(kova_mutex_release(lwip_protect_mutex) == KovaStatusOk); }

err_t sys_mutex_new(sys_mutex_t* mutex) {
  // The object must come in with a null pointer, so a live mutex is not overwritten.
  kova_check(mutex->mut == nullptr);
  mutex->mut = kova_mutex_alloc(KovaMutexTypeNormal);
  SYS_STATS_INC_USED(mutex);
  return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) { kova_check(kova_mutex_acquire(mutex->mut, KovaWaitForever) == KovaStatusOk); }

void sys_mutex_unlock(sys_mutex_t* mutex) { kova_check(kova_mutex_release(mutex->mut) == KovaStatusOk); }

void sys_mutex_free(sys_mutex_t* mutex) {
  kova_mutex_free(mutex->mut);
  mutex->mut = nullptr;
  SYS_STATS_DEC(mutex.used);
}

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
  kova_check(count <= 1);
  sem->sem = kova_semaphore_alloc(1, count);
  SYS_STATS_INC_USED(sem);
  return ERR_OK;
}

// The status is not checked: signalling a semaphore already at its maximum of 1 is no error.
void sys_sem_signal(sys_sem_t* sem) { kova_semaphore_release(sem->sem); }

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout_ms) {
  // For lwIP a timeout of 0 means wait without end, not poll.
  if (timeout_ms == 0) {
    kova_check(kova_semaphore_acquire(sem->sem, KovaWaitForever) == KovaStatusOk);
    return 1;
  }
  if (kova_semaphore_acquire(sem->sem, kova_ms_to_ticks(timeout_ms)) != KovaStatusOk) return SYS_ARCH_TIMEOUT;
  return 1;
}

void sys_sem_free(sys_sem_t* sem) {
  kova_semaphore_free(sem->sem);
  sem->sem = nullptr;
  SYS_STATS_DEC(sem.used);
}

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
  kova_check(size > 0);
  mbox->mbx = kova_message_queue_alloc(static_cast<uint32_t>(size), sizeof(void*));
  SYS_STATS_INC_USED(mbox);
  return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
  // The queue's element is the pointer itself, hence &msg; what it points to is not copied. Blocks
  // while the mailbox is full.
  kova_check(kova_message_queue_put(mbox->mbx, &msg, KovaWaitForever) == KovaStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
  if (kova_message_queue_put(mbox->mbx, &msg, 0) == KovaStatusOk) return ERR_OK;
  // The message was not queued, so it still belongs to the caller.
  SYS_STATS_INC(mbox.err);
  return ERR_MEM;
}

// The queue's put is safe from an interrupt as well.
err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout_ms) {
  // lwIP may pass a null msg to drop a message; it is still taken off the queue, into scratch.
  void* scratch = nullptr;
  void** into = msg != nullptr ? msg : &scratch;
  if (timeout_ms == 0) {
    kova_check(kova_message_queue_get(mbox->mbx, into, KovaWaitForever) == KovaStatusOk);
    return 1;
  }
  KovaStatus status = kova_message_queue_get(mbox->mbx, into, kova_ms_to_ticks(timeout_ms));
  if (status == KovaStatusErrorTimeout) {
    *into = nullptr;
    return SYS_ARCH_TIMEOUT;
  }
  // Only a timeout is an expected failure here.
  if (status != KovaStatusOk) kova_crash("sys_arch_mbox_fetch: unexpected error");
  return 1;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
  void* scratch = nullptr;
  void** into = msg != nullptr ? msg : &scratch;
  if (kova_message_queue_get(mbox->mbx, into, 0) == KovaStatusOk) return 0;
  *into = nullptr;
  return SYS_MBOX_EMPTY;
}

void sys_mbox_free(sys_mbox_t* mbox) {
  kova_message_queue_free(mbox->mbx);
  mbox->mbx = nullptr;
  SYS_STATS_DEC(mbox.used);
}

// The unnamed last parameter is lwIP's priority, which is ignored.
sys_thread_t sys_thread_new(const char* name, lwip_thread_fn function, void* arg, int stacksize, int) {
  kova_check(stacksize > 0);
  auto* wrapper = new ThreadWrapper{nullptr, function, arg};
  // The handle is stored before the start, so the wrapper is complete when the new thread reads
  // it.
  wrapper->thread = kova_thread_alloc_ex(name, static_cast<uint32_t>(stacksize), thread_wrapper_run, wrapper);
  kova_thread_start(wrapper->thread);
  return wrapper->thread;
}

void sys_mark_tcpip_thread(void) { lwip_tcpip_thread = kova_thread_get_current(); }

void sys_check_core_locking(void) {
  if (kova_kernel_is_irq_or_masked()) kova_crash("Function called from an ISR");
  // Before the worker has marked itself this passes, which lets set-up code run without the lock.
  if (lwip_tcpip_thread != nullptr && kova_mutex_get_owner(lock_tcpip_core.mut) != kova_thread_get_current_id()) {
    kova_crash("Function called without core lock");
  }
}

sys_sem_t* sys_arch_netconn_sem_get(void) {
  return static_cast<sys_sem_t*>(kova_thread_local_storage_pointer_get(kova_thread_get_current_id(), kNetconnSemSlot));
}

void sys_arch_netconn_sem_alloc(void) {
  // A repeated call keeps the thread's existing semaphore.
  if (sys_arch_netconn_sem_get() != nullptr) return;
  // The slot holds just a pointer, so the semaphore object needs its own block, released by
  // sys_arch_netconn_sem_free.
  auto* sem = static_cast<sys_sem_t*>(mem_malloc(sizeof(sys_sem_t)));
  if (sem == nullptr) kova_crash("sem != NULL");
  sem->sem = nullptr;
  if (sys_sem_new(sem, 0) != ERR_OK) kova_crash("err == ERR_OK");
  if (!sys_sem_valid(sem)) kova_crash("sem invalid");
  kova_thread_local_storage_pointer_set(kova_thread_get_current_id(), kNetconnSemSlot, sem);
}

void sys_arch_netconn_sem_free(void) {
  sys_sem_t* sem = sys_arch_netconn_sem_get();
  if (sem == nullptr) return;
  sys_sem_free(sem);
  mem_free(sem);
  // Clearing the slot makes a later get return null and lets alloc make a new one.
  kova_thread_local_storage_pointer_set(kova_thread_get_current_id(), kNetconnSemSlot, nullptr);
}

void lwip_glue_log(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 255 characters.
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::string_view line(text);
  size_t first = line.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return;
  // Strips line breaks at both ends, as each call makes its own log line: "\r\nup\n" has first 2
  // and last 3, leaving the 2 characters "up". Text of line breaks alone has already returned.
  line = line.substr(first, line.find_last_not_of("\r\n") - first + 1);
  KOVA_LOG_D(TAG, "%.*s", static_cast<int>(line.size()), line.data());
}

void lwip_glue_assert(const char* message) { kova_crash(message); }

// Ports, DNS ids and DHCP transactions: the chip's generator itself.
uint32_t lwip_glue_rand(void) { return kova_hal_random_get(); }

void lwip_glue_tcp_isn_new_secret(void) {
  kova_hal_random_fill_buf(reinterpret_cast<uint8_t*>(isn_secret), sizeof isn_secret);
  isn_secret_drawn = true;
}

// A clock of 4 us steps plus a keyed hash of the connection's addresses and
// ports, so that no one who does not know the boot's secret can tell the
// number a connection starts at, while those of one connection's
// incarnations still grow.
uint32_t lwip_glue_tcp_isn(const struct ip4_addr* local_ip, uint16_t local_port, const struct ip4_addr* remote_ip,
                           uint16_t remote_port) {
  if (!isn_secret_drawn) lwip_glue_tcp_isn_new_secret();
  // 4 + 4 + 2 + 2 bytes, packed without padding, so equal connections always hash alike.
  uint8_t tuple[12];
  std::memcpy(tuple, &local_ip->addr, 4);
  std::memcpy(tuple + 4, &remote_ip->addr, 4);
  std::memcpy(tuple + 8, &local_port, 2);
  std::memcpy(tuple + 10, &remote_port, 2);
  const uint64_t hash = siphash24(isn_secret, tuple, sizeof tuple);
  // Each millisecond adds 250 steps: the same connection 2000 ms later starts 500000 higher,
  // modulo 2^32. The hash's two halves are folded into 32 bits.
  return static_cast<uint32_t>(sys_now()) * 250u + static_cast<uint32_t>(hash ^ hash >> 32);
}

}  // extern "C"
