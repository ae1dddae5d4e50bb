// lwIP's options for this device: IPv4 with the worker thread and core
// locking, sockets and netconns, DHCP (with the ARP check of an offered
// address) and DNS clients, mDNS and iperf, every allocation from the heap.
#ifndef TAVO_LWIPOPTS_H
#define TAVO_LWIPOPTS_H

#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define IP_FORWARD 0
#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define ETH_PAD_SIZE 2
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_ICMP 1
#define LWIP_IGMP 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 1
#define DHCP_DOES_ARP_CHECK 1
#define LWIP_DNS 1
#define LWIP_NETIF_HOSTNAME 1
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 1
#define LWIP_NUM_NETIF_CLIENT_DATA 1
#define LWIP_MDNS_RESPONDER 1
#define MDNS_MAX_SERVICES 2
#define LWIP_SO_RCVTIMEO 1
#define LWIP_SO_SNDTIMEO 1
#define LWIP_SO_REUSE 1
// The loopback interface (127.0.0.1): the web library's wake-up channel
// and the cloud relay reach the device's own server through it.
#define LWIP_NETIF_LOOPBACK 1

// The worker and the sequential APIs.
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define LWIP_NETCONN 1
#define LWIP_SOCKET 1
#define LWIP_COMPAT_SOCKETS 1
// No read/write/close macros: they would rename the C library's calls.
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_SOCKET_SET_ERRNO 1
// The distribution's sockets.c reads and writes an address's length through
// these; lwIP's own address records carry the length field.
#define IP4ADDR_SOCKADDR_SET_LEN(sin) ((sin)->sin_len = sizeof(struct sockaddr_in))
#define IPADDR_SOCKADDR_GET_LEN(addr) ((addr)->sa.sa_len)
#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 8192
#define TCPIP_THREAD_PRIO 0
#define TCPIP_MBOX_SIZE 64
#define DEFAULT_THREAD_STACKSIZE 2048
#define DEFAULT_RAW_RECVMBOX_SIZE 32
#define DEFAULT_UDP_RECVMBOX_SIZE 32
#define DEFAULT_TCP_RECVMBOX_SIZE 32
#define DEFAULT_ACCEPTMBOX_SIZE 32

// Each thread waits on its own netconn semaphore (a thread-local slot).
#define LWIP_NETCONN_SEM_PER_THREAD 1
#define LWIP_NETCONN_THREAD_SEM_GET() sys_arch_netconn_sem_get()
#define LWIP_NETCONN_THREAD_SEM_ALLOC() sys_arch_netconn_sem_alloc()
#define LWIP_NETCONN_THREAD_SEM_FREE() sys_arch_netconn_sem_free()

// Raw calls from outside the worker must hold the core lock.
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()

// Memory: lwIP's heap and its pools are blocks of the system heap.
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEM_SIZE (32 * 1024)
#define PBUF_POOL_SIZE 16
#define MEMP_NUM_NETCONN 16
#define MEMP_NUM_TCP_PCB 16
#define MEMP_NUM_UDP_PCB 8
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 4)
// TCP sized for the Wi-Fi link: a segment fills one link frame (its MTU,
// 1005, less the IPv4 and TCP headers), and the window and the send buffer
// hold enough segments to keep the link busy while the acknowledgements of
// the first come back through the co-processor.
#define TCP_MSS (1005 - 40)
#define TCP_WND (16 * TCP_MSS)
#define TCP_SND_BUF (16 * TCP_MSS)

// Initial sequence numbers no one off the device can foresee.
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  lwip_glue_tcp_isn(local_ip, local_port, remote_ip, remote_port)

// Statistics of the layer's objects.
#define LWIP_STATS 1
#define SYS_STATS 1
#define LWIP_STATS_DISPLAY 0

#endif
