// A USB Type-C Power Delivery source at the far end of the UCPD port, at
// message level, scriptable for tests and the simulator.
//
// How it works. Plugged, the source puts its Type-C current on one CC line
// (both for a debug accessory). A PD source sends Source_Capabilities 100 ms
// after the attach and 50 ms after each Hard Reset, and answers a valid
// Request with Accept and, 30 ms later, PS_RDY (then the new voltage is on
// VBUS: the listener hears it), an invalid one with Reject. Every message
// it receives is acknowledged with GoodCRC; its own are sent again up to
// twice when no GoodCRC comes within 1 ms. A PPS contract without a new
// Request for 15 s ends in a Hard Reset. A mute source sends nothing at
// all. The log records both directions, one entry a message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum UsbPdSourceKind : uint8_t {
  UsbPdSourceNone,     // nothing plugged
  UsbPdSourceTypeC,    // Type-C current only, no PD
  UsbPdSource5V,       // fixed 5 V 3 A
  UsbPdSource5_9_15,   // fixed 5, 9 and 15 V, 3 A each
  UsbPdSource5_9_Pps,  // fixed 5 and 9 V, PPS 3.3..11 V 3 A
  UsbPdSource5_Pps,    // fixed 5 V, PPS 3.3..11 V 3 A: only the PPS object covers 9 V
  UsbPdSourceMute,     // Rp on the line, but never a message, never a GoodCRC
};

struct UsbPdSourceConfig {
  UsbPdSourceKind kind = UsbPdSource5_9_15;
  uint8_t cc_line = 1;   // 1, 2, or 3 for both (a debug accessory)
  uint8_t level = 3;     // Type-C current: 1 default USB, 2 1.5 A, 3 3 A
  uint8_t revision = 2;  // 1 PD 2.0, 2 PD 3.0
};

struct UsbPdSourceModel;
struct HostBoardChip;

UsbPdSourceModel* usb_pd_source_model_alloc();
// At the far end of the port of its board row (host_board_chip.h; the
// board's: UCPD1), for a new run of the clock (the board's reset): forgets
// what was due in the last one, and the log. Before the first plug.
void usb_pd_source_model_attach(UsbPdSourceModel* model, const HostBoardChip* chip);
// Unplugs any source and plugs this one (UsbPdSourceNone: just unplugs).
void usb_pd_source_model_plug(UsbPdSourceModel* model, const UsbPdSourceConfig& config);
UsbPdSourceConfig usb_pd_source_model_config(UsbPdSourceModel* model);
// Hears each new VBUS voltage (a contract's, or 5000 mV after a reset).
void usb_pd_source_model_set_listener(UsbPdSourceModel* model, void (*listener)(void* context, uint32_t mv),
                                      void* context);
// Test hooks: messages the sink does not expect.
void usb_pd_source_model_send_control(UsbPdSourceModel* model, uint8_t type);
void usb_pd_source_model_send_data(UsbPdSourceModel* model, uint8_t type, const std::vector<uint32_t>& objects);
void usb_pd_source_model_send_extended(UsbPdSourceModel* model, uint8_t type);
void usb_pd_source_model_send_hard_reset(UsbPdSourceModel* model);
// "src:Source_Capabilities", "snk:GoodCRC", "snk:Request 2 9000mV 3000mA",
// "src:Accept", "src:PS_RDY", "snk:HardReset", ... separated by spaces.
std::string usb_pd_source_model_log(UsbPdSourceModel* model);
void usb_pd_source_model_clear_log(UsbPdSourceModel* model);
uint32_t usb_pd_source_model_vbus_mv(UsbPdSourceModel* model);
