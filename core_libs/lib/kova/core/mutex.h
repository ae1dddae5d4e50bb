// KovaMutex: a lock owned by the thread that took it, plain or recursive;
// threads only, never from an interrupt.
#pragma once

#include "kova/core/base.h"

typedef enum {
  KovaMutexTypeNormal = 0,
  KovaMutexTypeRecursive = 1,
} KovaMutexType;

typedef struct KovaMutex KovaMutex;
typedef void* KovaThreadId;

KovaMutex* kova_mutex_alloc(KovaMutexType type);
void kova_mutex_free(KovaMutex* mutex);
KovaStatus kova_mutex_acquire(KovaMutex* mutex, uint32_t timeout);
KovaStatus kova_mutex_release(KovaMutex* mutex);
KovaThreadId kova_mutex_get_owner(KovaMutex* mutex);
