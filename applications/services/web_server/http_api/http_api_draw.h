// The reader of a draw request's body (JSON), kept apart from the routes
// so it can be tested and fuzzed on its own:
//   {"app_id": "name", "elements": [{"id": "a", "timeout": 5, "x": 0, "y": 0,
//    "display": "front"|"back", "type": "text"|"image", "text": "..."|"path": "..."}]}
// Every element is read before any is used, so a broken one anywhere
// refuses the whole request.
#pragma once

#include <string>

#include "canvas_element/canvas_element.h"
#include "mongoose.h"

// Where an application's image files live: "/ext/assets/<app_id>/<path>".
#define HTTP_API_ASSETS_ROOT "/ext/assets"
// Deeper nesting than the request's own (object, array, object) is refused
// before the JSON reader recurses into it on the server's small stack.
constexpr int kHttpApiDrawMaxDepth = 4;

// True with `app_id` and `elements` (owned; canvas_elements_clear frees them)
// filled; false, with both empty, when the body breaks a rule: not JSON, no
// "app_id" text (or an empty one), no "elements" array or an empty one, an
// element without a text "id", "x" or "y" not whole numbers from 0 to 65535,
// a "timeout" that is not a whole number up to 2^32-1 (absent or negative
// gives 0), a "display" other than "front" or "back", a "type" other than
// "image" or "text", a text element without a "text" text, an image element
// without a "path" text or one whose composed path has an empty, "." or ".."
// component.
bool http_api_draw_parse(struct mg_str body, std::string* app_id, CanvasElementsArray* elements);
