// A synchronous call into a service's queue returns once the service has
// handled the message, by value and by pointer; a queue of another size is
// a programming error.
#include "core_fixture.h"
#include "kova/core/api_call.h"
#include "kova/core/kernel.h"
#include "kova/core/thread.h"

namespace {

struct AddMessage {
  KovaApiLock lock;
  int a, b;
  int* sum;
};

// Answers `count` messages of its queue, after a delay each, so a caller
// that did not wait would read no answer.
struct Adder {
  KovaMessageQueue* queue;
  bool pointers;
  int count;
};

int32_t adder(void* context) {
  auto* adder = static_cast<Adder*>(context);
  for (int i = 0; i < adder->count; ++i) {
    AddMessage copy{};
    AddMessage* m = &copy;
    if (adder->pointers) {
      EXPECT_EQ(kova_message_queue_get(adder->queue, &m, KovaWaitForever), KovaStatusOk);
    } else {
      EXPECT_EQ(kova_message_queue_get(adder->queue, &copy, KovaWaitForever), KovaStatusOk);
    }
    kova_delay_ms(5);
    *m->sum = m->a + m->b;
    api_lock_unlock(m->lock);
  }
  return 0;
}

void with_adder(bool pointers, int count, const std::function<void(KovaMessageQueue*)>& body) {
  Adder state{kova_message_queue_alloc(2, pointers ? sizeof(AddMessage*) : sizeof(AddMessage)), pointers, count};
  KovaThread* thread = kova_thread_alloc_ex("Adder", 1024, adder, &state);
  kova_thread_start(thread);
  body(state.queue);
  kova_thread_join(thread);
  kova_thread_free(thread);
  kova_message_queue_free(state.queue);
}

}  // namespace

using ApiCallTest = CoreTest;

TEST_F(ApiCallTest, ReturnsWithTheServicesAnswerByValueAndByPointer) {
  run_thread([] {
    for (bool pointers : {false, true}) {
      with_adder(pointers, 3, [&](KovaMessageQueue* queue) {
        for (int i = 0; i < 3; ++i) {
          int sum = -1;
          AddMessage m{nullptr, i, 40, &sum};
          const uint32_t before = kova_get_tick();
          if (pointers) {
            kova_api_call_pointer(queue, &m, &AddMessage::lock);
          } else {
            kova_api_call(queue, &m, &AddMessage::lock);
          }
          EXPECT_EQ(sum, i + 40) << pointers;
          EXPECT_GE(kova_get_tick() - before, 5u) << pointers;  // the service's delay
        }
      });
    }
  });
}

TEST_F(ApiCallTest, AQueueOfAnotherMessageSizeIsAProgrammingError) {
  EXPECT_EXIT((log_to_stderr(), run_thread([] {
                 KovaMessageQueue* queue = kova_message_queue_alloc(1, sizeof(AddMessage*));
                 int sum = 0;
                 AddMessage m{nullptr, 1, 2, &sum};
                 kova_api_call(queue, &m, &AddMessage::lock);
               })),
              testing::ExitedWithCode(86), "kova_check failed");
}
