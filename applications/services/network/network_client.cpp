/*
 * Forwards thread attachment and detachment to lwIP's per-thread socket calls.
 */
#include "network/network_client.h"

#include "lwip/sockets.h"

void network_init_current_thread(void) { lwip_socket_thread_init(); }

void network_deinit_current_thread(void) { lwip_socket_thread_cleanup(); }
