// KovaStreamBuffer: a byte stream from one writer to one reader; a blocked
// reader wakes, and a subscribed event loop hears, once `trigger_level` bytes
// wait. Usable from interrupts without waiting.
#pragma once

#include <cstddef>

#include "kova/core/base.h"
#include "kova/core/event_loop_link.h"

typedef struct KovaStreamBuffer KovaStreamBuffer;

KovaStreamBuffer* kova_stream_buffer_alloc(size_t size, size_t trigger_level);
void kova_stream_buffer_free(KovaStreamBuffer* buffer);
size_t kova_stream_buffer_send(KovaStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout);
size_t kova_stream_buffer_receive(KovaStreamBuffer* buffer, void* data, size_t length, uint32_t timeout);
size_t kova_stream_buffer_bytes_available(KovaStreamBuffer* buffer);
size_t kova_stream_buffer_spaces_available(KovaStreamBuffer* buffer);
extern const KovaEventLoopContract kova_stream_buffer_event_loop_contract;
