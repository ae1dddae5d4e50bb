// The device side of a USB stack: the subset of TinyUSB's calls and
// callbacks the USB network uses, under TinyUSB's names (see README.md).
//
// How it works. The controller's interrupt handler (tud_int_handler) moves
// the controller's events into a queue; tud_task, in the USB thread, takes
// them one by one: a bus reset, a setup packet (standard requests answered
// here from the descriptor callbacks, class requests by the NCM class,
// vendor requests by the application's vendor callback), a finished transfer, a
// suspend or resume. Control transfers run their data and status stages
// here as well. The NCM class reads and builds NTB16 blocks (ntb16.h).
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
  TUSB_SPEED_FULL = 0,
  TUSB_SPEED_LOW = 1,
  TUSB_SPEED_HIGH = 2,
  TUSB_SPEED_AUTO = 0x80,
} tusb_speed_t;

typedef enum { TUSB_ROLE_INVALID = 0, TUSB_ROLE_DEVICE = 1, TUSB_ROLE_HOST = 2 } tusb_role_t;

typedef struct {
  tusb_role_t role;
  tusb_speed_t speed;
} tusb_rhport_init_t;

typedef struct __attribute__((packed)) {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
} tusb_control_request_t;

enum { CONTROL_STAGE_IDLE, CONTROL_STAGE_SETUP, CONTROL_STAGE_DATA, CONTROL_STAGE_ACK };

// bmRequestType's fields.
enum { TUSB_REQ_TYPE_STANDARD = 0, TUSB_REQ_TYPE_CLASS = 1, TUSB_REQ_TYPE_VENDOR = 2 };
enum { TUSB_REQ_RCPT_DEVICE = 0, TUSB_REQ_RCPT_INTERFACE = 1, TUSB_REQ_RCPT_ENDPOINT = 2 };
inline uint8_t tusb_request_type(const tusb_control_request_t* r) { return (r->bmRequestType >> 5) & 3; }
inline uint8_t tusb_request_recipient(const tusb_control_request_t* r) { return r->bmRequestType & 0x1F; }

// Descriptor types.
enum {
  TUSB_DESC_DEVICE = 1,
  TUSB_DESC_CONFIGURATION = 2,
  TUSB_DESC_STRING = 3,
  TUSB_DESC_INTERFACE = 4,
  TUSB_DESC_ENDPOINT = 5,
  TUSB_DESC_DEVICE_QUALIFIER = 6,
  TUSB_DESC_OTHER_SPEED_CONFIG = 7,
  TUSB_DESC_INTERFACE_ASSOCIATION = 11,
  TUSB_DESC_BOS = 15,
  TUSB_DESC_DEVICE_CAPABILITY = 16,
  TUSB_DESC_CS_INTERFACE = 0x24,
};

// Port 0 as a device; the USB thread then runs tud_task.
bool tusb_init(uint8_t rhport, const tusb_rhport_init_t* init);
// Handles the controller's events, waiting for them without limit.
void tud_task(void);
// Handles events until none arrives within `timeout_ms` (for tests).
void tud_task_ext(uint32_t timeout_ms, bool in_isr);
// From the controller's interrupt handler.
void tud_int_handler(uint8_t rhport);

bool tud_mounted(void);
bool tud_suspended(void);
tusb_speed_t tud_speed_get(void);

// Answers the setup stage of a control request with `len` bytes of
// `buffer` (copied), or with a status stage when len is 0.
bool tud_control_xfer(uint8_t rhport, const tusb_control_request_t* request, void* buffer, uint16_t len);

// ---- Callbacks the application gives ----
// Under TinyUSB's names, defined by the application; the stack reaches them
// only through the table below, which the application registers.
const uint8_t* tud_descriptor_device_cb(void);
const uint8_t* tud_descriptor_device_qualifier_cb(void);
const uint8_t* tud_descriptor_configuration_cb(uint8_t index);
const uint8_t* tud_descriptor_other_speed_configuration_cb(uint8_t index);
// A string descriptor (its first 16 bits: type << 8 | length), or null.
const uint16_t* tud_descriptor_string_cb(uint8_t index, uint16_t langid);
const uint8_t* tud_descriptor_bos_cb(void);
// Vendor requests: false stalls the request.
bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage, const tusb_control_request_t* request);
// The stack's log output (TinyUSB's debug printf).
extern "C" int usb_srv_log(const char* format, ...);

// ---- The CDC-NCM network class ----
// Whether a frame of `size` bytes can be sent now.
bool tud_network_can_xmit(uint16_t size);
// Sends one frame: the table's network_xmit(dst, ref, arg) copies it in at once.
void tud_network_xmit(void* ref, uint16_t arg);
// The received frame was taken: the next may come.
void tud_network_recv_renew(void);
// A received frame; return true once it was taken.
bool tud_network_recv_cb(const uint8_t* src, uint16_t size);
// Copies the frame `ref` into `dst`; returns its length.
uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t arg);

// ---- The callbacks' table ----
// The stack sits below the application that gives the callbacks, so it
// takes them as a table (usually of the tud_*_cb functions above), set
// once before tusb_init. The entries marked optional may be null.
typedef struct {
  const uint8_t* (*descriptor_device)(void);
  const uint8_t* (*descriptor_device_qualifier)(void);
  const uint8_t* (*descriptor_configuration)(uint8_t index);
  const uint8_t* (*descriptor_other_speed_configuration)(uint8_t index);
  const uint16_t* (*descriptor_string)(uint8_t index, uint16_t langid);
  const uint8_t* (*descriptor_bos)(void);
  bool (*vendor_control_xfer)(uint8_t rhport, uint8_t stage, const tusb_control_request_t* request);
  // Optional: the device was configured / left the bus / suspended / resumed.
  void (*mount)(void);
  void (*umount)(void);
  void (*suspend)(bool remote_wakeup_en);
  void (*resume)(void);
  int (*log)(const char* format, ...);  // optional: silent without
  bool (*network_recv)(const uint8_t* src, uint16_t size);
  uint16_t (*network_xmit)(uint8_t* dst, void* ref, uint16_t arg);
  // Optional: the host selected the data interface (a new session).
  void (*network_init)(void);
} TusbDeviceCallbacks;

// Sets the table (kept, not copied) before tusb_init; the required entries
// must be there.
void tusb_device_callbacks_set(const TusbDeviceCallbacks* callbacks);
