// KovaPubSub: a broadcast channel. A publisher calls every subscriber
// synchronously, in the publisher's own thread, newest subscriber first,
// while holding the channel's mutex. The mutex is not recursive: a callback
// must not subscribe to, unsubscribe from or publish on its own channel.
// Because unsubscribing takes the same mutex, once it returns the callback
// is no longer called.
#pragma once

// The message is valid only during the call.
typedef void (*KovaPubSubCallback)(const void* message, void* context);

typedef struct KovaPubSub KovaPubSub;
// The address of a subscription is its handle.
typedef struct KovaPubSubSubscription KovaPubSubSubscription;

// Channels live as long as the system: there is no free.
KovaPubSub* kova_pubsub_alloc(void);
KovaPubSubSubscription* kova_pubsub_subscribe(KovaPubSub* pubsub, KovaPubSubCallback callback, void* context);
void kova_pubsub_unsubscribe(KovaPubSub* pubsub, KovaPubSubSubscription* subscription);
void kova_pubsub_publish(KovaPubSub* pubsub, void* message);
