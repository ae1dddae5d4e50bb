// A scripted co-processor at the far end of USART1 and the shared request
// line PC6, and a fixture that boots the hardware modules with it.
//
// The peer answers the handshake (echoes 0x55, then 0xAA, after which it
// takes 1024-byte frames), drops back to the handshake whenever PC6 falls
// (this side's pulse or its own request), records every frame it gets with
// its own CRC, and sends frames when the test says so. A script can put
// noise before the first echo of a handshake or leave the 0xAA unanswered.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hal_core_fixture.h"
#include "intercom/intercom.h"
#include "kernel/kernel_controller.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "soc/host_chip.h"

struct LinkPeer {
  static constexpr HostPin kRequestPin = host_pin('C', 6);

  struct Frame {
    uint8_t status;
    uint16_t size;
    std::vector<uint8_t> data;  // the meaningful bytes
    std::vector<uint8_t> raw;   // all 1024
    bool check_ok;
    uint64_t first_ns, last_ns;  // first and last byte fully arrived
  };

  // Script.
  std::vector<uint8_t> noise;  // before the first 0x55 echo of each handshake
  int aa_to_ignore = 0;        // handshakes whose 0xAA goes unanswered

  // What the peer saw.
  bool in_frames = false;
  int handshakes = 0;
  int chip_pulses = 0;
  std::vector<uint64_t> pulse_ns, handshake_ns;
  std::vector<Frame> frames;

  void attach() {
    HostSerialLine line = host_serial_line_8n1(11'250'000, true);
    host_chip_serial_attach(HostSerialUsart1, &line, HostSerialPeer{receive, this});
    host_chip_pin_watch(kRequestPin, watch, this);
  }

  // The peer's own CRC: bit by bit, polynomial 0x0007, MSB first.
  static uint16_t crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
      crc ^= static_cast<uint16_t>(data[i] << 8);
      for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x0007 : crc << 1);
    }
    return crc;
  }

  static std::vector<uint8_t> frame_bytes(uint8_t status, const void* data, size_t size, bool corrupt = false) {
    std::vector<uint8_t> f(1024, 0);
    f[0] = status;
    f[1] = static_cast<uint8_t>(size);
    f[2] = static_cast<uint8_t>(size >> 8);
    if (size > 0) memcpy(&f[3], data, std::min<size_t>(size, 1019));
    uint16_t check = crc16(f.data(), 3 + std::min<size_t>(size, 1019));
    if (corrupt) check ^= 0x0100;
    f[1022] = static_cast<uint8_t>(check);
    f[1023] = static_cast<uint8_t>(check >> 8);
    return f;
  }

  void send_frame(uint8_t status, const void* data, size_t size, bool corrupt = false) {
    std::vector<uint8_t> f = frame_bytes(status, data, size, corrupt);
    host_chip_serial_send(HostSerialUsart1, f.data(), f.size());
  }
  void send_open(uint8_t channel) { send_frame(17, &channel, 1); }
  void set_ready(bool ready) { host_chip_serial_set_ready(HostSerialUsart1, ready); }

  // Pulls the request line low for 10 us, as the co-processor asks for a resync.
  void request_resync() {
    pulling_ = true;
    host_chip_pin_drive(kRequestPin, HostPinLow);
    kova_delay_us(10);
    host_chip_pin_drive(kRequestPin, HostPinPullUp);
    pulling_ = false;
  }

  std::vector<Frame> frames_on(uint8_t status) const {
    std::vector<Frame> out;
    for (const Frame& f : frames) {
      if (f.status == status) out.push_back(f);
    }
    return out;
  }

 private:
  static void watch(HostPin, bool level, void* context) {
    auto* peer = static_cast<LinkPeer*>(context);
    if (level) return;
    if (!peer->pulling_) {
      ++peer->chip_pulses;
      peer->pulse_ns.push_back(kernel_clock_now_ns());
    }
    peer->enter_handshake();
  }

  void enter_handshake() {
    in_frames = false;
    noise_sent_ = false;
    buffer_.clear();
  }

  void echo(uint8_t byte) { host_chip_serial_send(HostSerialUsart1, &byte, 1); }

  static void receive(void* context, uint16_t value, uint8_t) {
    auto* peer = static_cast<LinkPeer*>(context);
    auto byte = static_cast<uint8_t>(value);
    if (!peer->in_frames) {
      peer->handshake_byte(byte);
      return;
    }
    if (peer->buffer_.empty()) peer->first_ns_ = kernel_clock_now_ns();
    peer->buffer_.push_back(byte);
    if (peer->buffer_.size() == 1024) peer->frame_done();
  }

  void handshake_byte(uint8_t byte) {
    if (byte == 0x55) {
      if (!noise_sent_ && !noise.empty()) host_chip_serial_send(HostSerialUsart1, noise.data(), noise.size());
      noise_sent_ = true;
      echo(0x55);
    } else if (byte == 0xAA) {
      if (aa_to_ignore > 0) {
        --aa_to_ignore;
        return;
      }
      echo(0xAA);
      in_frames = true;
      ++handshakes;
      handshake_ns.push_back(kernel_clock_now_ns());
    }
  }

  void frame_done() {
    Frame f;
    f.raw = buffer_;
    f.status = buffer_[0];
    f.size = static_cast<uint16_t>(buffer_[1] | buffer_[2] << 8);
    size_t n = std::min<size_t>(f.size, 1019);
    f.data.assign(buffer_.begin() + 3, buffer_.begin() + 3 + static_cast<long>(n));
    f.check_ok = crc16(buffer_.data(), 3 + n) == static_cast<uint16_t>(buffer_[1022] | buffer_[1023] << 8);
    f.first_ns = first_ns_;
    f.last_ns = kernel_clock_now_ns();
    frames.push_back(std::move(f));
    buffer_.clear();
  }

  bool pulling_ = false;
  bool noise_sent_ = false;
  std::vector<uint8_t> buffer_;
  uint64_t first_ns_ = 0;
};

// The link's events as a subscriber sees them.
struct LinkEvents {
  std::vector<std::string> seen;  // "sync 1", "sync 0", or the error text
  static void callback(const void* message, void* context) {
    const auto* event = static_cast<const IntercomEvent*>(message);
    auto* self = static_cast<LinkEvents*>(context);
    if (event->type == IntercomEventTypeSyncStateChanged) {
      self->seen.push_back(event->is_in_sync ? "sync 1" : "sync 0");
    } else {
      self->seen.push_back(event->message);
    }
  }
};

// The core runtime with the hardware modules over a chip past its first
// start, the peer on USART1 and PC6.
class LinkTest : public HalCoreTest {
 protected:
  void SetUp() override {
    run_thread_stack_ = 8192;
    peer = LinkPeer{};
    events = LinkEvents{};
    HalCoreTest::SetUp();
  }

  // In a test thread: attaches the peer, starts the link service and
  // returns its record (before the first sync) with the events watched.
  static Intercom* start_link() {
    peer.attach();
    KovaThread* service = kova_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
    kova_thread_start(service);
    auto* intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
    kova_pubsub_subscribe(intercom_get_pubsub(intercom), LinkEvents::callback, &events);
    return intercom;
  }

  // Waits in virtual time, 1 ms a step.
  template <typename Pred>
  static bool wait_for(Pred pred, uint32_t max_ms = 5000) {
    for (uint32_t i = 0; i < max_ms && !pred(); ++i) kova_delay_ms(1);
    return pred();
  }

  static inline LinkPeer peer;
  static inline LinkEvents events;
};
