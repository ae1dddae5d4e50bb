/*
 * Exercises named records: an open blocks until someone creates the record, and a destroy succeeds
 * only when nobody holds it or waits for it. Opener supplies the second thread that blocks in an
 * open, while the test thread creates, closes and destroys. Opens and closes must balance across
 * all threads, because a close may come from a thread other than the one that opened.
 */
#include <cstring>
#include <functional>
#include <vector>

#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"

namespace {

// A second thread that opens a record and keeps what it got.
class Opener {
 public:
  // Sleeps 10 ms after the start so that the new thread has reached the open when the constructor
  // returns. The thread works on this object and on the caller's name pointer, so both must
  // outlive it.
  explicit Opener(const char* name) : name_(name) {
    thread_ = kova_thread_alloc_ex(
        "opener", 4096,
        [](void* context) -> int32_t {
          auto* self = static_cast<Opener*>(context);
          self->data_ = kova_record_open(self->name_);
          self->returned_ = true;
          return 0;
        },
        this);
    kova_thread_start(thread_);
    kova_delay_ms(10);
  }
  // Does not join, so finish() has to be called before the object goes out of scope.
  ~Opener() { kova_thread_free(thread_); }
  bool returned() const { return returned_; }
  // Waits for the open to return; its data.
  void* finish() {
    kova_thread_join(thread_);
    return data_;
  }

 private:
  const char* name_;
  KovaThread* thread_ = nullptr;
  // Written by the opener thread and read by the test thread, hence volatile.
  void* volatile data_ = nullptr;
  volatile bool returned_ = false;
};

}  // namespace

using RecordTest = CoreTest;

TEST_F(RecordTest, OpenBeforeCreateWaitsForTheCreate) {
  run_thread([] {
    int service = 0;
    Opener opener("svc");
    kova_delay_ms(5000);
    EXPECT_FALSE(opener.returned());
    // The waiting open has already entered the name, so the record exists before its create.
    EXPECT_TRUE(kova_record_exists("svc"));
    kova_record_create("svc", &service);
    EXPECT_EQ(opener.finish(), &service);
    // The ready bit stays: a later open returns at once.
    uint32_t before = kova_get_tick();
    EXPECT_EQ(kova_record_open("svc"), &service);
    EXPECT_EQ(kova_get_tick(), before);
    // Two closes for two opens: one made by the opener thread, one made here. The destroy needs
    // both.
    kova_record_close("svc");
    kova_record_close("svc");
    EXPECT_TRUE(kova_record_destroy("svc"));
    EXPECT_FALSE(kova_record_exists("svc"));
  });
}

TEST_F(RecordTest, DestroyRefusedWhileAnyoneHoldsOrWaits) {
  run_thread([] {
    int first = 1;
    int second = 2;
    Opener waiting("never_yet");
    // A waiting open counts as a holder, so even a record without data cannot be destroyed.
    EXPECT_FALSE(kova_record_destroy("never_yet"));
    EXPECT_TRUE(kova_record_exists("never_yet"));
    kova_record_create("never_yet", &first);
    EXPECT_EQ(waiting.finish(), &first);
    EXPECT_FALSE(kova_record_destroy("never_yet"));
    // Gives back the hold that the opener thread took; after it the destroy succeeds.
    kova_record_close("never_yet");
    EXPECT_TRUE(kova_record_destroy("never_yet"));

    // After the destroy an open blocks again, until the next create.
    Opener again("never_yet");
    kova_delay_ms(1000);
    EXPECT_FALSE(again.returned());
    kova_record_create("never_yet", &second);
    EXPECT_EQ(again.finish(), &second);
    kova_record_close("never_yet");
  });
}

TEST_F(RecordTest, NamesAreCopied) {
  run_thread([] {
    int service = 0;
    char name[16];
    std::strcpy(name, "storage");
    kova_record_create(name, &service);
    // Overwrites the caller's buffer: a record that kept the pointer would now answer to "reused".
    std::strcpy(name, "reused");
    EXPECT_TRUE(kova_record_exists("storage"));
    EXPECT_FALSE(kova_record_exists("reused"));
    EXPECT_EQ(kova_record_open("storage"), &service);
    kova_record_close("storage");
  });
}

TEST_F(RecordTest, MisuseCrashes) {
  // Static, so the lambdas below can take its address without a capture.
  static int data = 0;
  const std::vector<std::function<void()>> misuses = {
      [] { kova_record_close("unknown"); },
      [] { kova_record_destroy("unknown"); },
      [] {
        kova_record_create("twice", &data);
        kova_record_create("twice", &data);
      },
      [] { kova_record_exists(nullptr); },
      [] { kova_record_open(nullptr); },
      // A close without its open must not wrap the holder count.
      [] {
        kova_record_create("unheld", &data);
        kova_record_close("unheld");
      },
  };
  for (size_t i = 0; i < misuses.size(); ++i) {
    // Adds the index to a failure message, as the misuses have no names.
    SCOPED_TRACE(i);
    EXPECT_EXIT(
        {
          log_to_stderr();
          run_thread(misuses[i]);
        },
        testing::ExitedWithCode(86), "kova_check failed");
  }
}
