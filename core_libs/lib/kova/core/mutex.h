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
