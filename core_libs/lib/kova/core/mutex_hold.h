// KovaMutexHold: a mutex held for a scope.
#pragma once

#include "kova/core/check.h"
#include "kova/core/mutex.h"

// Taking the mutex without limit can only fail on a programming error.
class KovaMutexHold {
 public:
  explicit KovaMutexHold(KovaMutex* mutex) : mutex_(mutex) {
    kova_check(kova_mutex_acquire(mutex_, KovaWaitForever) == KovaStatusOk);
  }
  ~KovaMutexHold() { kova_mutex_release(mutex_); }
  KovaMutexHold(const KovaMutexHold&) = delete;
  KovaMutexHold& operator=(const KovaMutexHold&) = delete;

 private:
  KovaMutex* mutex_;
};
