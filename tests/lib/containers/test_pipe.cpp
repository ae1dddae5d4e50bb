/*
 * Checks a two-sided byte pipe: sending and receiving, what happens when a side is freed or ends
 * its sending, and its use as standard input and output or as an event loop source. A Peer runs
 * the other side on a second thread, and its scope sets the order: leaving the block waits for
 * that thread, so what follows can rely on its work being done. Several tests compare tick counts
 * exactly, which fixes not only the result of a call but also when it returns.
 */
#include <functional>
#include <string>
#include <vector>

#include "containers/pipe.h"
#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/thread.h"

namespace {

// A second thread for the other side of a pipe.
class Peer {
 public:
  // The thread starts here and is handed this object's address, so both the object and whatever
  // the body captured by reference must outlive it. The body is stored before the thread is
  // started.
  Peer(const char* name, std::function<void()> body) : body_(std::move(body)) {
    thread_ = kova_thread_alloc_ex(
        name, 2048,
        [](void* self) -> int32_t {
          static_cast<Peer*>(self)->body_();
          return 0;
        },
        this);
    kova_thread_start(thread_);
  }
  // Waits for the body to finish before freeing the thread. The blocks in the tests depend on
  // this: after the closing brace the peer has done its sends and frees.
  ~Peer() {
    kova_thread_join(thread_);
    kova_thread_free(thread_);
  }

 private:
  std::function<void()> body_;
  KovaThread* thread_;
};

// Cut to the number of bytes received, so a receive that ends early shows up as a shorter text.
std::string receive_text(PipeSide* side, size_t length) {
  std::string text(length, '\0');
  text.resize(pipe_receive(side, text.data(), length));
  return text;
}

size_t send_text(PipeSide* side, const std::string& text) { return pipe_send(side, text.data(), text.size()); }

using PipeTest = CoreTest;

}  // namespace

TEST_F(PipeTest, BytesTravelBothWaysAndTheLastSideFreedReleasesAll) {
  run_thread([] {
    // Taken before the pipe exists. The comparison at the end also covers the peer's thread, which
    // its destructor has freed by then.
    size_t heap_before = memmgr_get_free_heap();
    PipeSideBundle pipe = pipe_alloc(16, 1);
    {
      Peer bob("Bob", [&] {
        EXPECT_EQ(receive_text(pipe.bobs_side, 4), "ping");
        EXPECT_EQ(send_text(pipe.bobs_side, "pong"), 4u);
        pipe_free(pipe.bobs_side);
      });
      EXPECT_EQ(send_text(pipe.alices_side, "ping"), 4u);
      EXPECT_EQ(receive_text(pipe.alices_side, 4), "pong");
    }
    // Bob freed his side inside the block. Alice's side remains usable for this query and has to
    // be freed on its own.
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
    pipe_free(pipe.alices_side);
    EXPECT_EQ(memmgr_get_free_heap(), heap_before);
  });
}

TEST_F(PipeTest, ReceiverGetsWhatWasSentBeforeTheBreak) {
  run_thread([] {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    uint32_t t0 = kova_get_tick();
    {
      Peer bob("Bob", [&] {
        EXPECT_EQ(send_text(pipe.bobs_side, "abcd"), 4u);
        // Gives Alice time to take the four bytes and wait for six more, so the break comes in the
        // middle of her receive.
        kova_delay_tick(30);
        pipe_free(pipe.bobs_side);
      });
      EXPECT_EQ(receive_text(pipe.alices_side, 10), "abcd");
      // Noticed at the end of the 100 ms step that started at tick 0.
      EXPECT_EQ(kova_get_tick() - t0, 100u);
    }
    pipe_free(pipe.alices_side);
  });
}

TEST_F(PipeTest, AReceiveWithATimeOutEndsThenWithWhatArrived) {
  run_thread([] {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    {
      Peer bob("Bob", [&] {
        EXPECT_EQ(send_text(pipe.bobs_side, "ab"), 2u);
        kova_delay_tick(500);
        EXPECT_EQ(send_text(pipe.bobs_side, "cd"), 2u);
      });
      std::string text(4, '\0');
      const uint32_t t0 = kova_get_tick();
      // Asks for 4, but the second pair is sent at tick 500. The call ends at 250 with the 2 bytes
      // it has, and these are not lost.
      text.resize(pipe_receive_timeout(pipe.alices_side, text.data(), 4, 250));
      EXPECT_EQ(text, "ab");
      EXPECT_EQ(kova_get_tick() - t0, 250u);
      // The text had shrunk to two characters, so it is made longer again before its memory is
      // used as a buffer.
      text.resize(4);
      text.resize(pipe_receive_timeout(pipe.alices_side, text.data(), 2, KovaWaitForever));
      EXPECT_EQ(text, "cd");
    }
    pipe_free(pipe.bobs_side);
    pipe_free(pipe.alices_side);
  });
}

TEST_F(PipeTest, SendCountsOnlyBytesPutBeforeTheBreak) {
  struct Case {
    const char* name;
    bool reader_reads;  // the peer takes 4 bytes just before leaving
  };
  for (const Case& c : {Case{"peer leaves without reading", false}, Case{"peer reads, then leaves", true}}) {
    SCOPED_TRACE(c.name);
    // Static, so the thread's body can read it without capturing anything. It is set anew before
    // each run.
    static bool reads;
    reads = c.reader_reads;
    run_thread([] {
      PipeSideBundle pipe = pipe_alloc(4, 1);
      {
        Peer bob("Bob", [&] {
          kova_delay_tick(10);
          if (reads) {
            EXPECT_EQ(receive_text(pipe.bobs_side, 4), "abcd");
          }
          pipe_free(pipe.bobs_side);  // the blocked sender has not run since
        });
        // 4 fit at once; the rest waits for room that only a reader makes.
        EXPECT_EQ(send_text(pipe.alices_side, "abcdefgh"), 4u);
      }
      pipe_free(pipe.alices_side);
    });
  }
}

TEST_F(PipeTest, SendIntoABrokenPipeReportsNothingDelivered) {
  run_thread([] {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
    pipe_free(pipe.bobs_side);
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
    uint32_t t0 = kova_get_tick();
    // Returns at once instead of waiting for room. The free space below is 0 as well, although
    // nothing is stored in the 16 bytes.
    EXPECT_EQ(send_text(pipe.alices_side, "lost"), 0u);
    EXPECT_EQ(kova_get_tick(), t0);
    EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 0u);
    pipe_free(pipe.alices_side);
  });
}

TEST_F(PipeTest, CopyUntilForwardsEverythingBeforeTheTerminator) {
  struct Case {
    const char* input;
    const char* terminator;
    const char* forwarded;
    bool found;
  };
  // A partial match that fails may still contain the start of the real one. For "abac" in
  // "ababac", after "aba" comes b instead of c: the first "ab" is forwarded and the second is kept
  // as a new start. Dropping the whole partial match would miss the terminator. An empty
  // terminator is found at once and nothing is copied.
  static const Case cases[] = {
      {"text\r\nrest", "\r\n", "text", true},
      {"x\rx\r\n", "\r\n", "x\rx", true},
      {"aaab", "aab", "a", true},
      {"ababac", "abac", "ab", true},
      {"abaabab", "abab", "aba", true},
      {"ab\r", "\r\n", "ab\r", false},  // held-back bytes still arrive
      {"plain", "\n", "plain", false},
      {"anything", "", "", true},
  };
  run_thread([] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.input) + " / " + c.terminator);
      PipeSideBundle in = pipe_alloc(32, 1);
      PipeSideBundle out = pipe_alloc(32, 1);
      send_text(in.alices_side, c.input);
      // Freed before the copy, so a case without the terminator ends at the break instead of
      // waiting for more input.
      pipe_free(in.alices_side);
      EXPECT_EQ(pipe_copy_until(in.bobs_side, out.alices_side, c.terminator), c.found);
      // Asks for exactly what is there. The sending side is still open, so a longer receive would
      // wait.
      EXPECT_EQ(receive_text(out.bobs_side, pipe_bytes_available(out.bobs_side)), c.forwarded);
      pipe_free(in.bobs_side);
      pipe_free(out.alices_side);
      pipe_free(out.bobs_side);
    }
    // Without a destination the bytes are dropped.
    PipeSideBundle in = pipe_alloc(32, 1);
    send_text(in.alices_side, "drop\nkeep");
    EXPECT_TRUE(pipe_copy_until(in.bobs_side, nullptr, "\n"));
    // The copy stops right behind the terminator and leaves the rest in the input pipe for the
    // next reader.
    EXPECT_EQ(receive_text(in.bobs_side, 4), "keep");
    pipe_free(in.alices_side);
    pipe_free(in.bobs_side);
  });
}

TEST_F(PipeTest, ADropAsksOnlyTheNextByteWhoeverReadsIt) {
  run_thread([] {
    PipeSideBundle p = pipe_alloc(64, 1);
    // The byte to drop comes first: the receive still fills its length.
    pipe_drop_next_if(p.bobs_side, '\n');
    send_text(p.alices_side, "\nAB");
    EXPECT_EQ(receive_text(p.bobs_side, 2), "AB");
    // The result tells whether a drop was still pending. The line break used it up, so this is
    // false.
    EXPECT_FALSE(pipe_cancel_drop(p.bobs_side));
    // Another byte first: taken as usual, and the drop is spent.
    pipe_drop_next_if(p.bobs_side, '\n');
    send_text(p.alices_side, "C\n");
    // The C was the next byte and spent the drop without matching, so the line break after it
    // comes through.
    EXPECT_EQ(receive_text(p.bobs_side, 2), "C\n");
    // Nothing read: still pending, and a timed read of the dropped byte alone
    // gives nothing without waiting for more.
    pipe_drop_next_if(p.bobs_side, '\n');
    EXPECT_TRUE(pipe_cancel_drop(p.bobs_side));
    pipe_drop_next_if(p.bobs_side, '\n');
    send_text(p.alices_side, "\n");
    pipe_install_as_stdio(p.bobs_side);
    char c = 0;
    // The one byte waiting is taken out and dropped, so the read reports 0 although the pipe was
    // not empty.
    EXPECT_EQ(kova_thread_stdin_read(&c, 1, 0), 0u);
    kova_thread_set_stdin_callback(nullptr, nullptr);
    kova_thread_set_stdout_callback(nullptr, nullptr);
    // After the break the rest still drains past a dropped byte.
    pipe_drop_next_if(p.bobs_side, '\n');
    send_text(p.alices_side, "\nZ");
    pipe_free(p.alices_side);
    // Asks for 4 of the 2 buffered bytes. One is dropped, one is returned, and the break ends the
    // receive.
    EXPECT_EQ(receive_text(p.bobs_side, 4), "Z");
    pipe_free(p.bobs_side);
  });
}

TEST_F(PipeTest, SideAsStandardInputAndOutput) {
  run_thread([] {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    {
      Peer shell("Shell", [&] {
        pipe_install_as_stdio(pipe.bobs_side);
        char buffer[8] = {};
        EXPECT_EQ(kova_thread_stdin_read(buffer, 3, KovaWaitForever), 3u);
        EXPECT_EQ(std::string(buffer, 3), "cmd");
        kova_thread_stdout_write("par", 3);  // line-buffered: nothing yet
        // "par" is still in the thread's buffer. The line break in the next write sends all 8
        // bytes on together.
        EXPECT_EQ(pipe_bytes_available(pipe.alices_side), 0u);
        kova_thread_stdout_write("tial\n", 5);

        // A read with a time-out returns when the time runs out.
        uint32_t t0 = kova_get_tick();
        // Two of the five bytes arrive. The read waits out its 30 ticks for the others and then
        // returns what it has.
        EXPECT_EQ(kova_thread_stdin_read(buffer, 5, 30), 2u);
        EXPECT_EQ(kova_get_tick() - t0, 30u);
        EXPECT_EQ(std::string(buffer, 2), "ab");
        t0 = kova_get_tick();
        EXPECT_EQ(kova_thread_stdin_read(buffer, 5, 0), 0u);
        EXPECT_EQ(kova_get_tick(), t0);

        // The callbacks lead to this side of the pipe, so they are removed before it is freed.
        kova_thread_set_stdout_callback(nullptr, nullptr);
        kova_thread_set_stdin_callback(nullptr, nullptr);
        pipe_free(pipe.bobs_side);
      });
      send_text(pipe.alices_side, "cmd");
      EXPECT_EQ(receive_text(pipe.alices_side, 8), "partial\n");
      send_text(pipe.alices_side, "ab");
    }
    pipe_free(pipe.alices_side);
  });
}

TEST_F(PipeTest, EventLoopCallbacksForDataAndBreak) {
  // Static because the pipe callbacks capture nothing, and their context pointer already carries
  // the loop. It is cleared since it would keep its content if the test ran again.
  static std::vector<std::string> seen;
  seen.clear();
  run_thread([] {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    KovaEventLoop* loop = kova_event_loop_alloc();
    pipe_attach_to_event_loop(pipe.bobs_side, loop);
    pipe_set_callback_context(pipe.bobs_side, loop);
    // Level mode: once per pass while bytes remain.
    pipe_set_data_arrived_callback(
        pipe.bobs_side,
        [](PipeSide* side, void*) {
          // Takes one byte per call. The rest keeps the event active, so "abc" gives three calls.
          char c;
          pipe_receive(side, &c, 1);
          seen.push_back(std::string("data ") + c);
        },
        static_cast<KovaEventLoopEvent>(0));
    pipe_set_broken_callback(
        pipe.bobs_side,
        [](PipeSide* side, void* context) {
          seen.push_back("broken");
          // Three data entries and three breaks make six. The break does not go away, so the
          // callback would be called on every pass. It removes itself and then stops the loop.
          if (seen.size() == 6) {
            pipe_set_broken_callback(side, nullptr, static_cast<KovaEventLoopEvent>(0));
            kova_event_loop_stop(static_cast<KovaEventLoop*>(context));
          }
        },
        static_cast<KovaEventLoopEvent>(0));
    {
      Peer alice("Alice", [&] {
        send_text(pipe.alices_side, "abc");
        kova_delay_tick(10);
        pipe_free(pipe.alices_side);
      });
      kova_event_loop_run(loop);
    }
    // Has to come before the side is freed, because freeing an attached side stops the system.
    pipe_detach_from_event_loop(pipe.bobs_side);
    EXPECT_FALSE(kova_event_loop_is_subscribed(loop, pipe.bobs_side->receiving));
    kova_event_loop_free(loop);
    pipe_free(pipe.bobs_side);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"data a", "data b", "data c", "broken", "broken", "broken"}));
}

// A peer's end of input: the reader gets what came before, then its
// receives end and its broken callback runs, while it can still answer.
TEST_F(PipeTest, AnEndedSendingEndsTheReadersInputButNotItsAnswers) {
  static std::vector<std::string> seen;
  seen.clear();
  run_thread([] {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    EXPECT_EQ(send_text(pipe.alices_side, "ab"), 2u);
    pipe_end_sending(pipe.alices_side);
    pipe_end_sending(pipe.alices_side);               // once is enough
    EXPECT_EQ(send_text(pipe.alices_side, "c"), 0u);  // nothing after the end
    EXPECT_FALSE(pipe_input_ended(pipe.alices_side));
    // True although "ab" is still unread: it says that nothing more will come, not that the buffer
    // is empty.
    EXPECT_TRUE(pipe_input_ended(pipe.bobs_side));
    EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateOpen);
    KovaEventLoop* loop = kova_event_loop_alloc();
    pipe_attach_to_event_loop(pipe.bobs_side, loop);
    pipe_set_callback_context(pipe.bobs_side, loop);
    // No data callback is set, so the two waiting bytes are collected in here. The receive asks
    // for 4 and returns 2 without waiting, since no more can arrive.
    pipe_set_broken_callback(
        pipe.bobs_side,
        [](PipeSide* side, void* context) {
          // Receives end with what is left, at once.
          std::string text(4, '\0');
          text.resize(pipe_receive(side, text.data(), text.size()));
          seen.push_back("ended " + text);
          pipe_set_broken_callback(side, nullptr, static_cast<KovaEventLoopEvent>(0));
          kova_event_loop_stop(static_cast<KovaEventLoop*>(context));
        },
        static_cast<KovaEventLoopEvent>(0));
    const uint32_t t0 = kova_get_tick();
    kova_event_loop_run(loop);
    // The end came before the loop was attached, and it is still reported, with no tick passing.
    EXPECT_EQ(kova_get_tick() - t0, 0u);
    pipe_detach_from_event_loop(pipe.bobs_side);
    kova_event_loop_free(loop);
    // The reader still answers, and the other side gets it.
    EXPECT_EQ(send_text(pipe.bobs_side, "ok"), 2u);
    EXPECT_EQ(receive_text(pipe.alices_side, 2), "ok");
    pipe_free(pipe.bobs_side);
    // Freeing a side also ends the input of the other one, just as ending the sending does.
    EXPECT_TRUE(pipe_input_ended(pipe.alices_side));
    pipe_free(pipe.alices_side);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"ended ab"}));
}

TEST_F(PipeTest, MisuseCrashes) {
  struct Case {
    const char* name;
    // A plain function pointer, so each body builds what it needs itself. Nothing is cleaned up,
    // since the process ends at the failed check.
    void (*body)();
  };
  static const Case cases[] = {
      {"free while attached",
       [] {
         PipeSideBundle pipe = pipe_alloc(4, 1);
         pipe_attach_to_event_loop(pipe.alices_side, kova_event_loop_alloc());
         pipe_free(pipe.alices_side);
       }},
      {"direction bit in the flags",
       [] {
         PipeSideBundle pipe = pipe_alloc(4, 1);
         pipe_attach_to_event_loop(pipe.alices_side, kova_event_loop_alloc());
         pipe_set_data_arrived_callback(
             pipe.alices_side, [](PipeSide*, void*) {}, KovaEventLoopEventIn);
       }},
      {"callback while detached",
       [] {
         PipeSideBundle pipe = pipe_alloc(4, 1);
         pipe_set_broken_callback(
             pipe.alices_side, [](PipeSide*, void*) {}, static_cast<KovaEventLoopEvent>(0));
       }},
      {"null terminator",
       [] {
         PipeSideBundle pipe = pipe_alloc(4, 1);
         pipe_copy_until(pipe.alices_side, nullptr, nullptr);
       }},
      {"null side", [] { pipe_send(nullptr, "x", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra parentheses make the two calls one macro argument. The log is switched to stderr
    // first, because the expected text is searched for there.
    EXPECT_EXIT((log_to_stderr(), run_thread(c.body)), testing::ExitedWithCode(86), "kova_check failed");
  }
}
