// /api/screen: one frame of a display, base64 (?display=0 front, 1 back).
// /api/screen/ws: a WebSocket streaming run-length encoded frames of the
// display a client chooses with {"display":0} or {"display":1}.
//
// How it works. While at least one stream client is connected, the thread
// "FrameUpd" captures a display's frame under the GUI's lock every 100 ms,
// encodes it once into a shared buffer and wakes the clients of that
// display through the web library's wake-up call; each client's handler,
// in the web server's thread, sends the shared buffer under the streaming
// mutex, so a frame may be skipped but is never torn. With both displays
// watched the thread alternates between them. A client gets a ping when it
// has sent no ping or pong for 10 s, and is closed when it leaves one
// unanswered for another 10 s. At most HTTP_API_STREAM_MAX_CLIENTS clients;
// a message longer than HTTP_WS_MESSAGE_MAX closes the socket (1009).
//
// Frames: front 72 x 16 pixels of three bytes as the GUI holds them (3456
// bytes); back 160 x 80 pixels of four bits, two a byte, the even pixel in
// the low nibble (6400 bytes). A stream message is the frame encoded by
// rle_compress with the pixel as its block (3 bytes front, 2 back).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mongoose.h"

constexpr size_t HTTP_API_STREAM_MAX_CLIENTS = 4;
constexpr size_t HTTP_API_STREAM_FRONT_FRAME = 72 * 16 * 3;
constexpr size_t HTTP_API_STREAM_BACK_FRAME = 160 * 80 / 2;
constexpr size_t HTTP_API_STREAM_COMPRESSED = 7000;

// The display a stream client's text message chooses: the low byte of the
// number at "$.display"; 2 (none) when it is absent or not a number that
// fits 64 bits.
uint8_t http_api_screen_read_display(struct mg_str message);
// Packs an L8 frame of `pixels` (even) pixels into four bits a pixel.
void http_api_screen_pack_back(const uint8_t* grey, size_t pixels, uint8_t* packed);

bool http_api_streaming_single_frame_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                                              void* context);

void* http_api_streaming_alloc(void);
void http_api_streaming_free(void* context);
bool http_api_streaming_ws_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                                    void* context);
