// The bridge from a waitable object to the event loops subscribed to it.
#pragma once

typedef enum {
  KovaEventLoopEventIn = 1,
  KovaEventLoopEventOut = 2,
  KovaEventLoopEventFlagEdge = 4,
  KovaEventLoopEventFlagOnce = 8,
} KovaEventLoopEvent;

typedef struct KovaEventLoopItem KovaEventLoopItem;

typedef struct {
  KovaEventLoopItem* item_in;
  KovaEventLoopItem* item_out;
} KovaEventLoopLink;

// Called whenever the object's state may have changed; safe from interrupts.
void kova_event_loop_link_notify(KovaEventLoopLink* link, KovaEventLoopEvent event);

typedef KovaEventLoopLink* (*KovaEventLoopContractGetLink)(void* object);
typedef bool (*KovaEventLoopContractGetLevel)(void* object, KovaEventLoopEvent event);
typedef struct {
  KovaEventLoopContractGetLink get_link;
  KovaEventLoopContractGetLevel get_level;
} KovaEventLoopContract;
