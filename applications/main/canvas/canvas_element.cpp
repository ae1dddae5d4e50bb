/*
 * Releases what canvas elements own: the name and, depending on the type, a KovaString path or a
 * malloc'd text, then resets them to empty.
 */
#include "canvas/canvas_element.h"

#include <cstdlib>

void canvas_element_clear(CanvasElement* element) {
  free(element->element_id);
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
