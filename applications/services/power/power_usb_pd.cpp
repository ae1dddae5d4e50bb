#include "power/power_usb_pd.h"

#include <cstdlib>

#include "kova/core/check.h"

struct PowerUsbPd {
  KovaMessageQueue* message_queue;
  PowerUsbPdCapability caps;
};

PowerUsbPd* power_usb_pd_alloc(KovaMessageQueue** queue) {
  auto* pd = static_cast<PowerUsbPd*>(calloc(1, sizeof(PowerUsbPd)));
  pd->message_queue = kova_message_queue_alloc(16, sizeof(uint32_t));
  *queue = pd->message_queue;
  return pd;
}

void power_usb_pd_msg_handler(void* queue, void*) {
  uint32_t message = 0;
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(queue), &message, 0) == KovaStatusOk);
}

void power_usb_pd_start(PowerUsbPd*) {}
void power_usb_pd_request_power(PowerUsbPd*, uint32_t, uint32_t) {}
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) { *caps = pd->caps; }
