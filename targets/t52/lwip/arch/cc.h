// lwIP's compiler and platform hooks: diagnostics go to the log, assertions
// stop the system, random numbers come from the chip.
#ifndef TAVO_LWIP_ARCH_CC_H
#define TAVO_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

void lwip_glue_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void lwip_glue_assert(const char* message) __attribute__((noreturn));
uint32_t lwip_glue_rand(void);
struct ip4_addr;
// The initial sequence number of a new TCP connection (lwIP's hook).
uint32_t lwip_glue_tcp_isn(const struct ip4_addr* local_ip, uint16_t local_port, const struct ip4_addr* remote_ip,
                           uint16_t remote_port);
// Draws this boot's secret of those numbers from the chip's generator (the
// first connection does so).
void lwip_glue_tcp_isn_new_secret(void);

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    lwip_glue_log x;          \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) lwip_glue_assert(x)
#define LWIP_RAND() lwip_glue_rand()

#endif
