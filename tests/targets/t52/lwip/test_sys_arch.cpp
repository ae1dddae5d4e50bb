// lwIP's operating-system layer, call by call, on a booted core runtime in
// virtual time.
#include <algorithm>
#include <functional>
#include <string>

#include "core_fixture.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/semaphore.h"
#include "kova_hal/kova_hal_random.h"
#include "log_line.h"
#include "lwip/debug.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "soc/host_soc_rng.h"

namespace {

constexpr int kCrashed = 86;

class SysArchTest : public CoreTest {
 protected:
  // `body`, run in a thread called `name`, stops the system with a report
  // that matches `pattern`.
  void expect_stop(std::function<void()> body, const std::string& pattern, const char* name = "test") {
    EXPECT_EXIT((log_to_stderr(), run_thread(std::move(body), 60'000, name)), testing::ExitedWithCode(kCrashed),
                pattern);
  }
};

TEST_F(SysArchTest, SecondInitStops) {
  run_thread([] { sys_init(); });
  expect_stop([] { sys_init(); }, failed_check("lwip_protect_mutex == nullptr"));
}

TEST_F(SysArchTest, NowIsTheTickInMilliseconds) {
  run_thread([] {
    u32_t start = sys_now();
    EXPECT_EQ(start, kova_get_tick());
    kova_delay_ms(250);  // at least 250 ticks of 1 ms
    EXPECT_NEAR(sys_now() - start, 250u, 1u);
  });
}

TEST_F(SysArchTest, ProtectionNestsAndKeepsOtherThreadsOut) {
  run_thread([] {
    sys_init();
    EXPECT_EQ(sys_arch_protect(), 1u);
    EXPECT_EQ(sys_arch_protect(), 1u);
    static bool entered;
    entered = false;
    sys_thread_t other = sys_thread_new(
        "Other",
        [](void*) {
          sys_prot_t level = sys_arch_protect();
          entered = true;
          sys_arch_unprotect(level);
        },
        nullptr, 1024, 0);
    kova_delay_ms(10);
    EXPECT_FALSE(entered);
    sys_arch_unprotect(1);
    kova_delay_ms(10);
    EXPECT_FALSE(entered);  // still held once
    sys_arch_unprotect(1);
    kova_delay_ms(10);
    EXPECT_TRUE(entered);
    kova_thread_join(other);
  });
}

TEST_F(SysArchTest, MutexesAreCountedAndMayNotBeMadeTwice) {
  run_thread([] {
    sys_mutex_t m{};
    EXPECT_FALSE(sys_mutex_valid(&m));
    u16_t before = lwip_stats.sys.mutex.used;
    EXPECT_EQ(sys_mutex_new(&m), ERR_OK);
    EXPECT_TRUE(sys_mutex_valid(&m));
    EXPECT_EQ(lwip_stats.sys.mutex.used, before + 1);
    EXPECT_GE(lwip_stats.sys.mutex.max, before + 1);
    sys_mutex_lock(&m);
    EXPECT_EQ(kova_mutex_get_owner(m.mut), kova_thread_get_current_id());
    sys_mutex_unlock(&m);
    EXPECT_EQ(kova_mutex_get_owner(m.mut), nullptr);
    sys_mutex_free(&m);
    EXPECT_FALSE(sys_mutex_valid(&m));
    EXPECT_EQ(lwip_stats.sys.mutex.used, before);
  });
  expect_stop(
      [] {
        sys_mutex_t m{};
        sys_mutex_new(&m);
        sys_mutex_new(&m);
      },
      failed_check("mutex->mut == nullptr"));
  // Giving a mutex the thread does not hold is a failed give.
  expect_stop(
      [] {
        sys_mutex_t m{};
        sys_mutex_new(&m);
        sys_mutex_unlock(&m);
      },
      failed_check("kova_mutex_release(mutex->mut) == KovaStatusOk"));
}

TEST_F(SysArchTest, SemaphoreWaitsReportTimeOutsNotTheTimeWaited) {
  run_thread([] {
    sys_sem_t s{};
    u16_t before = lwip_stats.sys.sem.used;
    EXPECT_EQ(sys_sem_new(&s, 1), ERR_OK);
    EXPECT_EQ(lwip_stats.sys.sem.used, before + 1);
    EXPECT_EQ(sys_arch_sem_wait(&s, 0), 1u);  // the initial count
    u32_t start = sys_now();
    EXPECT_EQ(sys_arch_sem_wait(&s, 100), SYS_ARCH_TIMEOUT);
    EXPECT_EQ(sys_now() - start, 100u);
    // Maximum 1: two signals give one count.
    sys_sem_signal(&s);
    sys_sem_signal(&s);
    EXPECT_EQ(sys_arch_sem_wait(&s, 50), 1u);
    EXPECT_EQ(sys_arch_sem_wait(&s, 50), SYS_ARCH_TIMEOUT);
    // Timeout 0 waits as long as it takes.
    static sys_sem_t* shared;
    shared = &s;
    sys_thread_new(
        "Signaller",
        [](void*) {
          kova_delay_ms(5000);
          sys_sem_signal(shared);
        },
        nullptr, 1024, 0);
    start = sys_now();
    EXPECT_EQ(sys_arch_sem_wait(&s, 0), 1u);
    EXPECT_NEAR(sys_now() - start, 5000u, 1u);
    sys_sem_free(&s);
    EXPECT_FALSE(sys_sem_valid(&s));
    EXPECT_EQ(lwip_stats.sys.sem.used, before);
  });
  expect_stop(
      [] {
        sys_sem_t s{};
        sys_sem_new(&s, 2);
      },
      failed_check("count <= 1"));
}

TEST_F(SysArchTest, MailboxesCarryPointersAndCountRefusedPosts) {
  run_thread([] {
    sys_mbox_t mb{};
    u16_t before = lwip_stats.sys.mbox.used;
    ASSERT_EQ(sys_mbox_new(&mb, 2), ERR_OK);
    EXPECT_EQ(lwip_stats.sys.mbox.used, before + 1);
    int a = 1, b = 2, c = 3;
    sys_mbox_post(&mb, &a);
    EXPECT_EQ(sys_mbox_trypost(&mb, &b), ERR_OK);
    STAT_COUNTER refused = lwip_stats.sys.mbox.err;
    EXPECT_EQ(sys_mbox_trypost(&mb, &c), ERR_MEM);
    EXPECT_EQ(lwip_stats.sys.mbox.err, refused + 1);
    void* got = nullptr;
    EXPECT_EQ(sys_arch_mbox_fetch(&mb, &got, 0), 1u);
    EXPECT_EQ(got, &a);
    EXPECT_EQ(sys_arch_mbox_tryfetch(&mb, &got), 0u);
    EXPECT_EQ(got, &b);
    got = &c;
    EXPECT_EQ(sys_arch_mbox_tryfetch(&mb, &got), SYS_MBOX_EMPTY);
    EXPECT_EQ(got, nullptr);
    got = &c;
    u32_t start = sys_now();
    EXPECT_EQ(sys_arch_mbox_fetch(&mb, &got, 40), SYS_ARCH_TIMEOUT);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(sys_now() - start, 40u);
    // A null message pointer receives into a scratch place.
    sys_mbox_post(&mb, &a);
    EXPECT_EQ(sys_arch_mbox_fetch(&mb, nullptr, 10), 1u);
    sys_mbox_post(&mb, &a);
    EXPECT_EQ(sys_arch_mbox_tryfetch(&mb, nullptr), 0u);
    EXPECT_GE(lwip_stats.sys.mbox.max, before + 1);
    sys_mbox_free(&mb);
    EXPECT_FALSE(sys_mbox_valid(&mb));
    EXPECT_EQ(lwip_stats.sys.mbox.used, before);
  });
  for (int size : {0, -1}) {
    static int bad;
    bad = size;
    SCOPED_TRACE(size);
    expect_stop(
        [] {
          sys_mbox_t mb{};
          sys_mbox_new(&mb, bad);
        },
        failed_check("size > 0"));
  }
}

TEST_F(SysArchTest, ThreadsRunTheirFunctionUnderTheirName) {
  run_thread([] {
    static std::string name;
    static int arg = 7;
    static int seen = 0;
    sys_thread_t t = sys_thread_new(
        "LwipTestThread",
        [](void* a) {
          name = kova_thread_get_name(kova_thread_get_current_id());
          seen = *static_cast<int*>(a);
        },
        &arg, 2048, 99);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->priority, KovaThreadPriorityNormal);
    kova_thread_join(t);
    EXPECT_EQ(name, "LwipTestThread");
    EXPECT_EQ(seen, 7);
  });
}

TEST_F(SysArchTest, CoreLockChecks) {
  // Before the worker is known, nothing is checked.
  run_thread([] { sys_check_core_locking(); });
  run_thread([] {
    sys_mutex_new(&lock_tcpip_core);
    sys_mark_tcpip_thread();
    sys_mutex_lock(&lock_tcpip_core);
    sys_check_core_locking();
    sys_mutex_unlock(&lock_tcpip_core);
  });
  // The worker is held to the lock as well as every other thread.
  expect_stop([] { sys_check_core_locking(); }, "\\[CRASH\\]\\[Foreign\\] Function called without core lock",
              "Foreign");
  expect_stop(
      [] {
        sys_mutex_lock(&lock_tcpip_core);
        KOVA_CRITICAL_ENTER();
        sys_check_core_locking();
        KOVA_CRITICAL_EXIT();
      },
      "\\[CRASH\\]\\[Masked\\] Function called from an ISR", "Masked");
}

TEST_F(SysArchTest, NetconnSemaphoreLivesInTheThreadSlot) {
  run_thread([] {
    EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
    sys_arch_netconn_sem_alloc();
    sys_sem_t* first = sys_arch_netconn_sem_get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kova_thread_local_storage_pointer_get(kova_thread_get_current_id(), 0), first);
    sys_arch_netconn_sem_alloc();  // already there: kept
    EXPECT_EQ(sys_arch_netconn_sem_get(), first);
    EXPECT_EQ(sys_arch_sem_wait(first, 10), SYS_ARCH_TIMEOUT);  // count 0
    sys_sem_signal(first);
    sys_arch_netconn_sem_free();
    EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
    sys_arch_netconn_sem_free();  // nothing to free
    // Attached again: a fresh semaphore, without the old count.
    sys_arch_netconn_sem_alloc();
    ASSERT_NE(sys_arch_netconn_sem_get(), nullptr);
    EXPECT_EQ(sys_arch_sem_wait(sys_arch_netconn_sem_get(), 10), SYS_ARCH_TIMEOUT);
    // Another thread has its own.
    static sys_sem_t* theirs;
    sys_thread_t other = sys_thread_new(
        "Other",
        [](void*) {
          sys_arch_netconn_sem_alloc();
          theirs = sys_arch_netconn_sem_get();
          sys_arch_netconn_sem_free();
        },
        nullptr, 1024, 0);
    kova_thread_join(other);
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, sys_arch_netconn_sem_get());
    sys_arch_netconn_sem_free();
  });
}

TEST_F(SysArchTest, DiagnosticsAreTrimmedDebugLines) {
  run_thread([] {
    lwip_glue_log("\r\n%s %d\r\n", "pbuf", 42);
    lwip_glue_log("\r\n");
    lwip_glue_log("%s", "");
  });
  EXPECT_NE(log().find(log_line('D', "LwipGlue", "pbuf 42\r\n")), std::string::npos) << log();
  EXPECT_EQ(log().find(log_line('D', "LwipGlue", "\r\n")), std::string::npos) << log();
}

TEST_F(SysArchTest, LwipAssertionsStopWithTheirText) {
  expect_stop([] { LWIP_ASSERT("pbuf chain broken", 0); }, "\\[CRASH\\]\\[Asserter\\] pbuf chain broken", "Asserter");
}

// The stack's random numbers are the chip generator's words, not a
// pseudo-random sequence seeded once.
TEST_F(SysArchTest, RandomNumbersAreTheChipsGenerators) {
  run_thread([] {
    kova_hal_random_init();
    host_chip_rng_queue({0x0badcafe, 0x12345678});
    EXPECT_EQ(LWIP_RAND(), 0x0badcafeu);
    EXPECT_EQ(LWIP_RAND(), 0x12345678u);
  });
}

// A connection's first sequence number is the clock plus a hash keyed by
// the boot's secret: another boot's secret gives another number for the
// same addresses and ports, neighbouring ports give unrelated ones, and
// the stack takes its numbers from there.
TEST_F(SysArchTest, SequenceNumbersAreKeyedByTheBootsSecret) {
  run_thread([] {
    kova_hal_random_init();
    ip4_addr_t device, peer;
    IP4_ADDR(&device, 10, 0, 4, 20);
    IP4_ADDR(&peer, 10, 0, 4, 21);
    // Less the clock, read around the call (device time may step between).
    auto keyed = [&](uint16_t port) {
      for (;;) {
        const uint32_t now = sys_now();
        const uint32_t isn = lwip_glue_tcp_isn(&device, 80, &peer, port);
        if (sys_now() == now) return isn - now * 250u;
      }
    };
    host_chip_rng_queue({1, 2, 3, 4});
    lwip_glue_tcp_isn_new_secret();
    const uint32_t first = keyed(50000), next_port = keyed(50001);
    host_chip_rng_queue({5, 6, 7, 8});
    lwip_glue_tcp_isn_new_secret();
    const uint32_t other_boot = keyed(50000);
    host_chip_rng_queue({1, 2, 3, 4});
    lwip_glue_tcp_isn_new_secret();
    EXPECT_EQ(keyed(50000), first);  // the secret makes the number
    EXPECT_NE(other_boot, first);
    EXPECT_GT(std::min(next_port - first, first - next_port), 1u << 20);
    // Within a boot the numbers move on with the clock.
    const uint32_t before = lwip_glue_tcp_isn(&device, 80, &peer, 50000);
    kova_delay_ms(10);
    EXPECT_GE(lwip_glue_tcp_isn(&device, 80, &peer, 50000) - before, 2500u);
    // The stack's own choice is the hook's.
    tcp_pcb a{}, b{};
    a.local_ip = b.local_ip = device;
    a.remote_ip = b.remote_ip = peer;
    a.local_port = b.local_port = 80;
    a.remote_port = 50000;
    b.remote_port = 50001;
    const uint32_t now = sys_now();
    const uint32_t isn_a = tcp_next_iss(&a), isn_b = tcp_next_iss(&b);
    if (sys_now() == now) {
      EXPECT_EQ(isn_a - now * 250u, first);
      EXPECT_EQ(isn_b - now * 250u, next_port);
    }
  });
}

}  // namespace
