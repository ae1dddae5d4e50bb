// The Matter service's receive path: frames of link channel 7 from the
// co-processor reach the service through the link's receive callback,
// while a commissioning request may be waiting for its codes. Any frames
// must leave the service running: no crash, only events of real types and
// statuses, codes that are printable text within their fields, and a
// service that still answers afterwards.
//
// Input: a flag byte (bit 0: a commissioning request runs meanwhile), then
// frames, each a byte n (the frame's length: n + 220, so 284 is n = 64) and
// up to that many bytes (the rest zero).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "intercom_double/intercom_double.h"
#include "kova/core/kernel.h"
#include "kova/core/pubsub.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "matter/matter.h"
#include "support/fuzz_runtime.h"

namespace {

MatterSrv* g_matter;

void services() {
  intercom_double_create();
  KovaThread* t = kova_thread_alloc_service("MatterSrv", 4096, matter_srv, nullptr);
  kova_thread_set_appid(t, "matter");
  kova_thread_start(t);
}

void check_event(const void* message, void*) {
  const auto* event = static_cast<const MatterEvent*>(message);
  if (event->type == MatterEventTypeCommissioning) {
    if (event->commissioning.status > MatterCommissioningStatusFailed) fuzz_fail("a commissioning status of no kind");
  } else if (event->type != MatterEventTypeSwitchState) {
    fuzz_fail("a Matter event of no type");
  }
}

bool printable(const KovaString* text, size_t field) {
  const char* s = kova_string_get_cstr(text);
  const size_t n = strlen(s);
  if (n >= field) return false;
  return std::all_of(s, s + n, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

int32_t commission(void*) {
  KovaString* qr = kova_string_alloc();
  KovaString* manual = kova_string_alloc();
  const size_t window = matter_enable_commissioning(g_matter, qr, manual);
  if (window != 0 && window != MATTER_COMMISSIONING_WINDOW_S) fuzz_fail("a window of another length");
  if (window == 0 && (!kova_string_empty(qr) || !kova_string_empty(manual))) fuzz_fail("codes without a window");
  if (window != 0 && (!printable(qr, MATTER_QR_CODE_SIZE) || !printable(manual, MATTER_MANUAL_CODE_SIZE) ||
                      kova_string_empty(qr) || kova_string_empty(manual))) {
    fuzz_fail("codes that are no text of their fields");
  }
  kova_string_free(qr);
  kova_string_free(manual);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{false, false, nullptr, services, nullptr});
  fuzz_runtime_wait([](void*) { return kova_record_exists(RECORD_MATTER); }, nullptr, 10'000, "the Matter record");
  fuzz_runtime_run(
      [] {
        g_matter = static_cast<MatterSrv*>(kova_record_open(RECORD_MATTER));
        kova_pubsub_subscribe(matter_get_pubsub(g_matter), check_event, nullptr);
      },
      10'000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz_runtime_run(
      [&] {
        KovaThread* comm = nullptr;
        if (data[0] & 1) {
          comm = kova_thread_alloc_ex("comm", 2048, commission, nullptr);
          kova_thread_start(comm);
          kova_delay_ms(1);
        }
        std::vector<uint8_t> frame;
        for (size_t at = 1, frames = 0; at < size && frames < 16; ++frames) {
          const size_t length = data[at] + 220u;
          const size_t n = std::min(length, size - at - 1);
          frame.assign(length, 0);
          std::memcpy(frame.data(), data + at + 1, n);
          intercom_double_deliver(IntercomChannelIdMatter, frame.data(), frame.size());
          at += 1 + n;
          kova_delay_ms(1);
        }
        if (comm != nullptr) {
          kova_thread_join(comm);
          kova_thread_free(comm);
        }
        // Still serving.
        matter_set_switch_state(g_matter, matter_get_switch_state(g_matter));
        (void)matter_is_commissioned(g_matter);
      },
      5'000);
  return 0;
}
