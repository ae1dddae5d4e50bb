// lwIP's operating-system layer over the core runtime.
//
// How it works: each lwIP object holds one core object (a plain mutex, a
// semaphore of maximum 1, a queue of pointer messages); a null pointer is an
// invalid object. Light-weight protection is one recursive mutex made by
// sys_init, so it may not be used from an interrupt. Each thread's netconn
// semaphore lives in its thread-local slot 0. Once the worker has marked
// itself, every raw call checks that its thread holds lwIP's core lock.
#ifndef TAVO_LWIP_ARCH_SYS_ARCH_H
#define TAVO_LWIP_ARCH_SYS_ARCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KovaMutex;
struct KovaSemaphore;
struct KovaMessageQueue;
struct KovaThread;

typedef struct {
  struct KovaMutex* mut;
} sys_mutex_t;

typedef struct {
  struct KovaSemaphore* sem;
} sys_sem_t;

typedef struct {
  struct KovaMessageQueue* mbx;
} sys_mbox_t;

typedef struct KovaThread* sys_thread_t;
typedef uint32_t sys_prot_t;

// lwIP asks about a thread's netconn semaphore before it exists: a null
// object pointer is an invalid object too.
#define sys_mutex_valid(m) ((m) != NULL && (m)->mut != NULL)
#define sys_mutex_set_invalid(m) ((m)->mut = NULL)
#define sys_sem_valid(s) ((s) != NULL && (s)->sem != NULL)
#define sys_sem_set_invalid(s) ((s)->sem = NULL)
#define sys_mbox_valid(mb) ((mb) != NULL && (mb)->mbx != NULL)
#define sys_mbox_set_invalid(mb) ((mb)->mbx = NULL)

// Records the calling thread as lwIP's worker.
void sys_mark_tcpip_thread(void);
// Stops the system when called in an interrupt, or, once the worker is
// known, by a thread that does not hold the core lock.
void sys_check_core_locking(void);

sys_sem_t* sys_arch_netconn_sem_get(void);
void sys_arch_netconn_sem_alloc(void);
void sys_arch_netconn_sem_free(void);

#ifdef __cplusplus
}
#endif

#endif
