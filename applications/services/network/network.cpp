/*
 * Starts lwIP and turns its asynchronous initialisation into a blocking call with a semaphore on
 * the caller's stack.
 */
#include "network/network.h"

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"

#define TAG "Network"

void network_tcpip_init_done_callback(void* sem) {
  kova_check(sem != nullptr);
  sys_sem_signal(static_cast<sys_sem_t*>(sem));
}

void network_on_system_start(void) {
  sys_sem_t done{};
  kova_check(sys_sem_new(&done, 0) == ERR_OK);
  tcpip_init(network_tcpip_init_done_callback, &done);
  // Timeout 0 waits without limit; `done` must outlive the callback.
  sys_arch_sem_wait(&done, 0);
  sys_sem_free(&done);
  kova_record_create(RECORD_NETWORK, nullptr);
  KOVA_LOG_I(TAG, "Stack started");
}
