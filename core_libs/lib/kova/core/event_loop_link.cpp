// Until event loops exist no item is ever subscribed, so a notification has
// nobody to reach.
#include "kova/core/event_loop_link.h"

#include "kova/core/check.h"

__attribute__((weak)) void kova_event_loop_link_notify(KovaEventLoopLink* link, KovaEventLoopEvent) {
  kova_check(link != nullptr);
  kova_check(link->item_in == nullptr && link->item_out == nullptr);
}
