// What other modules need of the network service: the record that says the
// stack is up, and the attachment of a thread to it. Libraries use this
// part alone; the service's start hook is in network.h.
#pragma once

#define RECORD_NETWORK "network"

// Every thread that uses sockets attaches before its first socket call (it
// gets its netconn semaphore) and detaches before it ends.
void network_init_current_thread(void);
void network_deinit_current_thread(void);
