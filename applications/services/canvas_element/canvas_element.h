// One element of a draw request: a text or an image at a position on one
// display, with an optional time-out. Built by the web API, read by the
// canvas application, which copies what it keeps. The application hands its
// show call over here, so the web API never names the application.
#pragma once

#include <cstdint>
#include <vector>

#include "gui/gui.h"
#include "kova/core/string.h"

typedef enum : uint8_t {
  CanvasElementTypeImage = 0,
  CanvasElementTypeText = 1,
} CanvasElementType;

typedef struct {
  char* element_id;  // owned; an element of the same name replaces the earlier one
  uint32_t timeout;  // seconds until it is removed; 0: none
  uint16_t x;
  uint16_t y;
  GuiDisplayId display;
  CanvasElementType type;
  union {
    struct {
      KovaString* file_path;  // owned: the image file's full path ("/ext/assets/...")
    } image;
    struct {
      char* text_str;  // owned
    } text;
  };
} CanvasElement;

// The request's elements in their order.
typedef std::vector<CanvasElement> CanvasElementsArray;

// Frees the element's name and its path or text, and zeroes it.
void canvas_element_clear(CanvasElement* element);
// Clears every element and empties the array.
void canvas_elements_clear(CanvasElementsArray* elements);

#define RECORD_CANVAS "CANVAS"

typedef struct CanvasApp CanvasApp;
typedef bool (*CanvasShowElements)(CanvasApp* canvas, const char* app_id, const CanvasElementsArray* elements);

// The canvas application's show call (canvas_show_elements), set as it starts.
void canvas_elements_set_show(CanvasShowElements show);
// Its answer; false while no canvas application has handed its call over.
bool canvas_elements_show(CanvasApp* canvas, const char* app_id, const CanvasElementsArray* elements);
