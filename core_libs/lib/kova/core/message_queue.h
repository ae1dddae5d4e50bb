// KovaMessageQueue: a queue of fixed-size messages copied in and out, usable
// from interrupts without waiting; an event loop can wait on it (a message
// in, room out).
#pragma once

#include "kova/core/base.h"
#include "kova/core/event_loop_link.h"

typedef struct KovaMessageQueue KovaMessageQueue;

KovaMessageQueue* kova_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void kova_message_queue_free(KovaMessageQueue* queue);
KovaStatus kova_message_queue_put(KovaMessageQueue* queue, const void* message, uint32_t timeout);
KovaStatus kova_message_queue_get(KovaMessageQueue* queue, void* buffer, uint32_t timeout);
uint32_t kova_message_queue_get_capacity(KovaMessageQueue* queue);
uint32_t kova_message_queue_get_message_size(KovaMessageQueue* queue);
uint32_t kova_message_queue_get_count(KovaMessageQueue* queue);
uint32_t kova_message_queue_get_space(KovaMessageQueue* queue);
extern const KovaEventLoopContract kova_message_queue_event_loop_contract;
