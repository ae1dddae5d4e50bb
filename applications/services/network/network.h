// The network stack's start and the threads' attachment to it. The start
// hook returns once lwIP's worker has initialised the stack and then creates
// the record "network" (no data): opening it waits until the stack is up.
#pragma once

#include "network/network_client.h"

// A start hook of the loader: brings lwIP up and publishes "network".
void network_on_system_start(void);
// Runs in lwIP's worker once the stack is initialised; gives `sem`.
void network_tcpip_init_done_callback(void* sem);
