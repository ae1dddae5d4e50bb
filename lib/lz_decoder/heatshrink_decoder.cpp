/*
 * Decodes an LZSS bit stream in pieces of any size. Sink copies compressed bytes into a fixed
 * input buffer; poll runs a small state machine that gathers bit fields from it and writes each
 * decoded byte both to the caller and to a ring window, from which back-references copy. All
 * progress, down to a half-read field or a half-done copy, lives in the decoder, so a call can
 * stop when input or output runs out and the next one goes on from there. Finish is meaningful
 * after polling, once the input has ended.
 */
#include "heatshrink_decoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// What poll does next. A literal runs Tag, Literal, Tag; a back-reference runs Tag, Index, Count,
// Copy, Tag.
enum class Step : uint8_t {
  Tag,
  Literal,
  Index,
  Count,
  Copy,
};

}  // namespace

struct heatshrink_decoder {
  uint8_t window_sz2;
  uint8_t lookahead_sz2;
  std::vector<uint8_t> input;  // capacity fixed at alloc
  size_t input_size;           // bytes held
  size_t input_index;          // next byte to take
  uint8_t bit_byte;            // byte being read bit by bit
  uint8_t bit_left;            // its bits not yet read
  // Survives between calls, so a field split over two sinks is completed and not restarted.
  uint32_t field;              // bits of the field being gathered
  uint8_t field_bits;          // how many
  Step step;
  uint32_t distance;            // of the back-reference being copied
  uint32_t copy_left;           // bytes of it still to copy
  std::vector<uint8_t> window;  // the last 2^window_sz2 output bytes
  // It may run past 2^32: the window size is a power of two that divides 2^32, so the masked slot
  // goes on without a jump.
  uint32_t head;                // next window slot (wraps with the mask)
};

namespace {

// Gathers a field of n bits across calls; false when the input ran out first.
bool take_bits(heatshrink_decoder* d, uint8_t n, uint32_t* value) {
  // On failure the bits so far stay in field, so the next call must ask for the same n. Poll
  // ensures this by leaving step unchanged.
  while (d->field_bits < n) {
    if (d->bit_left == 0) {
      if (d->input_index == d->input_size) {
        return false;
      }
      d->bit_byte = d->input[d->input_index++];
      d->bit_left = 8;
    }
    uint8_t take = std::min<uint8_t>(n - d->field_bits, d->bit_left);
    // Takes the top unread bits. With the byte 10110010, 5 bits left and 3 to take, the shift by 2
    // and the mask 111 give 100.
    uint32_t bits = (d->bit_byte >> (d->bit_left - take)) & ((1u << take) - 1);
    d->field = (d->field << take) | bits;
    d->field_bits += take;
    d->bit_left -= take;
  }
  *value = d->field;
  d->field = 0;
  d->field_bits = 0;
  return true;
}

uint32_t window_mask(const heatshrink_decoder* d) { return (1u << d->window_sz2) - 1; }

// Does not check for room: poll calls it only while the position is below the output size.
void emit(heatshrink_decoder* d, uint8_t byte, uint8_t* out, size_t* out_pos) {
  out[(*out_pos)++] = byte;
  d->window[d->head & window_mask(d)] = byte;
  d->head++;
}

}  // namespace

heatshrink_decoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2) {
  if (input_buffer_size == 0 || window_sz2 < HEATSHRINK_MIN_WINDOW_BITS || window_sz2 > HEATSHRINK_MAX_WINDOW_BITS ||
      lookahead_sz2 < HEATSHRINK_MIN_LOOKAHEAD_BITS || lookahead_sz2 >= window_sz2) {
    return nullptr;
  }
  auto* d = new heatshrink_decoder{};
  d->window_sz2 = window_sz2;
  d->lookahead_sz2 = lookahead_sz2;
  d->input.resize(input_buffer_size);
  d->window.resize(size_t{1} << window_sz2);
  heatshrink_decoder_reset(d);
  return d;
}

void heatshrink_decoder_free(heatshrink_decoder* hsd) { delete hsd; }

void heatshrink_decoder_reset(heatshrink_decoder* hsd) {
  if (hsd == nullptr) {
    return;
  }
  hsd->input_size = 0;
  hsd->input_index = 0;
  hsd->bit_byte = 0;
  hsd->bit_left = 0;
  hsd->field = 0;
  hsd->field_bits = 0;
  hsd->step = Step::Tag;
  hsd->distance = 0;
  hsd->copy_left = 0;
  // A reference to before the start of the output must read zeros, also when the decoder is used
  // for a second stream.
  std::fill(hsd->window.begin(), hsd->window.end(), 0);
  hsd->head = 0;
}

HSD_sink_res heatshrink_decoder_sink(heatshrink_decoder* hsd, const uint8_t* in_buf, size_t size, size_t* input_size) {
  if (hsd == nullptr || input_size == nullptr || (in_buf == nullptr && size > 0)) {
    return HSDR_SINK_ERROR_NULL;
  }
  // Move what is still unread to the front so that the whole buffer is usable.
  if (hsd->input_index > 0) {
    // With 10 bytes held and 7 taken, 3 move to the front. The ranges may overlap, hence memmove.
    // A partly read byte is not lost, as bit_byte holds its own copy.
    size_t held = hsd->input_size - hsd->input_index;
    std::memmove(hsd->input.data(), hsd->input.data() + hsd->input_index, held);
    hsd->input_size = held;
    hsd->input_index = 0;
  }
  size_t room = hsd->input.size() - hsd->input_size;
  if (room == 0) {
    *input_size = 0;
    return HSDR_SINK_FULL;
  }
  // Takes what fits; the caller must offer the rest again after polling.
  size_t n = std::min(room, size);
  if (n > 0) {
    std::memcpy(hsd->input.data() + hsd->input_size, in_buf, n);
  }
  hsd->input_size += n;
  *input_size = n;
  return HSDR_SINK_OK;
}

HSD_poll_res heatshrink_decoder_poll(heatshrink_decoder* hsd, uint8_t* out_buf, size_t out_buf_size,
                                     size_t* output_size) {
  if (hsd == nullptr || out_buf == nullptr || output_size == nullptr) {
    return HSDR_POLL_ERROR_NULL;
  }
  size_t pos = 0;
  uint32_t v = 0;
  // Leaves only when the output is full, so MORE can also come back when nothing is left to
  // decode. An output size of 0 gives MORE at once and uses no input.
  while (pos < out_buf_size) {
    switch (hsd->step) {
      case Step::Tag:
        if (!take_bits(hsd, 1, &v)) {
          *output_size = pos;
          return HSDR_POLL_EMPTY;
        }
        hsd->step = v != 0 ? Step::Literal : Step::Index;
        break;
      case Step::Literal:
        if (!take_bits(hsd, 8, &v)) {
          *output_size = pos;
          return HSDR_POLL_EMPTY;
        }
        emit(hsd, static_cast<uint8_t>(v), out_buf, &pos);
        hsd->step = Step::Tag;
        break;
      case Step::Index:
        if (!take_bits(hsd, hsd->window_sz2, &v)) {
          *output_size = pos;
          return HSDR_POLL_EMPTY;
        }
        hsd->distance = v + 1;
        hsd->step = Step::Count;
        break;
      case Step::Count:
        if (!take_bits(hsd, hsd->lookahead_sz2, &v)) {
          *output_size = pos;
          return HSDR_POLL_EMPTY;
        }
        hsd->copy_left = v + 1;
        hsd->step = Step::Copy;
        break;
      case Step::Copy:
        while (hsd->copy_left > 0 && pos < out_buf_size) {
          // The subtraction may wrap and the mask puts it right: with a window of 16, head 2 and
          // distance 5 give slot 13. Going byte by byte lets a copy read what it has just written,
          // so distance 1 repeats the last byte.
          emit(hsd, hsd->window[(hsd->head - hsd->distance) & window_mask(hsd)], out_buf, &pos);
          hsd->copy_left--;
        }
        // If the output filled up first, step stays at Copy and the next poll carries on with
        // copy_left.
        if (hsd->copy_left == 0) {
          hsd->step = Step::Tag;
        }
        break;
    }
  }
  *output_size = pos;
  return HSDR_POLL_MORE;
}

HSD_finish_res heatshrink_decoder_finish(heatshrink_decoder* hsd) {
  if (hsd == nullptr) {
    return HSDR_FINISH_ERROR_NULL;
  }
  // Unread bits in bit_byte do not count: at most 7 can be left between tokens, and the shortest
  // token has 1 + 4 + 3 = 8.
  bool pending = hsd->input_index < hsd->input_size || hsd->step == Step::Copy;
  return pending ? HSDR_FINISH_MORE : HSDR_FINISH_DONE;
}
