// A synchronous call into a service's queue: the message gets a new locked
// api lock, goes in (waiting for room), and the caller waits until the
// service has handled it and unlocked the lock; the lock is freed.
//
// The queue must hold messages of exactly the type given (or, for
// kova_api_call_pointer, pointers to it): anything else is a programming
// error, as a put would copy the wrong number of bytes.
#pragma once

#include "kova/core/check.h"
#include "kova/core/event_flag.h"
#include "kova/core/message_queue.h"

// `lock` names the message's api lock member.
template <typename Message>
void kova_api_call(KovaMessageQueue* queue, Message* message, KovaApiLock Message::*lock) {
  kova_check(queue != nullptr && message != nullptr);
  kova_check(kova_message_queue_get_message_size(queue) == sizeof(Message));
  message->*lock = api_lock_alloc_locked();
  kova_check(kova_message_queue_put(queue, message, KovaWaitForever) == KovaStatusOk);
  api_lock_wait_unlock_and_free(message->*lock);
}

// The same for a queue of pointers: the service works on the caller's
// message in place.
template <typename Message>
void kova_api_call_pointer(KovaMessageQueue* queue, Message* message, KovaApiLock Message::*lock) {
  kova_check(queue != nullptr && message != nullptr);
  kova_check(kova_message_queue_get_message_size(queue) == sizeof(Message*));
  message->*lock = api_lock_alloc_locked();
  kova_check(kova_message_queue_put(queue, &message, KovaWaitForever) == KovaStatusOk);
  api_lock_wait_unlock_and_free(message->*lock);
}
