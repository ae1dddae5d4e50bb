/*
 * Plays the source's half of a power negotiation as a state machine driven by the chip's callbacks
 * and by timers on the kernel clock. What the sink sends arrives in on_message or on_hard_reset;
 * replies are queued through schedule and carried out later by on_due. The public functions and
 * both kinds of callback take the chip lock, which guards the one model they share. Only one sent
 * message at a time can wait for its GoodCRC. Attach must come before plug, which needs the port.
 */
#include "board/usb_pd_source_model.h"

#include <cstdio>
#include <list>

#include "board/host_board_chip.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip_model.h"
#include "soc/host_soc_ucpd.h"

using namespace host_chip_detail;

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kFirstCapsNs = 100 * kMs;
constexpr uint64_t kCapsAfterHardResetNs = 50 * kMs;
constexpr uint64_t kGoodCrcWaitNs = 1 * kMs;
constexpr uint64_t kGoodCrcDelayNs = 100'000;
constexpr uint64_t kAcceptDelayNs = 1 * kMs;
constexpr uint64_t kPsRdyDelayNs = 30 * kMs;
constexpr uint64_t kPpsTimeoutNs = 15'000 * kMs;
constexpr int kRetries = 2;

constexpr uint8_t kGoodCrc = 1, kAccept = 3, kReject = 4, kPsRdy = 6, kGetSinkCap = 8, kNotSupported = 16;
constexpr uint8_t kSourceCapabilities = 1, kRequest = 2, kSinkCapabilities = 4;

struct Pdo {
  bool fixed;
  uint32_t min_mv, max_mv, ma;
};

// The order is part of the protocol: a Request names an offer by its place in this list, counted
// from 1. Kinds without offers give an empty list.
std::vector<Pdo> pdos(UsbPdSourceKind kind) {
  const Pdo v5{true, 5000, 5000, 3000}, v9{true, 9000, 9000, 3000}, v15{true, 15000, 15000, 3000};
  const Pdo pps{false, 3300, 11000, 3000};
  switch (kind) {
    case UsbPdSource5V: return {v5};
    case UsbPdSource5_9_15: return {v5, v9, v15};
    case UsbPdSource5_9_Pps: return {v5, v9, pps};
    case UsbPdSource5_Pps: return {v5, pps};
    default: return {};
  }
}

// Fixed offers count in 50 mV and 10 mA steps, so 9000 mV at 3000 mA becomes 180 << 10 | 300. The
// adjustable one counts in 100 mV and 50 mA steps: 3300 to 11000 mV at 3000 mA gives 110, 33 and
// 60.
uint32_t encode(const Pdo& p) {
  if (p.fixed) return (1u << 26) | (p.max_mv / 50) << 10 | (p.ma / 10);
  return 3u << 30 | (p.max_mv / 100) << 17 | (p.min_mv / 100) << 8 | (p.ma / 50);
}

const char* control_name(uint8_t type) {
  switch (type) {
    case kGoodCrc: return "GoodCRC";
    case kAccept: return "Accept";
    case kReject: return "Reject";
    case kPsRdy: return "PS_RDY";
    case kGetSinkCap: return "Get_Sink_Cap";
    case kNotSupported: return "Not_Supported";
    default: return nullptr;
  }
}

// One timer's payload. The generation is the model's at scheduling time, and on_due skips the
// action if it has changed since; arg carries a message id for the two GoodCRC actions.
struct Due {
  UsbPdSourceModel* model;
  uint64_t generation;
  int what;
  uint8_t arg;
};

}  // namespace

struct UsbPdSourceModel {
  const HostBoardChip* chip = nullptr;  // the port at the cable's near end
  UsbPdSourceConfig config{UsbPdSourceNone, 1, 3, 2};
  uint64_t generation = 0;  // a new plug or hard reset cancels what was due
  uint8_t msg_id = 0;
  bool waiting_crc = false;
  std::vector<uint8_t> last;  // the message waiting for its GoodCRC
  int tries = 0;
  uint32_t vbus_mv = 5000;
  // Set when a Request is accepted, applied to VBUS only with PS_RDY.
  uint32_t pending_mv = 0;
  bool pps_contract = false;
  uint64_t last_request_ns = 0;
  std::string log;
  void (*listener)(void*, uint32_t) = nullptr;
  void* listener_context = nullptr;
  std::list<Due> dues;  // entries in the clock's queue, freed when they run
};

namespace {

enum { kDueCaps, kDueAccept, kDuePsRdy, kDueCrcTimeout, kDueReject, kDuePpsCheck, kDueGoodCrc };

void note(UsbPdSourceModel& m, const std::string& entry) {
  if (!m.log.empty()) m.log += ' ';
  m.log += entry;
}

// True for the kinds that offer capabilities on their own.
bool pd(const UsbPdSourceModel& m) {
  return m.config.kind != UsbPdSourceNone && m.config.kind != UsbPdSourceTypeC && m.config.kind != UsbPdSourceMute;
}

// Packs the 16-bit message header; bits 5 and 8 mark the sender as data host and power source.
// Three objects of type 1 with revision 2 and id 0 give 0x31A1. The type is not masked, so it must
// stay below 32.
uint16_t header(const UsbPdSourceModel& m, uint8_t type, uint8_t objects, uint8_t id, bool extended = false) {
  return static_cast<uint16_t>(type | 1u << 5 | (m.config.revision & 3) << 6 | 1u << 8 | (id & 7) << 9 |
                               (objects & 7) << 12 | (extended ? 1u << 15 : 0));
}

// Declared early because the calls form a circle: send_message schedules its timeout, schedule
// names on_due, and on_due sends messages.
void schedule(UsbPdSourceModel& m, uint64_t after_ns, int what, uint8_t arg = 0);

void transmit(UsbPdSourceModel&, const std::vector<uint8_t>& bytes) {
  host_chip_ucpd_send(0, bytes.data(), bytes.size());
}

// A message that wants a GoodCRC.
void send_message(UsbPdSourceModel& m, uint8_t type, const std::vector<uint32_t>& objects, const char* name,
                  bool extended = false) {
  const uint16_t h = header(m, type, static_cast<uint8_t>(objects.size()), m.msg_id, extended);
  std::vector<uint8_t> bytes{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
  for (uint32_t o : objects) {
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(o >> (8 * i)));
  }
  note(m, std::string("src:") + name);
  // Kept whole so that a retry repeats the same bytes, id included. A new message takes the place
  // of one still waiting.
  m.last = bytes;
  m.tries = 0;
  m.waiting_crc = true;
  transmit(m, bytes);
  // The wait counts from the start of the transmission, hence the air time on top. The id lets a
  // late timeout see that its message was already acknowledged.
  schedule(m, host_chip_ucpd_air_ns(bytes.size()) + kGoodCrcWaitNs, kDueCrcTimeout, m.msg_id);
}

void send_caps(UsbPdSourceModel& m) {
  std::vector<uint32_t> objects;
  for (const Pdo& p : pdos(m.config.kind)) objects.push_back(encode(p));
  send_message(m, kSourceCapabilities, objects, "Source_Capabilities");
}

void set_vbus(UsbPdSourceModel& m, uint32_t mv) {
  m.vbus_mv = mv;
  // The listener runs with the chip lock held, as every caller of set_vbus has it.
  if (m.listener != nullptr) m.listener(m.listener_context, mv);
}

void on_due(void* context) {
  auto* due = static_cast<Due*>(context);
  ChipLock lock(chip_mutex());
  UsbPdSourceModel& m = *due->model;
  // (Entries scheduled now go to the list's end: this one stays valid.)
  if (due->generation == m.generation) {
    switch (due->what) {
      case kDueCaps: send_caps(m); break;
      case kDueAccept: send_message(m, kAccept, {}, "Accept"); break;
      case kDueReject: send_message(m, kReject, {}, "Reject"); break;
      case kDuePsRdy:
        send_message(m, kPsRdy, {}, "PS_RDY");
        set_vbus(m, m.pending_mv);
        break;
      case kDueCrcTimeout:
        if (m.waiting_crc && m.msg_id == due->arg) {
          // The first two timeouts resend and the third gives up, so a message goes out three
          // times at most. Giving up leaves msg_id as it was.
          if (m.tries++ < kRetries) {
            note(m, "src:retry");
            transmit(m, m.last);
            schedule(m, host_chip_ucpd_air_ns(m.last.size()) + kGoodCrcWaitNs, kDueCrcTimeout, m.msg_id);
          } else {
            note(m, "src:no-GoodCRC");
            m.waiting_crc = false;
          }
        }
        break;
      case kDuePpsCheck:
        // Each PPS Request starts its own check, and only one with no later Request behind it
        // finds the full time elapsed. With Requests at 0 s and 10 s, the check at 15 s sees 5 s
        // and does nothing; the one at 25 s resets.
        if (m.pps_contract && now_ns() - m.last_request_ns >= kPpsTimeoutNs) {
          note(m, "src:PPS-timeout src:HardReset");
          m.pps_contract = false;
          // Must precede the schedule below, or the new capabilities would be cancelled with the
          // old timers.
          ++m.generation;
          m.msg_id = 0;
          host_chip_ucpd_send_hard_reset();
          set_vbus(m, 5000);
          schedule(m, kCapsAfterHardResetNs, kDueCaps);
        }
        break;
      case kDueGoodCrc: {
        // Echoes the id of the received message, not the source's own. It bypasses send_message
        // because a GoodCRC is itself never acknowledged.
        const uint16_t h = header(m, kGoodCrc, 0, due->arg);
        transmit(m, {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)});
        break;
      }
    }
  }
  // Runs for stale entries too, so they are freed as well. It matches by address and destroys the
  // entry, so due must not be used afterwards.
  m.dues.remove_if([due](const Due& d) { return &d == due; });
}

void schedule(UsbPdSourceModel& m, uint64_t after_ns, int what, uint8_t arg) {
  m.dues.push_back(Due{&m, m.generation, what, arg});
  // The clock keeps a bare pointer to the entry. A std::list leaves its elements in place while
  // others come and go, which a vector would not.
  kernel_clock_schedule(now_ns() + after_ns, on_due, &m.dues.back());
}

void on_request(UsbPdSourceModel& m, uint32_t rdo) {
  const std::vector<Pdo> list = pdos(m.config.kind);
  const uint32_t pos = rdo >> 28;
  char text[64];
  // Position 0 names no offer, and one past the list would index outside it.
  if (pos == 0 || pos > list.size()) {
    std::snprintf(text, sizeof text, "snk:Request %u", static_cast<unsigned>(pos));
    note(m, text);
    schedule(m, kAcceptDelayNs, kDueReject);
    return;
  }
  const Pdo& p = list[pos - 1];
  uint32_t mv, ma;
  if (p.fixed) {
    mv = p.max_mv;
    ma = ((rdo >> 10) & 0x3FF) * 10;
  } else {
    // The adjustable offer's Request carries its voltage in 20 mV steps and current in 50 mA
    // steps: 450 and 60 mean 9000 mV and 3000 mA.
    mv = ((rdo >> 9) & 0xFFF) * 20;
    ma = (rdo & 0x7F) * 50;
  }
  std::snprintf(text, sizeof text, "snk:Request %u %umV %umA", static_cast<unsigned>(pos), static_cast<unsigned>(mv),
                static_cast<unsigned>(ma));
  note(m, text);
  // The voltage test matters only for PPS, since a fixed offer supplies its own value. A rejected
  // Request leaves the running contract and its PPS timer untouched.
  if (ma > p.ma || mv < p.min_mv || mv > p.max_mv) {
    schedule(m, kAcceptDelayNs, kDueReject);
    return;
  }
  m.pending_mv = mv;
  m.pps_contract = !p.fixed;
  m.last_request_ns = now_ns();
  if (m.pps_contract) schedule(m, kPpsTimeoutNs, kDuePpsCheck);
  schedule(m, kAcceptDelayNs, kDueAccept);
  // Both delays count from the Request, so PS_RDY is due 31 ms after it, 30 ms behind Accept.
  schedule(m, kAcceptDelayNs + kPsRdyDelayNs, kDuePsRdy);
}

void on_message(void* context, uint8_t ordset, const uint8_t* data, size_t size) {
  ChipLock lock(chip_mutex());
  auto& m = *static_cast<UsbPdSourceModel*>(context);
  if (m.config.kind == UsbPdSourceNone || m.config.kind == UsbPdSourceMute || size < 2 || ordset != 0) return;
  const uint16_t h = static_cast<uint16_t>(data[0] | data[1] << 8);
  const uint8_t type = h & 0x1F;
  const uint8_t count = (h >> 12) & 7;
  const uint8_t id = (h >> 9) & 7;
  // Handled before the acknowledgement below, or the two sides would answer each other's GoodCRC
  // without end. Only a matching id ends the wait and moves msg_id on, from 7 back to 0.
  if (count == 0 && type == kGoodCrc) {
    if (m.waiting_crc && id == m.msg_id) {
      m.waiting_crc = false;
      m.msg_id = (m.msg_id + 1) & 7;
    }
    return;
  }
  // Due after 0.1 ms, ahead of the Accept or Reject at 1 ms.
  schedule(m, kGoodCrcDelayNs, kDueGoodCrc, id);
  if (count == 0) {
    const char* name = control_name(type);
    note(m, std::string("snk:") + (name != nullptr ? name : "control-" + std::to_string(type)));
    return;
  }
  if (type == kRequest && size >= 6) {
    // The top byte is widened before its shift, as it could otherwise run into the sign bit of
    // int.
    on_request(m, static_cast<uint32_t>(data[2] | data[3] << 8 | data[4] << 16 | static_cast<uint32_t>(data[5]) << 24));
    return;
  }
  if (type == kSinkCapabilities) {
    std::string entry = "snk:Sink_Capabilities";
    // Bounded by the bytes received as well as the claimed count: with count 2 and size 8, only
    // the first object is read.
    for (size_t i = 0; i < count && 2 + 4 * i + 3 < size; i++) {
      const uint8_t* o = data + 2 + 4 * i;
      const uint32_t pdo = static_cast<uint32_t>(o[0] | o[1] << 8 | o[2] << 16 | static_cast<uint32_t>(o[3]) << 24);
      entry += " " + std::to_string(((pdo >> 10) & 0x3FF) * 50) + "mV/" + std::to_string((pdo & 0x3FF) * 10) + "mA";
    }
    note(m, entry);
    return;
  }
  note(m, "snk:data-" + std::to_string(type));
}

void on_hard_reset(void* context) {
  ChipLock lock(chip_mutex());
  auto& m = *static_cast<UsbPdSourceModel*>(context);
  if (m.config.kind == UsbPdSourceNone) return;
  note(m, "snk:HardReset");
  // Cancels every pending reply and timer before new capabilities are scheduled.
  ++m.generation;
  m.msg_id = 0;
  m.waiting_crc = false;
  m.pps_contract = false;
  set_vbus(m, 5000);
  if (pd(m)) schedule(m, kCapsAfterHardResetNs, kDueCaps);
}

}  // namespace

UsbPdSourceModel* usb_pd_source_model_alloc() { return new UsbPdSourceModel{}; }

void usb_pd_source_model_plug(UsbPdSourceModel* model, const UsbPdSourceConfig& config) {
  ChipLock lock(chip_mutex());
  UsbPdSourceModel& m = *model;
  ++m.generation;
  m.config = config;
  m.msg_id = 0;
  m.waiting_crc = false;
  m.pps_contract = false;
  // Assigned directly, so plugging does not call the listener.
  m.vbus_mv = 5000;
  wiring_check(m.chip != nullptr, "a USB source plugged into no port (attach it first)");
  host_chip_ucpd_attach(m.chip->bus, HostUcpdPeer{on_message, on_hard_reset, model});
  const uint8_t level = config.kind == UsbPdSourceNone ? 0 : config.level & 3;
  // The line number works as a bit mask: 1 and 2 pick one line, 3 drives both.
  host_chip_ucpd_set_cc((config.cc_line & 1) ? level : 0, (config.cc_line & 2) ? level : 0);
  if (pd(m)) schedule(m, kFirstCapsNs, kDueCaps);
}

void usb_pd_source_model_attach(UsbPdSourceModel* model, const HostBoardChip* chip) {
  ChipLock lock(chip_mutex());
  model->chip = chip;
  // Frees entries the clock was given pointers to, so the clock must already have dropped its old
  // queue.
  model->dues.clear();
  model->log.clear();
}

UsbPdSourceConfig usb_pd_source_model_config(UsbPdSourceModel* model) {
  ChipLock lock(chip_mutex());
  return model->config;
}

void usb_pd_source_model_set_listener(UsbPdSourceModel* model, void (*listener)(void*, uint32_t), void* context) {
  ChipLock lock(chip_mutex());
  model->listener = listener;
  model->listener_context = context;
}

void usb_pd_source_model_send_control(UsbPdSourceModel* model, uint8_t type) {
  ChipLock lock(chip_mutex());
  send_message(*model, type, {}, ("control-" + std::to_string(type)).c_str());
}

void usb_pd_source_model_send_data(UsbPdSourceModel* model, uint8_t type, const std::vector<uint32_t>& objects) {
  ChipLock lock(chip_mutex());
  send_message(*model, type, objects, ("data-" + std::to_string(type)).c_str());
}

void usb_pd_source_model_send_extended(UsbPdSourceModel* model, uint8_t type) {
  ChipLock lock(chip_mutex());
  // The single zero object serves as the payload, making the object count 1.
  send_message(*model, type, {0}, ("extended-" + std::to_string(type)).c_str(), true);
}

void usb_pd_source_model_send_hard_reset(UsbPdSourceModel* model) {
  ChipLock lock(chip_mutex());
  note(*model, "src:HardReset");
  ++model->generation;
  model->msg_id = 0;
  model->waiting_crc = false;
  host_chip_ucpd_send_hard_reset();
  set_vbus(*model, 5000);
  if (pd(*model)) schedule(*model, kCapsAfterHardResetNs, kDueCaps);
}

std::string usb_pd_source_model_log(UsbPdSourceModel* model) {
  ChipLock lock(chip_mutex());
  return model->log;
}

void usb_pd_source_model_clear_log(UsbPdSourceModel* model) {
  ChipLock lock(chip_mutex());
  model->log.clear();
}

uint32_t usb_pd_source_model_vbus_mv(UsbPdSourceModel* model) {
  ChipLock lock(chip_mutex());
  return model->vbus_mv;
}
