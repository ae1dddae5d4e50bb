/*
 * Keeps each channel's subscribers in a singly linked list guarded by that channel's mutex.
 * Subscribing links a new node at the head, unsubscribing unlinks and frees it, and publishing
 * walks the list from the head. All three touch the list under a scoped lock, which crashes when
 * the mutex cannot be taken or given back.
 */
#include "kova/core/pubsub.h"

#include <cstdlib>

#include "kova/core/check.h"
#include "kova/core/mutex.h"

struct KovaPubSubSubscription {
  KovaPubSubCallback callback;
  void* callback_context;
  KovaPubSubSubscription* next;  // towards older subscriptions
};

struct KovaPubSub {
  KovaPubSubSubscription* items;  // newest first
  KovaMutex* mutex;
};

namespace {

class ChannelLock {
 public:
  explicit ChannelLock(KovaPubSub* pubsub) : mutex_(pubsub->mutex) {
    kova_check(kova_mutex_acquire(mutex_, KovaWaitForever) == KovaStatusOk);
  }
  ~ChannelLock() { kova_check(kova_mutex_release(mutex_) == KovaStatusOk); }
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;

 private:
  KovaMutex* mutex_;
};

}  // namespace

KovaPubSub* kova_pubsub_alloc(void) {
  auto* pubsub = static_cast<KovaPubSub*>(malloc(sizeof(KovaPubSub)));
  pubsub->mutex = kova_mutex_alloc(KovaMutexTypeNormal);
  // items is not set here: the system heap returns zeroed memory, so the list starts empty.
  return pubsub;
}

KovaPubSubSubscription* kova_pubsub_subscribe(KovaPubSub* pubsub, KovaPubSubCallback callback, void* context) {
  kova_check(pubsub != nullptr);
  kova_check(callback != nullptr);
  auto* subscription = static_cast<KovaPubSubSubscription*>(malloc(sizeof(KovaPubSubSubscription)));
  subscription->callback = callback;
  subscription->callback_context = context;
  ChannelLock lock(pubsub);
  subscription->next = pubsub->items;
  pubsub->items = subscription;
  return subscription;
}

void kova_pubsub_unsubscribe(KovaPubSub* pubsub, KovaPubSubSubscription* subscription) {
  kova_assert(pubsub != nullptr);
  kova_assert(subscription != nullptr);
  {
    ChannelLock lock(pubsub);
    // link points at the pointer that leads to the node, so the head needs no special case. An
    // unknown handle ends at null and crashes.
    KovaPubSubSubscription** link = &pubsub->items;
    while (*link != nullptr && *link != subscription) {
      link = &(*link)->next;
    }
    kova_check(*link != nullptr);
    *link = subscription->next;
  }
  // No publisher can still be on this node: it was unlinked under the mutex that a publish holds
  // for its whole walk.
  free(subscription);
}

void kova_pubsub_publish(KovaPubSub* pubsub, void* message) {
  kova_check(pubsub != nullptr);
  ChannelLock lock(pubsub);
  for (KovaPubSubSubscription* item = pubsub->items; item != nullptr; item = item->next) {
    item->callback(message, item->callback_context);
  }
}
