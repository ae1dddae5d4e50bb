// Where allocations and standard output go: firmware threads use the
// firmware heap and their own standard output, whatever makes the call (the
// C library, C++ new, containers, the distribution's libraries); host
// threads and host-platform code keep the host's.
#include <cjson/cJSON.h>
#include <mbedtls/bignum.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "heap/host_heap.h"
#include "kova/core/memmgr.h"

namespace {

using ::testing::ExitedWithCode;
using HostHeapTest = CoreTest;

// An alignment above __STDCPP_DEFAULT_NEW_ALIGNMENT__ makes the compiler choose the aligned forms
// of operator new and delete, which ordinary types never reach.
struct alignas(64) Wide {
  char bytes[64];
};

// One way of allocating, and its way back.
struct Kind {
  const char* name;
  // Lambdas without captures convert to these plain pointers. drop must undo exactly what make
  // did: free for the malloc family, delete with the real type for new, the library's own call for
  // a library object.
  void* (*make)();
  void (*drop)(void*);
};

const Kind kKinds[] = {
    {"malloc", [] { return malloc(100); }, [](void* p) { free(p); }},
    {"calloc", [] { return calloc(10, 10); }, [](void* p) { free(p); }},
    {"realloc", [] { return realloc(malloc(8), 200); }, [](void* p) { free(p); }},
    {"strdup", [] { return static_cast<void*>(strdup("a text")); }, [](void* p) { free(p); }},
    {"aligned_alloc", [] { return aligned_alloc(64, 128); }, [](void* p) { free(p); }},
    {"new", [] { return static_cast<void*>(new int(5)); }, [](void* p) { delete static_cast<int*>(p); }},
    {"new[]", [] { return static_cast<void*>(new char[300]); }, [](void* p) { delete[] static_cast<char*>(p); }},
    {"new nothrow", [] { return static_cast<void*>(new (std::nothrow) int(5)); },
     [](void* p) { delete static_cast<int*>(p); }},
    {"aligned new", [] { return static_cast<void*>(new Wide); }, [](void* p) { delete static_cast<Wide*>(p); }},
    {"vector", [] { return static_cast<void*>(new std::vector<int>(50)); },
     [](void* p) { delete static_cast<std::vector<int>*>(p); }},
    {"string", [] { return static_cast<void*>(new std::string(100, 'x')); },
     [](void* p) { delete static_cast<std::string*>(p); }},
    {"map",
     [] {
       // Needs several blocks: the map object, its node and the text, as 40 characters do not fit
       // a string's inline buffer. Deleting the map must give all of them back.
       auto* m = new std::map<int, std::string>;
       (*m)[1] = std::string(40, 'y');
       return static_cast<void*>(m);
     },
     [](void* p) { delete static_cast<std::map<int, std::string>*>(p); }},
    {"cJSON", [] { return static_cast<void*>(cJSON_CreateString("from the distribution")); },
     [](void* p) { cJSON_Delete(static_cast<cJSON*>(p)); }},
    {"Mbed TLS",
     [] {
       // Two allocators meet here: new makes the struct, and the library allocates the number's
       // limbs when the value is set. The limbs must be freed before the struct that points to
       // them.
       auto* n = new mbedtls_mpi;
       mbedtls_mpi_init(n);
       EXPECT_EQ(mbedtls_mpi_lset(n, 12345), 0);
       return static_cast<void*>(n);
     },
     [](void* p) {
       mbedtls_mpi_free(static_cast<mbedtls_mpi*>(p));
       delete static_cast<mbedtls_mpi*>(p);
     }},
};

// The firmware heap's use by one allocation and its release.
struct Use {
  // Fall in free firmware heap while the object is alive; 0 means the memory came from elsewhere.
  size_t taken;
  // What is still missing after the release. It is unsigned, so a heap that ended with more free
  // than before shows up as a huge number and fails the check for 0 too.
  size_t left;
};
// Samples the free size before, between and after the two calls. With 1000 bytes free, then 880,
// then 1000 again, it returns taken 120 and left 0.
Use use_of(const Kind& kind) {
  size_t before = memmgr_get_free_heap();
  void* p = kind.make();
  size_t during = memmgr_get_free_heap();
  kind.drop(p);
  return {before - during, before - memmgr_get_free_heap()};
}

}  // namespace

TEST_F(HostHeapTest, FirmwareThreadsAllocateFromTheFirmwareHeapWhateverTheCall) {
  run_thread([] {
    for (const Kind& kind : kKinds) {
      Use use = use_of(kind);
      // Only more than zero is asked for, since the amount differs with each kind.
      EXPECT_GT(use.taken, 0u) << kind.name;
      EXPECT_EQ(use.left, 0u) << kind.name;
    }
  });
}

TEST_F(HostHeapTest, HostThreadsAndHostCodeOnAFirmwareThreadKeepTheHostHeap) {
  for (const Kind& kind : kKinds) {
    EXPECT_EQ(use_of(kind).taken, 0u) << kind.name << " on the test's own thread";
  }
  run_thread([] {
    // Declared before the loop so that both the allocation and the release of each kind run inside
    // its scope.
    HostContext host;
    for (const Kind& kind : kKinds) {
      EXPECT_EQ(use_of(kind).taken, 0u) << kind.name << " in host code";
    }
  });
}

TEST_F(HostHeapTest, NewIsAlignedForTheHostAndMallocKeepsTheDevicesBlocks) {
  run_thread([] {
    for (int i = 0; i < 8; ++i) {
      auto* p = new char[24];
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u);
      delete[] p;
      void* m = malloc(3);
      m = realloc(m, 9);  // moves into a 24-byte block
      // A 24-byte block less 8 bytes of bookkeeping leaves 16 usable, enough for the 9 asked for.
      EXPECT_EQ(memmgr_block_usable_size(m), 16u);
      free(m);
    }
  });
}

TEST_F(HostHeapTest, AFirmwareBlockFreedByAHostThreadReturnsAtTheNextFirmwareAllocation) {
  // Static, so that lambdas without captures can reach them and both threads see the same values.
  static void* block;
  static size_t free_before;
  run_thread([] {
    free_before = memmgr_get_free_heap();
    block = malloc(1000);
  });
  free(block);  // the test's thread does not play the processor: queued
  EXPECT_LT(memmgr_get_free_heap(), free_before);
  run_thread([] {
    void* volatile small = malloc(8);  // volatile: the pair must not be optimised away
    free(small);
    // The malloc of 8 bytes takes in the queued block, and small itself has been freed by now, so
    // the count must be back at its start exactly.
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
  });
}

TEST_F(HostHeapTest, BlocksOfAnEarlierBootStayReadableAndFreeingThemDoesNothing) {
  static char* kept;
  run_thread([] { kept = strdup("from the first boot"); });
  boot();
  EXPECT_STREQ(kept, "from the first boot");
  size_t before = memmgr_get_free_heap();
  free(kept);
  EXPECT_EQ(memmgr_get_free_heap(), before);
  run_thread([] {
    size_t free_before = memmgr_get_free_heap();
    // kept is still a valid source here because the free above left the old block untouched.
    kept = static_cast<char*>(realloc(kept, 64));  // moves into this boot's heap
    EXPECT_STREQ(kept, "from the first boot");
    // 64 bytes and 8 of bookkeeping make 72. The old block adds nothing back to this boot's count.
    EXPECT_EQ(free_before - memmgr_get_free_heap(), 72u);
    free(kept);
  });
}

TEST_F(HostHeapTest, StandardOutputOfAFirmwareThreadIsTheThreadsOwn) {
  static std::string seen;
  // A static keeps its text when the test is repeated in one process.
  seen.clear();
  run_thread([] {
    kova_thread_set_stdout_callback([](const char* data, size_t size, void*) { seen.append(data, size); }, nullptr);
    printf("%d apples\n", 3);
    printf("plain\n");  // the compiler makes this a puts
    puts("a line");
    putchar('c');
    putc('d', stderr);  // whatever the stream
    printf("%s", "!");
    // The last piece, "cd!", ends in no newline, so it is pushed out before the thread ends and
    // the text is compared.
    fflush(stdout);
  });
  EXPECT_EQ(seen, "3 apples\nplain\na line\ncd!");
}

TEST_F(HostHeapTest, AbortInAFirmwareThreadIsACrash) {
  // The block runs in a child process, so the crash ends only that child. The pattern is matched
  // against the child's stderr, so the log is sent there first.
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] { abort(); });
      },
      ExitedWithCode(86), "AbortHandler");
}

TEST_F(HostHeapTest, OutOfMemoryInAContainerIsTheHeapsCrash) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] {
          // More than the firmware heap can give. The heap's own crash must end the process, not a
          // std::bad_alloc.
          std::vector<char> too_big(3'000'000);
          too_big[0] = 1;
        });
      },
      ExitedWithCode(86), "\\[CRASH\\]\\[test\\] out of memory");
}

TEST_F(HostHeapTest, AThreadsTraceCountsItsContainersAndNew) {
  run_thread([] {
    KovaThread* self = kova_thread_get_current();
    memmgr_heap_enable_thread_trace(self);
    {
      // The inner scope matters: the vector's destructor has to run before the count is expected
      // to be 0.
      std::vector<int> numbers(100);
      auto* text = new std::string(300, 't');
      // 100 ints of 4 bytes and 300 characters are the least that must be counted; the string
      // object and bookkeeping may add more.
      EXPECT_GE(memmgr_heap_get_thread_memory(self), 400u + 300u);
      delete text;
    }
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);
    memmgr_heap_disable_thread_trace(self);
  });
}
