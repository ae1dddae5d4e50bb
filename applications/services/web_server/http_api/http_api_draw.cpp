/*
 * Turns the JSON body of a draw request into canvas elements, all or nothing. The raw text is
 * first scanned for nesting depth, then parsed into a tree that lives for one call, and each list
 * item is checked and copied into its own element. The strings an element keeps are fresh
 * allocations, so nothing in the result points into the tree. On failure the name and the array
 * come back empty.
 */
#include "web_server/http_api/http_api_draw.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};

// The deepest nesting of arrays and objects outside strings; stops early
// once past `limit`.
int nesting_depth(struct mg_str body, int limit) {
  // Brackets inside strings do not count, and an escaped quote does not end a string: {"t":"a\"["}
  // has depth 1.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < body.len && deepest <= limit; i++) {
    const char ch = body.buf[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      depth++;
      // With a limit of 2, "[[[" gives 3 at the third bracket and the rest of the body is not
      // read.
      if (depth > deepest) deepest = depth;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      depth--;
    }
  }
  return deepest;
}

// The pointer is borrowed from the tree and null when the name is absent. cJSON_GetObjectItem
// ignores case, so "X" is found as "x".
const cJSON* member(const cJSON* object, const char* name) { return cJSON_GetObjectItem(object, name); }

const char* text_of(const cJSON* item) { return cJSON_IsString(item) ? item->valuestring : nullptr; }

// A whole number from `low` to `high`.
bool whole_number(const cJSON* item, double low, double high, double* value) {
  // Also false for a null item, so a missing "x" or "y" is refused without a separate test.
  if (!cJSON_IsNumber(item)) return false;
  const double v = item->valuedouble;
  // The whole-number and range tests make the callers' later casts exact: 1e2 passes as 100, 12.5
  // does not.
  if (!std::isfinite(v) || v != std::floor(v) || v < low || v > high) return false;
  *value = v;
  return true;
}

// Every component after the root is a plain name.
bool path_is_plain(const std::string& path) {
  // Starts after the root and its slash, so the application's name is checked too: "demo" with
  // "icons/a.png" yields "demo", "icons" and "a.png".
  size_t at = std::strlen(HTTP_API_ASSETS_ROOT) + 1;
  for (;;) {
    const size_t end = path.find('/', at);
    const std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    at = end + 1;
  }
}

bool parse_element(const cJSON* item, const std::string& app_id, CanvasElement* element) {
  if (!cJSON_IsObject(item)) return false;
  const char* id = text_of(member(item, "id"));
  if (id == nullptr) return false;
  // From here on a false return can leave the element partly filled; the caller clears it.
  element->element_id = strdup(id);

  if (const cJSON* timeout = member(item, "timeout"); timeout != nullptr) {
    double value = 0;
    // Finiteness is tested first, so that -1e999, read as minus infinity, is refused and not taken
    // for a negative timeout. A finite negative such as -1 becomes 0, while 1.5 is refused.
    if (!cJSON_IsNumber(timeout) || !std::isfinite(timeout->valuedouble)) return false;
    if (timeout->valuedouble < 0) {
      value = 0;
    } else if (!whole_number(timeout, 0, 4294967295.0, &value)) {
      return false;
    }
    element->timeout = static_cast<uint32_t>(value);
  }
  double x = 0, y = 0;
  if (!whole_number(member(item, "x"), 0, 65535, &x) || !whole_number(member(item, "y"), 0, 65535, &y)) {
    return false;
  }
  element->x = static_cast<uint16_t>(x);
  element->y = static_cast<uint16_t>(y);

  element->display = GuiDisplayIdFront;
  if (const cJSON* display = member(item, "display"); display != nullptr) {
    const char* name = text_of(display);
    if (name == nullptr) return false;
    if (std::strcmp(name, "back") == 0) {
      element->display = GuiDisplayIdBack;
    } else if (std::strcmp(name, "front") != 0) {
      return false;
    }
  }

  const char* type = text_of(member(item, "type"));
  if (type == nullptr) return false;
  if (std::strcmp(type, "image") == 0) {
    element->type = CanvasElementTypeImage;
    const char* path = text_of(member(item, "path"));
    if (path == nullptr) return false;
    const std::string full = std::string(HTTP_API_ASSETS_ROOT) + "/" + app_id + "/" + path;
    if (!path_is_plain(full)) return false;
    element->image.file_path = kova_string_alloc_set_str(full.c_str());
  } else if (std::strcmp(type, "text") == 0) {
    element->type = CanvasElementTypeText;
    const char* text = text_of(member(item, "text"));
    if (text == nullptr) return false;
    element->text.text_str = strdup(text);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool http_api_draw_parse(struct mg_str body, std::string* app_id, CanvasElementsArray* elements) {
  app_id->clear();
  canvas_elements_clear(elements);
  // Depth is checked before parsing because cJSON recurses once per level, and a deeply nested
  // body would use up the stack.
  if (body.len == 0 || nesting_depth(body, kHttpApiDrawMaxDepth) > kHttpApiDrawMaxDepth) return false;
  std::unique_ptr<cJSON, JsonDeleter> root(cJSON_ParseWithLength(body.buf, body.len));
  if (root == nullptr || !cJSON_IsObject(root.get())) return false;
  const char* id = text_of(member(root.get(), "app_id"));
  const cJSON* list = member(root.get(), "elements");
  if (id == nullptr || *id == '\0' || !cJSON_IsArray(list) || cJSON_GetArraySize(list) == 0) return false;
  *app_id = id;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    // Added to the array before it is parsed, so that after a failure the clear below also reaches
    // the strings of the half-filled element.
    elements->push_back(CanvasElement{});
    if (!parse_element(item, *app_id, &elements->back())) {
      canvas_elements_clear(elements);
      app_id->clear();
      return false;
    }
  }
  return true;
}
