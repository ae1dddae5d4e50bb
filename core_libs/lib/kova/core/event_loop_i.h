// The records behind the event loop and its timers, shared by
// event_loop.cpp and event_loop_timer.cpp only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"

// A node embedded in its element, so that linking never allocates: the
// waiting list is changed from interrupts.
template <typename T>
struct KovaListNode {
  T* prev;
  T* next;
  bool linked;
};

template <typename T, KovaListNode<T> T::*member>
class KovaList {
 public:
  bool empty() const { return head_ == nullptr; }
  T* front() const { return head_; }
  T* back() const { return tail_; }
  static T* prev(T* item) { return (item->*member).prev; }
  static bool contains(const T* item) { return (item->*member).linked; }

  void push_back(T* item) { insert_after(tail_, item); }

  // After `position`, or at the front when it is null.
  void insert_after(T* position, T* item) {
    KovaListNode<T>& node = item->*member;
    node.prev = position;
    node.next = position != nullptr ? (position->*member).next : head_;
    node.linked = true;
    if (node.next != nullptr) {
      (node.next->*member).prev = item;
    } else {
      tail_ = item;
    }
    if (position != nullptr) {
      (position->*member).next = item;
    } else {
      head_ = item;
    }
  }

  void remove(T* item) {
    KovaListNode<T>& node = item->*member;
    if (node.prev != nullptr) {
      (node.prev->*member).next = node.next;
    } else {
      head_ = node.next;
    }
    if (node.next != nullptr) {
      (node.next->*member).prev = node.prev;
    } else {
      tail_ = node.prev;
    }
    node = KovaListNode<T>{};
  }

  T* pop_front() {
    T* item = head_;
    if (item != nullptr) remove(item);
    return item;
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

struct KovaEventLoopItem {
  KovaEventLoop* owner;  // null once unsubscribed while its callback runs
  KovaEventLoopEvent event;
  void* object;
  const KovaEventLoopContract* contract;
  KovaEventLoopEventCallback callback;
  void* callback_context;
  KovaListNode<KovaEventLoopItem> waiting;
};

struct KovaEventLoopTimer {
  KovaEventLoop* owner;
  KovaEventLoopTimerCallback callback;
  void* context;
  uint32_t interval;
  uint32_t start_time;
  uint32_t next_interval;
  KovaListNode<KovaEventLoopTimer> in_list;
  KovaListNode<KovaEventLoopTimer> in_queue;
  KovaEventLoopTimerRequest request;
  bool active;
  bool periodic;
};

struct KovaEventLoopPendingCall {
  KovaEventLoopPendingCallback callback;
  void* context;
};

struct KovaEventLoopTick {
  uint32_t interval;
  uint32_t prev_time;
  KovaEventLoopTickCallback callback;
  void* callback_context;
};

struct KovaEventLoopCustom {
  uint32_t events;
  KovaEventLoopCustomCallback callback;
  void* context;
};

struct KovaEventLoop {
  void* thread_id;
  volatile KovaEventLoopState state;
  KovaEventLoopItem* volatile current_item;
  std::map<void*, KovaEventLoopItem*> tree;
  KovaList<KovaEventLoopItem, &KovaEventLoopItem::waiting> waiting_list;
  KovaList<KovaEventLoopTimer, &KovaEventLoopTimer::in_list> timer_list;
  KovaList<KovaEventLoopTimer, &KovaEventLoopTimer::in_queue> timer_queue;
  std::deque<KovaEventLoopPendingCall> pending_queue;
  KovaEventLoopTick tick;
  KovaEventLoopCustom custom;
};

// Sets `flags` in the owner's notification index 2, from a thread or an
// interrupt.
void kova_event_loop_raise(KovaEventLoop* loop, uint32_t flags);
// Crashes unless called by the loop's owner thread.
void kova_event_loop_check_owner(const KovaEventLoop* loop);

// Timer side of a pass.
void kova_event_loop_process_timer_queue(KovaEventLoop* loop);
bool kova_event_loop_process_expired_timer(KovaEventLoop* loop);
uint32_t kova_event_loop_get_timer_wait_time(const KovaEventLoop* loop);
