/*
 * Frees the strings that a draw request's elements own, and passes show calls on to the function
 * registered in one atomic pointer.
 */
#include "canvas_element/canvas_element.h"

#include <atomic>
#include <cstdlib>

void canvas_element_clear(CanvasElement* element) {
  free(element->element_id);
  // The type decides which union member is freed, so it must match what was stored.
  if (element->type == CanvasElementTypeImage) {
    if (element->image.file_path != nullptr) kova_string_free(element->image.file_path);
  } else {
    free(element->text.text_str);
  }
  *element = CanvasElement{};
}

void canvas_elements_clear(CanvasElementsArray* elements) {
  for (CanvasElement& element : *elements) canvas_element_clear(&element);
  elements->clear();
}

namespace {
std::atomic<CanvasShowElements> canvas_show{nullptr};
}  // namespace

void canvas_elements_set_show(CanvasShowElements show) { canvas_show.store(show); }

bool canvas_elements_show(CanvasApp* canvas, const char* app_id, const CanvasElementsArray* elements) {
  // Loaded once, so the null test and the call use the same pointer.
  const CanvasShowElements show = canvas_show.load();
  return show != nullptr && show(canvas, app_id, elements);
}
