// The network stack started by its hook, with traffic over a loopback
// interface of the test's own: every packet the stack sends comes back to
// it as received. Virtual time throughout.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_random.h"
#include "lwip/api.h"
#include "lwip/apps/lwiperf.h"
#include "lwip/apps/mdns.h"
#include "lwip/dns.h"
#include "lwip/netdb.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sockets.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "network/network.h"

namespace {

// The device's build of the stack.
static_assert(LWIP_IPV4 && !LWIP_IPV6 && !IP_FORWARD);
// Both switches shape the tests below: raw stack calls go between LOCK_TCPIP_CORE and
// UNLOCK_TCPIP_CORE, and a thread that uses sockets or netconns first attaches with
// network_init_current_thread to get its semaphore.
static_assert(LWIP_TCPIP_CORE_LOCKING && LWIP_NETCONN_SEM_PER_THREAD);
static_assert(ETH_PAD_SIZE == 2 && LWIP_NETIF_TX_SINGLE_PBUF);
static_assert(LWIP_DHCP && DHCP_DOES_ARP_CHECK && LWIP_DNS && LWIP_MDNS_RESPONDER);
static_assert(TCPIP_THREAD_STACKSIZE == 8192 && TCPIP_MBOX_SIZE == 64);
static_assert(DEFAULT_TCP_RECVMBOX_SIZE == 32 && DEFAULT_UDP_RECVMBOX_SIZE == 32 && DEFAULT_ACCEPTMBOX_SIZE == 32);
static_assert(MEM_LIBC_MALLOC && MEMP_MEM_MALLOC);  // every block from the system heap

// Documentation addresses: packets never leave the stack.
constexpr const char* kOwnAddress = "192.0.2.1";
constexpr const char* kSilentAddress = "192.0.2.9";
// Only ever the content of a DNS answer; no test sends a packet to it.
constexpr const char* kAnsweredAddress = "192.0.2.77";

// The stack keeps ownership of p, so the copy is what goes back in. With tcpip_input as the input
// function the copy is queued for the worker instead of being handled inside this call. A queued
// copy belongs to the stack; a refused one is still ours and is freed here. The sender sees ERR_OK
// even then, as with a packet lost on a wire.
err_t loop_output(struct netif* netif, struct pbuf* p, const ip4_addr_t*) {
  struct pbuf* copy = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
  if (copy == nullptr) return ERR_MEM;
  if (netif->input(copy, netif) != ERR_OK) pbuf_free(copy);
  return ERR_OK;
}

// No Ethernet or ARP flag is set, so tcpip_input passes the packets straight to IP and no address
// has to be resolved first. The IGMP flag lets the mDNS responder join its multicast group on this
// interface.
err_t loop_init(struct netif* netif) {
  netif->name[0] = 't';
  netif->name[1] = 'l';
  netif->output = loop_output;
  netif->mtu = 1500;
  netif->flags = NETIF_FLAG_IGMP;
  return ERR_OK;
}

// Each test runs its body on a firmware thread through run_thread and starts the stack itself, so
// that the tests can also look at the state before the start.
class NetworkTest : public CoreTest {
 protected:
  void SetUp() override {
    run_thread_stack_ = 16384;
    CoreTest::SetUp();
  }

  // The hook as the loader runs it, then the test's interface.
  static void start_stack() {
    kova_hal_random_init();  // the stack draws from the chip's generator
    network_on_system_start();
    // Static because the stack links the structure itself into its interface list and goes on
    // using it after this function returns.
    static struct netif loop;
    ip4_addr_t address, mask, gateway;
    ip4addr_aton(kOwnAddress, &address);
    ip4addr_aton("255.255.255.0", &mask);
    ip4_addr_set_zero(&gateway);
    // The netif calls are raw stack calls and need the core lock while the worker is running; the
    // last test shows what happens without it.
    LOCK_TCPIP_CORE();
    netif_add(&loop, &address, &mask, &gateway, nullptr, loop_init, tcpip_input);
    netif_set_default(&loop);
    netif_set_up(&loop);
    netif_set_link_up(&loop);
    UNLOCK_TCPIP_CORE();
  }

  // The port has to be swapped to network order, while ipaddr_addr already returns the address in
  // that order and is stored as it comes.
  static sockaddr_in address_of(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_len = sizeof(a);
    a.sin_family = AF_INET;
    a.sin_port = lwip_htons(port);
    a.sin_addr.s_addr = ipaddr_addr(text);
    return a;
  }
};

TEST_F(NetworkTest, TheHookPublishesTheRecordOnceTheWorkerRuns) {
  run_thread([] {
    EXPECT_FALSE(kova_record_exists(RECORD_NETWORK));
    kova_hal_random_init();  // the stack draws from the chip's generator
    network_on_system_start();
    EXPECT_TRUE(kova_record_exists(RECORD_NETWORK));
    EXPECT_EQ(kova_record_open(RECORD_NETWORK), nullptr);  // no data: it only says the stack is up
    kova_record_close(RECORD_NETWORK);
    static std::string worker;
    static sys_sem_t done;
    // Starts at zero, so the wait below holds until the callback has run. The name is written
    // before the signal and read after the wait, which keeps the two threads apart.
    sys_sem_new(&done, 0);
    tcpip_callback(
        [](void*) {
          worker = kova_thread_get_name(kova_thread_get_current_id());
          sys_sem_signal(&done);
        },
        nullptr);
    // A time-out of 0 means wait without limit in lwIP, not return at once.
    sys_arch_sem_wait(&done, 0);
    EXPECT_EQ(worker, "LwipWorker");
    // The hook's own semaphore is freed again; the worker keeps its mailbox.
    EXPECT_EQ(lwip_stats.sys.mbox.used, 1);
  });
}

TEST_F(NetworkTest, ARecordOpenerWaitsUntilTheStackIsUp) {
  run_thread([] {
    // Static so that the thread's lambda can reach it without a capture: sys_thread_new takes a
    // plain function pointer. The other statics shared with threads and callbacks here have the
    // same reason.
    static bool opened = false;
    sys_thread_t opener = sys_thread_new(
        "Opener",
        [](void*) {
          kova_record_open(RECORD_NETWORK);
          opened = true;
          kova_record_close(RECORD_NETWORK);
        },
        nullptr, 2048, 0);
    // Lets the opener run as far as kova_record_open; without this pause the check below could
    // pass merely because the thread had not started.
    kova_delay_ms(100);
    EXPECT_FALSE(opened);
    kova_hal_random_init();  // the stack draws from the chip's generator
    network_on_system_start();
    kova_thread_join(opener);
    EXPECT_TRUE(opened);
  });
}

TEST_F(NetworkTest, AttachingGivesTheThreadItsNetconnSemaphore) {
  run_thread([] {
    kova_hal_random_init();  // the stack draws from the chip's generator
    network_on_system_start();
    EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
    network_init_current_thread();
    EXPECT_NE(sys_arch_netconn_sem_get(), nullptr);
    network_deinit_current_thread();
    EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
    // A second round shows that detaching leaves the thread able to attach again.
    network_init_current_thread();
    EXPECT_NE(sys_arch_netconn_sem_get(), nullptr);
    network_deinit_current_thread();
  });
}

// The listener is ready before the server thread exists, so the client's connect cannot come too
// early. Closing the client ends the server's receive loop, which lets the join return; the
// listener is closed last.
TEST_F(NetworkTest, TcpEchoBetweenTwoThreads) {
  run_thread([] {
    start_stack();
    network_init_current_thread();
    int listener = lwip_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in local = address_of(kOwnAddress, 7);
    ASSERT_EQ(lwip_bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    ASSERT_EQ(lwip_listen(listener, 1), 0);
    static int server_socket;
    server_socket = listener;
    sys_thread_t server = sys_thread_new(
        "EchoServer",
        [](void*) {
          network_init_current_thread();
          int s = lwip_accept(server_socket, nullptr, nullptr);
          char buffer[512];
          // Zero, when the client has closed, and -1, on an error, both end the loop.
          for (ssize_t n; (n = lwip_recv(s, buffer, sizeof buffer, 0)) > 0;) {
            EXPECT_EQ(lwip_send(s, buffer, static_cast<size_t>(n), 0), n);
          }
          lwip_close(s);
          network_deinit_current_thread();
        },
        nullptr, 8192, 0);

    int client = lwip_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer = address_of(kOwnAddress, 7);
    ASSERT_EQ(lwip_connect(client, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 0);
    std::string sent;
    // Numbered lines make a lost, repeated or swapped segment visible in the comparison. The first
    // is 19 bytes long, and whole lines are added until there are at least 20000.
    for (int i = 0; sent.size() < 20000; ++i) sent += "line " + std::to_string(i) + " of the echo\n";
    std::string received;
    size_t at = 0;
    // Sending and reading take turns: sending everything first could fill the buffers both ways
    // and leave both threads stuck in send. The receive cannot wait for nothing, since at that
    // point fewer bytes have come back than were sent.
    while (received.size() < sent.size()) {
      if (at < sent.size()) {
        size_t chunk = std::min<size_t>(1000, sent.size() - at);
        ASSERT_EQ(lwip_send(client, sent.data() + at, chunk, 0), static_cast<ssize_t>(chunk));
        at += chunk;
      }
      char buffer[1500];
      ssize_t n = lwip_recv(client, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, sent);
    lwip_close(client);
    kova_thread_join(server);
    lwip_close(listener);
    network_deinit_current_thread();
  });
}

TEST_F(NetworkTest, UdpDatagramsAndAReceiveTimeOut) {
  run_thread([] {
    start_stack();
    network_init_current_thread();
    int a = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    int b = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = address_of(kOwnAddress, 4000);
    ASSERT_EQ(lwip_bind(b, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // The size sent includes the terminating zero, 11 bytes in all, so the received buffer can be
    // compared as a string.
    const char message[] = "a datagram";
    ASSERT_EQ(lwip_sendto(a, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof message));
    char buffer[64] = {};
    sockaddr_in from{};
    socklen_t from_size = sizeof(from);
    ASSERT_EQ(lwip_recvfrom(b, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size),
              static_cast<ssize_t>(sizeof message));
    EXPECT_STREQ(buffer, message);
    EXPECT_EQ(from_size, sizeof(from));
    // Socket a was never bound; the stack fills in the interface's address as the source.
    EXPECT_EQ(from.sin_addr.s_addr, ipaddr_addr(kOwnAddress));
    // Nothing more comes: the receive time-out runs in device time.
    timeval wait{0, 200'000};
    ASSERT_EQ(lwip_setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)), 0);
    u32_t start = sys_now();
    EXPECT_EQ(lwip_recv(b, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // The 200'000 microseconds of the time-out are 200 ms on sys_now's millisecond clock.
    EXPECT_NEAR(sys_now() - start, 200u, 2u);
    lwip_close(a);
    lwip_close(b);
    network_deinit_current_thread();
  });
}

// A name server of the test's own: every A question gets kAnsweredAddress.
void dns_responder(void* socket) {
  network_init_current_thread();
  int s = *static_cast<int*>(socket);
  uint8_t query[512];
  sockaddr_in from{};
  socklen_t from_size = sizeof(from);
  ssize_t n = lwip_recvfrom(s, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
  // A DNS header alone is 12 bytes; anything no longer than that has no question and gets no
  // reply. One datagram is read and the thread ends, so a test can join it.
  if (n > 12) {
    uint8_t reply[600];
    // Copying the query keeps its id and question, which the resolver compares with what it asked.
    // With at most 512 bytes read and 16 added, the reply needs no more than 528 of its 600.
    std::memcpy(reply, query, static_cast<size_t>(n));
    reply[2] = 0x81;  // a response, recursion desired and available
    reply[3] = 0x80;
    reply[7] = 1;  // one answer
    // The answer's name is a pointer back to offset 12, where the copied question starts. An A
    // record of class IN follows, with 60 s to live and 4 bytes of address, which are appended
    // next.
    const uint8_t answer[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    size_t size = static_cast<size_t>(n);
    std::memcpy(reply + size, answer, sizeof answer);
    size += sizeof answer;
    uint32_t address = ipaddr_addr(kAnsweredAddress);
    std::memcpy(reply + size, &address, 4);
    size += 4;
    lwip_sendto(s, reply, size, 0, reinterpret_cast<sockaddr*>(&from), from_size);
  }
  network_deinit_current_thread();
}

// With every place of the socket table taken, a socket made or accepted is
// refused with ENFILE and the stack goes on: a refusal once gave the
// stack's protection back without having taken it.
TEST_F(NetworkTest, AFullSocketTableRefusesTheNextSocket) {
  run_thread([] {
    start_stack();
    network_init_current_thread();
    int listener = lwip_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in local = address_of(kOwnAddress, 80);
    ASSERT_EQ(lwip_bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    ASSERT_EQ(lwip_listen(listener, 1), 0);
    std::vector<int> held = {listener};
    while (held.size() < MEMP_NUM_NETCONN) {  // the table's size
      held.push_back(lwip_socket(AF_INET, SOCK_DGRAM, 0));
      ASSERT_GE(held.back(), 0);
    }
    EXPECT_EQ(lwip_socket(AF_INET, SOCK_DGRAM, 0), -1);
    EXPECT_EQ(errno, ENFILE);
    // A peer on a netconn of its own, which takes no place in the table.
    netconn* peer = netconn_new(NETCONN_TCP);
    ip_addr_t to;
    ipaddr_aton(kOwnAddress, &to);
    // Succeeds before anyone accepts: the stack completes the handshake by itself and the
    // connection waits at the listener.
    ASSERT_EQ(netconn_connect(peer, &to, 80), ERR_OK);
    // Cleared so that the ENFILE left by the refused lwip_socket cannot satisfy the check after
    // the accept.
    errno = 0;
    EXPECT_EQ(lwip_accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENFILE);
    netbuf* nothing = nullptr;
    EXPECT_NE(netconn_recv(peer, &nothing), ERR_OK);  // the refused connection is closed
    netconn_delete(peer);
    // A place given back is the next socket's.
    lwip_close(held.back());
    // Only one place is free, so the same number must come back. That also makes the last entry of
    // held valid again for the loop that closes them.
    EXPECT_EQ(lwip_socket(AF_INET, SOCK_DGRAM, 0), held.back());
    for (int s : held) lwip_close(s);
    network_deinit_current_thread();
  });
}

TEST_F(NetworkTest, ANameIsLookedUpAtAResponderOfTheTest) {
  run_thread([] {
    start_stack();
    network_init_current_thread();
    static int server;
    server = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = address_of(kOwnAddress, 53);
    ASSERT_EQ(lwip_bind(server, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    sys_thread_t responder = sys_thread_new("DnsResponder", dns_responder, &server, 4096, 0);
    ip_addr_t dns_server;
    ipaddr_aton(kOwnAddress, &dns_server);
    LOCK_TCPIP_CORE();
    dns_setserver(0, &dns_server);
    UNLOCK_TCPIP_CORE();
    // Blocks this thread until the answer is in, so the responder has to be a thread of its own.
    struct hostent* host = lwip_gethostbyname("tavobar.test");
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host->h_addr_list[0], nullptr);
    uint32_t got;
    std::memcpy(&got, host->h_addr_list[0], 4);
    EXPECT_EQ(got, ipaddr_addr(kAnsweredAddress));
    kova_thread_join(responder);
    lwip_close(server);
    network_deinit_current_thread();
  });
}

TEST_F(NetworkTest, AnUnansweredLookupGivesUpInDeviceTime) {
  run_thread(
      [] {
        start_stack();
        network_init_current_thread();
        ip_addr_t dns_server;
        ipaddr_aton(kSilentAddress, &dns_server);
        LOCK_TCPIP_CORE();
        dns_setserver(0, &dns_server);
        UNLOCK_TCPIP_CORE();
        u32_t start = sys_now();
        EXPECT_EQ(lwip_gethostbyname("nobody.test"), nullptr);
        // Four questions, sent 0, 1, 2 and 4 s in, then 3 s more for the last
        // answer, on lwIP's one-second DNS timer.
        EXPECT_NEAR(sys_now() - start, 7000u, 1000u);
        network_deinit_current_thread();
      },
      120'000);
}

TEST_F(NetworkTest, StackTimeOutsFireAtTheirDeviceTime) {
  run_thread([] {
    kova_hal_random_init();  // the stack draws from the chip's generator
    network_on_system_start();
    static sys_sem_t fired;
    static u32_t fired_at;
    sys_sem_new(&fired, 0);
    u32_t start = sys_now();
    tcpip_callback(
        [](void*) {
          // Timers belong to the stack's own context, so the time-out is set from a callback on
          // the worker.
          sys_timeout(
              1500,
              [](void*) {
                fired_at = sys_now();
                sys_sem_signal(&fired);
              },
              nullptr);
        },
        nullptr);
    // The first wait covers 0 to 1000 ms and must run out; the second would last until 2000 ms and
    // is ended by the signal at about 1500.
    EXPECT_EQ(sys_arch_sem_wait(&fired, 1000), SYS_ARCH_TIMEOUT);
    EXPECT_EQ(sys_arch_sem_wait(&fired, 1000), 1u);
    EXPECT_NEAR(fired_at - start, 1500u, 2u);
  });
}

TEST_F(NetworkTest, TheIperfServerCountsWhatAClientSent) {
  run_thread([] {
    start_stack();
    static sys_sem_t reported;
    static u32_t bytes;
    static lwiperf_report_type type;
    sys_sem_new(&reported, 0);
    LOCK_TCPIP_CORE();
    void* server = lwiperf_start_tcp_server_default(
        [](void*, lwiperf_report_type t, const ip_addr_t*, u16_t, const ip_addr_t*, u16_t, u32_t n, u32_t, u32_t) {
          type = t;
          bytes = n;
          sys_sem_signal(&reported);
        },
        nullptr);
    UNLOCK_TCPIP_CORE();
    ASSERT_NE(server, nullptr);
    network_init_current_thread();
    int client = lwip_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer = address_of(kOwnAddress, LWIPERF_TCP_PORT_DEFAULT);
    ASSERT_EQ(lwip_connect(client, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 0);
    // The settings (nothing asked for) in a segment of their own, as iperf
    // sends them, then the test's bytes.
    int on = 1;
    // Without this the stack could hold back small segments and join the settings with the data.
    lwip_setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    std::string settings(24, '\0');
    std::string data(10000, 'x');
    ASSERT_EQ(lwip_send(client, settings.data(), settings.size(), 0), 24);
    // Time for the server to take in the settings before the data arrives.
    kova_delay_ms(10);
    ASSERT_EQ(lwip_send(client, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    // The close ends the transfer and brings the report, whose count includes the settings: 24 +
    // 10000 = 10024 bytes.
    lwip_close(client);
    EXPECT_EQ(sys_arch_sem_wait(&reported, 5000), 1u);
    EXPECT_EQ(type, LWIPERF_TCP_DONE_SERVER);
    EXPECT_EQ(bytes, settings.size() + data.size());
    network_deinit_current_thread();
  });
}

TEST_F(NetworkTest, TheMdnsResponderAnswersForItsNameOnceProbed) {
  run_thread([] {
    start_stack();
    LOCK_TCPIP_CORE();
    mdns_resp_init();
    ASSERT_EQ(mdns_resp_add_netif(netif_default, "tavobar", 120), ERR_OK);
    UNLOCK_TCPIP_CORE();
    kova_delay_ms(2000);  // probing for the name, then the announcement
    network_init_current_thread();
    int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    timeval wait{2, 0};
    // A missing answer fails the test after 2 s instead of blocking it.
    lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    // A one-shot (legacy) question from a port other than 5353: the answer
    // comes back to the asker alone.
    const uint8_t query[] = {0x12, 0x34, 0,   0,   0, 1,   0,   0,   0,   0,   0, 0, 7, 't', 'a', 'v',
                             'o',  'b',  'a', 'r', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0,   1};
    sockaddr_in group = address_of("224.0.0.251", 5353);
    ASSERT_EQ(lwip_sendto(s, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)),
              static_cast<ssize_t>(sizeof query));
    uint8_t reply[512];
    ssize_t n = lwip_recv(s, reply, sizeof reply, 0);
    ASSERT_GT(n, 12);
    EXPECT_EQ(reply[0], 0x12);  // the question's id
    EXPECT_EQ(reply[1], 0x34);
    EXPECT_NE(reply[2] & 0x80, 0);  // a response
    uint32_t own = ipaddr_addr(kOwnAddress);
    std::string bytes(reinterpret_cast<char*>(reply), static_cast<size_t>(n));
    EXPECT_NE(bytes.find(std::string(reinterpret_cast<char*>(&own), 4)), std::string::npos);
    lwip_close(s);
    network_deinit_current_thread();
  });
}

TEST_F(NetworkTest, TheStacksMemoryComesFromTheFirmwareHeap) {
  run_thread([] {
    size_t before_start = memmgr_get_free_heap();
    start_stack();
    EXPECT_LT(memmgr_get_free_heap(), before_start);  // the worker, its mailbox
    // A second baseline, taken once the stack is up, so that what the start keeps is not counted
    // against the two blocks.
    size_t before = memmgr_get_free_heap();
    LOCK_TCPIP_CORE();
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 4000, PBUF_RAM);
    struct udp_pcb* pcb = udp_new();
    UNLOCK_TCPIP_CORE();
    ASSERT_NE(p, nullptr);
    ASSERT_NE(pcb, nullptr);
    // Written as a sum so that no unsigned subtraction can wrap. It is an inequality because the
    // pbuf's header and the heap's own overhead take some more.
    EXPECT_LE(memmgr_get_free_heap() + 4000 + sizeof(struct udp_pcb), before);
    EXPECT_GE(memmgr_block_usable_size(p), 4000u);
    LOCK_TCPIP_CORE();
    pbuf_free(p);
    udp_remove(pcb);
    UNLOCK_TCPIP_CORE();
    // Exact equality: both blocks must come back whole, with nothing kept in a pool.
    EXPECT_EQ(memmgr_get_free_heap(), before);
  });
}

TEST_F(NetworkTest, ARawCallWithoutTheCoreLockStops) {
  // The stop ends the process, so EXPECT_EXIT runs this in a child. The log goes to stderr first,
  // as that is where the pattern is looked for, and the thread's name, Unlocked, is part of the
  // expected line.
  EXPECT_EXIT((log_to_stderr(), run_thread(
                                    [] {
                                      kova_hal_random_init();  // the stack draws from the chip's generator
                                      network_on_system_start();
                                      static struct netif loop;
                                      netif_add_noaddr(&loop, nullptr, loop_init, tcpip_input);
                                    },
                                    60'000, "Unlocked")),
              testing::ExitedWithCode(86), "\\[CRASH\\]\\[Unlocked\\] Function called without core lock");
}

}  // namespace
