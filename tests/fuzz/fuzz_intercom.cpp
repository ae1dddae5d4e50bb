// The co-processor link's receive path: frames from the far end of USART1
// reach the link service, which hands them to the input service (channel
// 0) and the console bridge (channel 4, with a console connection open).
// Any frames must leave the system running: no crash, input events only of
// real keys and types, the link back in sync within its budget, the
// connection ending when this side hangs up.
//
// Input: frames, each a status byte, a 16-bit size field (0xFFFF: the data's
// own length), a byte n (bit 7: a wrong check) and n & 0x7F data bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cli/cli_registry.h"
#include "cli_intercom/cli_intercom.h"
#include "containers/pipe.h"
#include "input/input.h"
#include "intercom/intercom_i.h"
#include "kova/core/kernel.h"
#include "kova/core/pubsub.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "link_peer.h"
#include "support/fuzz_runtime.h"

namespace {

LinkPeer g_peer;
Intercom* g_intercom;

void start(const char* name, const char* appid, size_t stack, KovaThreadCallback entry) {
  KovaThread* t = kova_thread_alloc_service(name, stack, entry, nullptr);
  kova_thread_set_appid(t, appid);
  kova_thread_start(t);
}

void services() {
  kova_record_create(RECORD_CLI, cli_registry_alloc());
  g_peer.attach();
  start("IntercomSrv", "intercom", 2048, intercom_srv);
  start("InputSrv", "input", 1024, input_srv);
  start("CliIntercomSrv", "cli_intercom", 2048, cli_intercom_srv);
}

void check_event(const void* message, void*) {
  const auto* event = static_cast<const InputEvent*>(message);
  if (event->key >= InputKeyMAX || event->type >= InputTypeMAX) fuzz_fail("an input event of no key or type");
}

bool in_sync(void*) { return g_peer.in_frames && g_intercom != nullptr && g_intercom->is_in_sync; }

// Both users of the link have opened their channels.
bool users_ready(void*) {
  return in_sync(nullptr) && g_peer.frames_on(17).size() >= 2 && kova_record_exists(RECORD_CLI_INTERCOM) &&
         kova_record_exists(RECORD_INPUT);
}

void drain(PipeSide* side) {
  char sink[256];
  // A receive waits for all it asks: ask only for what is there.
  for (size_t n; (n = std::min(pipe_bytes_available(side), sizeof sink)) > 0;) pipe_receive(side, sink, n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runtime_boot(FuzzRuntimeConfig{true, false, nullptr, services, nullptr});
  fuzz_runtime_wait([](void*) { return kova_record_exists(RECORD_INTERCOM); }, nullptr, 10'000, "the link record");
  fuzz_runtime_run(
      [] {
        g_intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
        for (int ms = 0; ms < 5000 && !in_sync(nullptr); ++ms) kova_delay_ms(1);
        // The channels this side opens get the peer's Open in return.
        g_peer.send_open(IntercomChannelIdInput);
        g_peer.send_open(IntercomChannelIdCli);
        auto* events = static_cast<KovaPubSub*>(kova_record_open(RECORD_INPUT_EVENTS));
        kova_pubsub_subscribe(events, check_event, nullptr);
      },
      10'000);
  fuzz_runtime_wait(users_ready, nullptr, 10'000, "the link's users");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_runtime_wait(in_sync, nullptr, 10'000, "the link back in sync");
  g_peer.frames.clear();
  fuzz_runtime_run(
      [&] {
        auto* bridge = static_cast<CliIntercom*>(kova_record_open(RECORD_CLI_INTERCOM));
        PipeSideBundle pipes = pipe_alloc(256, 1);
        bool spawned = cli_intercom_spawn(bridge, pipes.bobs_side) == CliIntercomSpawnStatusOk;
        std::vector<uint8_t> payload(INTERCOM_FRAME_DATA_SIZE);
        for (size_t at = 0, frames = 0; at + 4 <= size && frames < 16; ++frames) {
          uint8_t status = data[at];
          uint16_t field = static_cast<uint16_t>(data[at + 1] | data[at + 2] << 8);
          bool corrupt = data[at + 3] & 0x80;
          size_t n = std::min<size_t>(data[at + 3] & 0x7F, size - at - 4);
          std::fill(payload.begin(), payload.end(), 0);
          std::memcpy(payload.data(), data + at + 4, n);
          g_peer.send_frame(status, payload.data(), field == 0xFFFF ? n : field, corrupt);
          at += 4 + n;
        }
        // Read what the console sends, as a terminal does, until the wire is
        // quiet; then hang up.
        for (int quiet = 0; quiet < 20;) {
          bool busy =
              host_chip_serial_send_pending(HostSerialUsart1) > 0 || pipe_bytes_available(pipes.alices_side) > 0;
          drain(pipes.alices_side);
          quiet = busy ? 0 : quiet + 1;
          kova_delay_ms(1);
        }
        pipe_free(pipes.alices_side);
        if (spawned) cli_intercom_join(bridge);
        pipe_free(pipes.bobs_side);
        kova_record_close(RECORD_CLI_INTERCOM);
      },
      20'000);
  return 0;
}
