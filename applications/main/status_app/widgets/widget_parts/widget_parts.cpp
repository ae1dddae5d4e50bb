/*
 * Creates the bare boxes and file images that widgets arrange inside themselves.
 */
#include "status_app/widgets/widget_parts/widget_parts.h"

#include "kova/core/log.h"

lv_obj_t* widget_parts_box_alloc(lv_obj_t* parent) {
  lv_obj_t* obj = lv_obj_create(parent);
  lv_obj_remove_style_all(obj);
  lv_obj_set_size(obj, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
  return obj;
}

lv_obj_t* widget_parts_file_image_alloc(lv_obj_t* parent, const char* path, const char* tag) {
  lv_obj_t* image = lv_image_create(parent);
  lv_image_set_src(image, path);
  // A new image has no source, so null here means the file was refused.
  if (lv_image_get_src(image) == nullptr) KOVA_LOG_W(tag, "Failed to load %s", path);
  return image;
}
