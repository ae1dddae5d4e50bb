// Image files (".bin" and PNG) and the image class. Files are outside
// input: every size is checked against the bytes there are before use.
#include <lodepng.h>

#include <cstdlib>
#include <cstring>

#include "lv_private.h"

// ---- Files -------------------------------------------------------------------

namespace {

// Turns image files into descriptors whose pixels lie on the library's heap, and shows descriptors
// in an object. Loading reads a file whole and passes the bytes to the decoder, which takes PNG by
// its signature and anything else as ".bin". The object draws only what its shown pointer refers
// to: the caller's descriptor or the one decoded into the object. clear_src releases what the
// object owns, and has to run before a new source is stored and when the object goes.
constexpr uint32_t kBinHeader = 12;

// Put together from single bytes, so neither alignment nor the host's byte order matters: 0x34,
// 0x12 gives 0x1234.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

bool is_png(const uint8_t* data, uint32_t size) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The size test comes first, so memcmp cannot read past a short file.
  return size >= 8 && memcmp(data, kSig, 8) == 0;
}

lv_result_t decode_bin(const uint8_t* data, uint32_t size, lv_image_dsc_t* out) {
  if (size < kBinHeader || data[0] != LV_IMAGE_HEADER_MAGIC) return LV_RESULT_INVALID;
  auto cf = lv_color_format_t(data[1]);
  uint16_t flags = le16(data + 2), w = le16(data + 4), h = le16(data + 6), stride = le16(data + 8);
  switch (cf) {
    case LV_COLOR_FORMAT_RGB888:
    case LV_COLOR_FORMAT_L8:
    case LV_COLOR_FORMAT_I1: break;
    case LV_COLOR_FORMAT_ARGB8888:
      // Premultiplied pixels have a format of their own in memory; the file marks them only with a
      // flag.
      if ((flags & LV_IMAGE_FLAGS_PREMULTIPLIED) != 0) cf = LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED;
      break;
    default: return LV_RESULT_INVALID;
  }
  // Two 16-bit sizes multiply to at most 4294836225, which fits in 32 bits, so the limit sees the
  // true product.
  if (w == 0 || h == 0 || uint32_t(w) * h > LV_IMAGE_FILE_MAX_PIXELS) return LV_RESULT_INVALID;
  // Bits rounded up to whole bytes: an I1 row of 10 pixels takes (10 + 7) / 8 = 2.
  uint32_t row_bytes = (uint32_t(w) * lv_color_format_get_bpp(cf) + 7) / 8;
  // A stride of 0 stands for packed rows. A row too long for 16 bits is cut here and then refused
  // by the next test: 80000 bytes become 14464, which is less than 80000.
  if (stride == 0) stride = uint16_t(row_bytes);
  if (stride < row_bytes) return LV_RESULT_INVALID;
  // The 8 bytes are the I1 palette, two colours of four bytes. An I1 image of 10 x 4 with stride 2
  // needs 8 + 2 * 4 = 16 bytes after the header.
  uint64_t need = (cf == LV_COLOR_FORMAT_I1 ? 8u : 0u) + uint64_t(stride) * h;
  // Cannot wrap below zero: a size under kBinHeader was refused at the top.
  if (need > size - kBinHeader) return LV_RESULT_INVALID;
  auto* pixels = static_cast<uint8_t*>(lv_malloc(size_t(need)));
  memcpy(pixels, data + kBinHeader, size_t(need));
  out->header = lv_image_header_t{LV_IMAGE_HEADER_MAGIC, cf, flags, w, h, stride, 0};
  out->data_size = uint32_t(need);
  out->data = pixels;
  return LV_RESULT_OK;
}

// To ARGB8888 in memory order B, G, R, A.
lv_result_t decode_png(const uint8_t* data, uint32_t size, lv_image_dsc_t* out) {
  unsigned w = 0, h = 0;
  LodePNGState state;
  lodepng_state_init(&state);
  // Reads only the PNG's header, so a picture that is too large is refused before memory is spent
  // on decoding it.
  unsigned err = lodepng_inspect(&w, &h, &state, data, size);
  lodepng_state_cleanup(&state);
  if (err != 0 || w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF || uint64_t(w) * h > LV_IMAGE_FILE_MAX_PIXELS) {
    return LV_RESULT_INVALID;
  }
  unsigned char* rgba = nullptr;
  err = lodepng_decode32(&rgba, &w, &h, data, size);
  if (err != 0 || rgba == nullptr) {
    free(rgba);
    return LV_RESULT_INVALID;
  }
  uint32_t n = w * h;
  auto* pixels = static_cast<uint8_t*>(lv_malloc(size_t(n) * 4));
  for (uint32_t i = 0; i < n; ++i) {
    // LodePNG gives R, G, B, A; red and blue change places, green and alpha stay.
    pixels[i * 4] = rgba[i * 4 + 2];
    pixels[i * 4 + 1] = rgba[i * 4 + 1];
    pixels[i * 4 + 2] = rgba[i * 4];
    pixels[i * 4 + 3] = rgba[i * 4 + 3];
  }
  free(rgba);  // the distribution's LodePNG allocates with malloc
  out->header = lv_image_header_t{LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_ARGB8888, 0, uint16_t(w),
                                  uint16_t(h),           uint16_t(w * 4),          0};
  out->data_size = n * 4;
  out->data = pixels;
  return LV_RESULT_OK;
}

}  // namespace

lv_result_t lv_image_file_decode(const uint8_t* data, uint32_t size, lv_image_dsc_t* out) {
  memset(out, 0, sizeof(*out));
  if (data == nullptr) return LV_RESULT_INVALID;
  return is_png(data, size) ? decode_png(data, size, out) : decode_bin(data, size, out);
}

lv_result_t lv_image_file_load(const char* path, lv_image_dsc_t* out) {
  memset(out, 0, sizeof(*out));
  lv_fs_file_t f;
  if (lv_fs_open(&f, path, LV_FS_MODE_RD) != LV_FS_RES_OK) return LV_RESULT_INVALID;
  uint32_t size = 0;
  lv_result_t res = LV_RESULT_INVALID;
  // The size is the position after seeking to the end. It is checked before the buffer is
  // allocated, and the position goes back to the start before the read.
  if (lv_fs_seek(&f, 0, LV_FS_SEEK_END) == LV_FS_RES_OK && lv_fs_tell(&f, &size) == LV_FS_RES_OK &&
      size <= LV_IMAGE_FILE_MAX_SIZE && lv_fs_seek(&f, 0, LV_FS_SEEK_SET) == LV_FS_RES_OK) {
    // An empty file still gets a block of one byte; the decoder then refuses its size of 0.
    auto* buf = static_cast<uint8_t*>(lv_malloc(size == 0 ? 1 : size));
    uint32_t got = 0;
    // A read that stops short counts as a failure, so a part of a file is never decoded.
    if (lv_fs_read(&f, buf, size, &got) == LV_FS_RES_OK && got == size) res = lv_image_file_decode(buf, size, out);
    // The decoders copied the pixels, so nothing in out refers to this buffer.
    lv_free(buf);
  }
  lv_fs_close(&f);
  return res;
}

void lv_image_file_free(lv_image_dsc_t* dsc) {
  // Only for descriptors filled by the decoder: the cast gives the pixels to lv_free, which a
  // caller's constant data must not reach.
  lv_free(const_cast<uint8_t*>(dsc->data));
  memset(dsc, 0, sizeof(*dsc));
}

// ---- The image class -----------------------------------------------------------

lv_image_src_t lv_image_src_get_type(const void* src) {
  if (src == nullptr) return LV_IMAGE_SRC_UNKNOWN;
  uint8_t first = *static_cast<const uint8_t*>(src);
  // One byte tells the kinds apart: the magic 0x19 lies below 0x20, where the printable characters
  // that can start a path begin.
  if (first == LV_IMAGE_HEADER_MAGIC) return LV_IMAGE_SRC_VARIABLE;
  if (first >= 0x20 && first < 0x7F) return LV_IMAGE_SRC_FILE;
  return LV_IMAGE_SRC_UNKNOWN;
}

namespace {

lv_image_t* as_image(lv_obj_t* obj) { return reinterpret_cast<lv_image_t*>(obj); }

void clear_src(lv_image_t* img) {
  // Only a path is our own copy; a caller's descriptor is left alone. The kind is read from src
  // itself, so this has to come before src is cleared.
  if (img->src != nullptr && lv_image_src_get_type(img->src) == LV_IMAGE_SRC_FILE) {
    lv_free(const_cast<void*>(img->src));
  }
  if (img->decoded.data != nullptr) lv_image_file_free(&img->decoded);
  img->src = nullptr;
  img->shown = nullptr;
}

void image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  lv_image_t* img = as_image(obj);
  img->scale_x = 256;
  img->scale_y = 256;
  lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

void image_destructor(const lv_obj_class_t*, lv_obj_t* obj) { clear_src(as_image(obj)); }

void draw_image(lv_image_t* img, lv_layer_t* layer) {
  const lv_image_dsc_t* src = img->shown;
  if (src == nullptr) return;
  lv_obj_t* obj = &img->obj;
  lv_draw_image_dsc_t dsc;
  lv_obj_init_draw_image_dsc(obj, LV_PART_MAIN, &dsc);
  dsc.src = src;
  dsc.scale_x = img->scale_x;
  dsc.scale_y = img->scale_y;
  dsc.pivot = img->pivot;
  // 256 is full size: a width of 100 at scale 384 gives 100 * 384 / 256 = 150. The product is
  // taken in 64 bits so that it cannot overflow.
  int32_t w = int32_t(int64_t(src->header.w) * img->scale_x / 256);
  int32_t h = int32_t(int64_t(src->header.h) * img->scale_y / 256);
  // A small scale can round to nothing (1 pixel at 128 gives 0); the remainders below also need w
  // and h above zero.
  if (w <= 0 || h <= 0) return;
  lv_area_t box = obj->coords;
  int32_t x = box.x1, y = box.y1;
  // Default and centre are treated alike. A width of 60 in a box of 100 moves x by 20; a larger
  // image gives a negative shift and sticks out on both sides.
  if (img->align != LV_IMAGE_ALIGN_TOP_LEFT) {
    x += (lv_area_get_width(&box) - w) / 2;
    y += (lv_area_get_height(&box) - h) / 2;
  }
  if (img->offset.x == 0 && img->offset.y == 0) {
    lv_area_t at{x, y, x + w - 1, y + h - 1};
    lv_draw_image(layer, &dsc, &at);
    return;
  }
  // Moved pictures repeat, so the object stays covered.
  lv_area_t clip_saved = layer->clip_area;
  lv_area_t clip;
  if (!lv_area_intersect(&clip, &clip_saved, &box)) return;
  // Keeps the copies inside the object; the saved area has to be put back after the loops, or
  // later drawing on this layer would be cut too.
  layer->clip_area = clip;
  // The remainder keeps the sign of the offset in C++, so w is added and the remainder taken
  // again: -5 with w = 20 gives 15.
  int32_t ox = ((img->offset.x % w) + w) % w, oy = ((img->offset.y % h) + h) % h;
  for (int32_t ty = y + oy - h; ty <= box.y2; ty += h) {
    for (int32_t tx = x + ox - w; tx <= box.x2; tx += w) {
      lv_area_t at{tx, ty, tx + w - 1, ty + h - 1};
      lv_draw_image(layer, &dsc, &at);
    }
  }
  layer->clip_area = clip_saved;
}

void image_event(const lv_obj_class_t* class_p, lv_event_t* e) {
  if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
  lv_image_t* img = as_image(lv_event_get_current_target_obj(e));
  switch (lv_event_get_code(e)) {
    case LV_EVENT_DRAW_MAIN: draw_image(img, lv_event_get_layer(e)); break;
    case LV_EVENT_GET_SELF_SIZE:
      if (img->shown != nullptr) {
        auto* p = static_cast<lv_point_t*>(lv_event_get_param(e));
        // The unscaled size counts for the layout, which is why the scale setters only ask for a
        // redraw.
        p->x = img->shown->header.w;
        p->y = img->shown->header.h;
      }
      break;
    default: break;
  }
}

void changed(lv_image_t* img) {
  lv_obj_invalidate(&img->obj);
  lv_obj_mark_layout_as_dirty(&img->obj);
}

}  // namespace

// clang-format off
const lv_obj_class_t lv_image_class = {
    &lv_obj_class, image_constructor, image_destructor, image_event, "image", LV_SIZE_CONTENT, LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_image_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// clang-format on

lv_obj_t* lv_image_create(lv_obj_t* parent) {
  lv_obj_t* obj = lv_obj_class_create_obj(&lv_image_class, parent);
  lv_obj_class_init_obj(obj);
  return obj;
}

void lv_image_set_src(lv_obj_t* obj, const void* src) {
  lv_image_t* img = as_image(obj);
  // Called before and after the change, so the area of the old picture is redrawn as well as that
  // of the new one.
  changed(img);
  switch (lv_image_src_get_type(src)) {
    case LV_IMAGE_SRC_VARIABLE: {
      clear_src(img);
      img->src = src;
      img->shown = static_cast<const lv_image_dsc_t*>(src);
      break;
    }
    case LV_IMAGE_SRC_FILE: {
      lv_image_dsc_t decoded;
      char* path = lv_strdup(static_cast<const char*>(src));  // src may be the path we hold
      lv_result_t res = lv_image_file_load(path, &decoded);
      // Only now, because src may point into the old path. Until here the old pixels and the new
      // ones are on the heap together.
      clear_src(img);
      if (res != LV_RESULT_OK) {
        lv_log_add(LV_LOG_LEVEL_WARN, "image: cannot use %s", path);
        lv_free(path);
        break;
      }
      // The pixels pass to the object with this copy, so the local descriptor must not be freed.
      // shown then points into the object itself.
      img->decoded = decoded;
      img->src = path;
      img->shown = &img->decoded;
      break;
    }
    // Null, or a first byte that fits neither kind, empties the image without a warning.
    default: clear_src(img); break;
  }
  changed(img);
}

const void* lv_image_get_src(lv_obj_t* obj) { return as_image(obj)->src; }

void lv_image_set_offset_x(lv_obj_t* obj, int32_t x) {
  as_image(obj)->offset.x = x;
  lv_obj_invalidate(obj);
}
void lv_image_set_offset_y(lv_obj_t* obj, int32_t y) {
  as_image(obj)->offset.y = y;
  lv_obj_invalidate(obj);
}
void lv_image_set_scale(lv_obj_t* obj, uint32_t zoom) {
  lv_image_set_scale_x(obj, zoom);
  lv_image_set_scale_y(obj, zoom);
}
void lv_image_set_scale_x(lv_obj_t* obj, uint32_t zoom) {
  as_image(obj)->scale_x = int32_t(zoom);
  lv_obj_invalidate(obj);
}
void lv_image_set_scale_y(lv_obj_t* obj, uint32_t zoom) {
  as_image(obj)->scale_y = int32_t(zoom);
  lv_obj_invalidate(obj);
}
void lv_image_set_pivot(lv_obj_t* obj, int32_t x, int32_t y) {
  as_image(obj)->pivot = lv_point_t{x, y};
  lv_obj_invalidate(obj);
}
void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align) {
  as_image(obj)->align = align;
  lv_obj_invalidate(obj);
}
void lv_image_set_antialias(lv_obj_t*, bool) {}
