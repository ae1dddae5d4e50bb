// KovaEventFlag: 24 event bits; KovaApiLock: the one-shot completion flag of
// a synchronous call into a service.
#pragma once

#include "kova/core/base.h"
#include "kova/core/event_loop_link.h"

// Declares a set of event bits to wait on and builds a one-shot lock from it. The caller allocates
// the lock, hands it to the service and waits; the service sets bit 0 through api_lock_unlock to
// release it.
typedef struct KovaEventFlag KovaEventFlag;

KovaEventFlag* kova_event_flag_alloc(void);
void kova_event_flag_free(KovaEventFlag* flag);
uint32_t kova_event_flag_set(KovaEventFlag* flag, uint32_t flags);
uint32_t kova_event_flag_clear(KovaEventFlag* flag, uint32_t flags);
uint32_t kova_event_flag_get(KovaEventFlag* flag);
uint32_t kova_event_flag_wait(KovaEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);
extern const KovaEventLoopContract kova_event_flag_event_loop_contract;

typedef KovaEventFlag* KovaApiLock;
#define KOVA_API_LOCK_EVENT 1u
static inline KovaApiLock api_lock_alloc_locked(void) { return kova_event_flag_alloc(); }
// Waits without a time limit, so a request that is dropped without an unlock blocks its caller for
// good.
static inline void api_lock_wait_unlock(KovaApiLock lock) {
  kova_event_flag_wait(lock, KOVA_API_LOCK_EVENT, KovaFlagWaitAny, KovaWaitForever);
}
static inline void api_lock_free(KovaApiLock lock) { kova_event_flag_free(lock); }
static inline void api_lock_unlock(KovaApiLock lock) { kova_event_flag_set(lock, KOVA_API_LOCK_EVENT); }
static inline void api_lock_wait_unlock_and_free(KovaApiLock lock) {
  api_lock_wait_unlock(lock);
  api_lock_free(lock);
}
