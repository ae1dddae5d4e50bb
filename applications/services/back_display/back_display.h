// The back display service: owns the 160 x 80 grey panel (SSD1320).
//
// How it works. A drawn 8-bit frame is converted to the panel's 4 bits a
// pixel in the caller's thread, into draw_buffer under buffers_mutex, and
// the service is told with a Draw event; the service swaps the two buffers
// and sends send_buffer on the next rising edge of the panel's FR line
// (Tearing), so the panel is never written while it reads the same rows.
// A frame equal to send_buffer is no Draw: the panel has it already. The
// FR interrupt is on only while a frame waits or was just sent: at rest
// the panel's frames wake nothing.
// Contrast follows a stored brightness or, when automatic, the light level;
// the panel sleeps while at least one holder asks for it.
#pragma once

#include <cstdint>

#include "kova/core/event_loop.h"
#include "kova/core/mutex.h"
#include "kova/core/pubsub.h"

#define RECORD_BACK_DISPLAY "back_display"

inline constexpr uint8_t kBackDisplayBrightnessAuto = 255;
inline constexpr uint32_t kBackDisplayWidth = 160;
inline constexpr uint32_t kBackDisplayHeight = 80;
inline constexpr uint32_t kBackDisplayFrameSize = kBackDisplayWidth * kBackDisplayHeight / 2;  // 6400

typedef enum : uint32_t {
  BackDisplayEventDraw = 1,
  BackDisplayEventTearing = 2,
  BackDisplayEventLightLevelUpdate = 4,
  BackDisplayEventSaveConfig = 8,
  BackDisplayEventUpdateSleep = 16,
} BackDisplayEvent;

typedef struct {
  KovaEventLoop* event_loop;
  uint8_t data[2][kBackDisplayFrameSize];
  KovaMutex* buffers_mutex;
  uint8_t* send_buffer;
  uint8_t* draw_buffer;
  bool dirty;
  bool has_frame;     // send_buffer holds a drawn frame, or a Draw is on its way
  bool fr_listening;  // the FR interrupt is enabled
  KovaPubSub* light_sensor_events;
  KovaMutex* property_mutex;
  uint8_t sensor_contrast;
  int32_t brightness_override;
  uint32_t sleep_holders;
} BackDisplaySrv;

int32_t back_display_srv(void* context);

// `frame`: 160 x 80 bytes of 8-bit grey; returns at once.
void back_display_draw(BackDisplaySrv* service, const uint8_t* frame);
// 0..100, or 255 for automatic.
void back_display_set_brightness(BackDisplaySrv* service, uint8_t value);
uint8_t back_display_get_brightness(BackDisplaySrv* service);
// Every true is later followed by one false from the same holder; a false
// without its true is logged and ignored.
void back_display_sleep_mode(BackDisplaySrv* service, bool sleep);
uint32_t back_display_get_width(void);
uint32_t back_display_get_height(void);

void buffer_l8_to_l4(const uint8_t* source, uint8_t* out, uint32_t out_size);
uint8_t back_display_brightness_to_contrast(int32_t setting);
uint8_t back_display_sensor_level_to_contrast(uint32_t level);
