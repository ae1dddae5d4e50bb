// The network stack's start and the threads' attachment to it. The start
// hook returns once lwIP's worker has initialised the stack and then creates
// the record "network" (no data): opening it waits until the stack is up.
#pragma once

#define RECORD_NETWORK "network"

// A start hook of the loader: brings lwIP up and publishes "network".
void network_on_system_start(void);
// Runs in lwIP's worker once the stack is initialised; gives `sem`.
void network_tcpip_init_done_callback(void* sem);

// Every thread that uses sockets attaches before its first socket call (it
// gets its netconn semaphore) and detaches before it ends.
void network_init_current_thread(void);
void network_deinit_current_thread(void);
