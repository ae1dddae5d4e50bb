// The draw request's reader: whatever the body, it either refuses it and
// leaves nothing behind, or gives a non-empty list whose every element has
// its name, a display, and a text, or an image path that stays inside the
// assets of the sending application.
#include <cstdint>
#include <string>

#include "support/fuzz_fail_plain.h"
#include "web_server/http_api/http_api_draw.h"

namespace {

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Below the application's own folder, without a step up, a step in place
// or an empty name anywhere.
bool path_stays_inside(const std::string& path, const std::string& app_id) {
  const std::string root = std::string(HTTP_API_ASSETS_ROOT) + "/" + app_id + "/";
  if (path.compare(0, root.size(), root) != 0) return false;
  const std::string framed = path + "/";
  return framed.find("/../") == std::string::npos && framed.find("/./") == std::string::npos &&
         framed.find("//") == std::string::npos && !ends_with(path, "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string app_id;
  CanvasElementsArray elements;
  const bool ok = http_api_draw_parse(mg_str_n(reinterpret_cast<const char*>(data), size), &app_id, &elements);
  if (!ok) {
    if (!app_id.empty() || !elements.empty()) fuzz_fail_plain("a refused body left something behind");
    return 0;
  }
  if (app_id.empty() || elements.empty()) fuzz_fail_plain("an accepted body without app id or elements");
  for (const CanvasElement& e : elements) {
    if (e.element_id == nullptr) fuzz_fail_plain("an element without a name");
    if (e.display >= GuiDisplayIdMax) fuzz_fail_plain("an element on no display");
    if (e.type == CanvasElementTypeText) {
      if (e.text.text_str == nullptr) fuzz_fail_plain("a text element without its text");
    } else if (e.type == CanvasElementTypeImage) {
      if (e.image.file_path == nullptr) fuzz_fail_plain("an image element without its path");
      if (!path_stays_inside(kova_string_get_cstr(e.image.file_path), app_id)) {
        fuzz_fail_plain("an image path leaves the application's assets");
      }
    } else {
      fuzz_fail_plain("an element of no type");
    }
  }
  canvas_elements_clear(&elements);
  return 0;
}
