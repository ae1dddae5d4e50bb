// The front matrix's chain of nine LED column drivers (16 channels each),
// fed with one serial stream: SDI, LE and DCLK from OCTOSPI1 in dual-line
// mode, by DMA from one pre-encoded frame buffer.
//
// How it works. Each byte carries four DCLK cycles, LE in the upper and SDI
// in the lower bit of each pair; a command is the number of cycles LE stays
// high at the end of a word. A frame is encoded once through a
// brightness-scaled gamma table (8-bit colour to 16-bit grey) and an index
// table that puts the pixels in the order of the chips and the row scan:
// per scan line, 16 channels of three pixels (three words each), each group
// ended by a data latch. The row scan starts every transfer at a fixed point
// of its cycle (front_display_scan.h); the first ten transfers after init
// are preceded by Vsync, and the blank warm-up transfers end with the rows
// switched on.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kFrontDisplayWidth = 72;
inline constexpr size_t kFrontDisplayHeight = 16;
inline constexpr size_t kFrontDisplayFrameSize = kFrontDisplayWidth * kFrontDisplayHeight * 3;  // 3456
inline constexpr size_t kFrontDisplayPixels = kFrontDisplayWidth * kFrontDisplayHeight;         // 1152
inline constexpr size_t kFrontDisplaySpiBufSize = kFrontDisplayPixels * 3 * 4;                  // 13824

typedef enum : uint8_t {
  LedDriverCmdNone = 0,
  LedDriverCmdDataLatch = 1,
  LedDriverCmdWriteCfg5Dbg = 2,
  LedDriverCmdVsync = 3,
  LedDriverCmdWriteCfg1 = 4,
  LedDriverCmdReadCfg1 = 5,
  LedDriverCmdWriteCfg2 = 6,
  LedDriverCmdReadCfg2 = 7,
  LedDriverCmdWriteCfg3 = 8,
  LedDriverCmdReadCfg3 = 9,
  LedDriverCmdWriteCfg4 = 10,
  LedDriverCmdReadCfg4 = 11,
  LedDriverCmdEnOp = 12,
  LedDriverCmdDisOp = 13,
  LedDriverCmdPreactive = 14,
  LedDriverCmdMbist = 15,
} LedDriverCommand;

typedef void (*FrontDisplayCallback)(void* context);

typedef struct {
  uint8_t spi_buf[kFrontDisplaySpiBufSize];
  uint16_t gamma_lut[256];
  uint16_t index_lut[kFrontDisplayPixels];
  uint32_t dma_channel;
  volatile uint32_t refresh_count;
  volatile uint32_t vsync_count;
  volatile bool transfer_running;  // armed, its end not yet seen
  FrontDisplayCallback load_done_callback;
  void* callback_context;
  // The chips took their configuration: until then no transfer is armed,
  // so the service's transfer time-out starts the display again.
  bool configured;
} FrontDisplayDriver;

// Zeroes the instance, builds both tables, sets up OCTOSPI1 and its DMA
// channel, sends the chips' configuration (each write waits a bounded time
// for its end; one that does not end leaves the driver unconfigured).
void front_display_driver_init(uint8_t brightness);
void front_display_driver_deinit(void);
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);
// Blank transfers until the rows are switched on (at least ten completed),
// or a bounded number of them when transfers do not end.
void front_display_driver_start(void);
// Encodes `frame` (kFrontDisplayFrameSize bytes, three a pixel) and arms
// its transfer for the next scan cycle; unconfigured, arms nothing.
void front_display_driver_send_frame(const uint8_t* frame);
// Values above 100 act as 100; the next encoded frame uses it.
void front_display_driver_set_brightness(uint8_t brightness);
// From the row scan's timer interrupt.
void front_display_driver_send_buf_start(void);
void front_display_driver_vsync_trig(void);

// For tests and the benchmark: the tables and the encoder on their own.
void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness);
void front_display_index_lut_generate(uint16_t* lut);
void led_driver_encode_buffer(const FrontDisplayDriver* driver, const uint8_t* frame, uint8_t* out);
const FrontDisplayDriver* front_display_driver_instance(void);
