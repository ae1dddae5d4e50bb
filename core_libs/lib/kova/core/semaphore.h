// KovaSemaphore: a counting semaphore (up to `max_count`), released and taken
// from threads or interrupts; an event loop can wait on it (a count in, room
// out).
#pragma once

#include "kova/core/base.h"
#include "kova/core/event_loop_link.h"

typedef struct KovaSemaphore KovaSemaphore;

KovaSemaphore* kova_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void kova_semaphore_free(KovaSemaphore* semaphore);
KovaStatus kova_semaphore_acquire(KovaSemaphore* semaphore, uint32_t timeout);
KovaStatus kova_semaphore_release(KovaSemaphore* semaphore);
uint32_t kova_semaphore_get_count(KovaSemaphore* semaphore);
uint32_t kova_semaphore_get_space(KovaSemaphore* semaphore);
extern const KovaEventLoopContract kova_semaphore_event_loop_contract;
