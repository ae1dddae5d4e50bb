// The draw request's reader: what a body gives, and the rules that refuse
// it (a broken element anywhere refuses the whole list).
#include <gtest/gtest.h>

#include <string>

#include "web_server/http_api/http_api_draw.h"

namespace {

// Gives whole draw requests to the parser and checks the application id and the element list it
// fills. The body goes in by pointer and length. A parse either succeeds or leaves both outputs
// empty, so a caller never meets half a list. After a success the list is passed to
// canvas_elements_clear before it goes out of scope; after a refusal there is nothing to clear.
bool parse(const std::string& body, std::string* app_id, CanvasElementsArray* elements) {
  return http_api_draw_parse(mg_str_n(body.data(), body.size()), app_id, elements);
}

// One element in a list with a good one before and after it.
std::string around(const std::string& element) {
  // The good element in front has been read by the time the broken one is met, so a refusal must
  // also undo work already done.
  const std::string good = R"({"id":"g","x":0,"y":0,"type":"text","text":"ok"})";
  return R"({"app_id":"demo","elements":[)" + good + "," + element + "," + good + "]}";
}

TEST(HttpApiDraw, ABodyGivesItsElementsInOrderWithTheirFields) {
  std::string app_id;
  CanvasElementsArray elements;
  // 65535 is the largest coordinate taken; 65536 is among the refused bodies further down.
  ASSERT_TRUE(parse(R"({"app_id":"demo","elements":[
      {"id":"t","timeout":5,"x":3,"y":65535,"type":"text","text":"Hi \"you\""},
      {"id":"i","x":0,"y":1,"display":"back","type":"image","path":"img/a.png"},
      {"id":"n","timeout":-5,"x":1,"y":2,"display":"front","type":"text","text":""}]})",
                    &app_id, &elements));
  EXPECT_EQ(app_id, "demo");
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_STREQ(elements[0].element_id, "t");
  EXPECT_EQ(elements[0].timeout, 5u);
  EXPECT_EQ(elements[0].x, 3);
  EXPECT_EQ(elements[0].y, 65535);
  // This element names no display, and front is the default.
  EXPECT_EQ(elements[0].display, GuiDisplayIdFront);
  EXPECT_EQ(elements[0].type, CanvasElementTypeText);
  EXPECT_STREQ(elements[0].text.text_str, "Hi \"you\"");
  EXPECT_EQ(elements[1].display, GuiDisplayIdBack);
  EXPECT_EQ(elements[1].type, CanvasElementTypeImage);
  // The path is stored in full, under the assets folder of the request's own app_id.
  EXPECT_STREQ(kova_string_get_cstr(elements[1].image.file_path), "/ext/assets/demo/img/a.png");
  EXPECT_EQ(elements[2].timeout, 0u);  // negative: none
  // An empty text is accepted, but a text element without the field is refused.
  EXPECT_STREQ(elements[2].text.text_str, "");
  canvas_elements_clear(&elements);
  EXPECT_TRUE(elements.empty());
}

TEST(HttpApiDraw, KeysMatchWithoutRegardToCase) {
  // As the JSON library's object lookup; the values keep their case.
  std::string app_id;
  CanvasElementsArray elements;
  ASSERT_TRUE(parse(R"({"App_ID":"demo","Elements":[
      {"ID":"t","Timeout":5,"X":3,"Y":4,"Display":"back","Type":"text","Text":"Hi"}]})",
                    &app_id, &elements));
  EXPECT_EQ(app_id, "demo");
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_STREQ(elements[0].element_id, "t");
  EXPECT_EQ(elements[0].timeout, 5u);
  EXPECT_EQ(elements[0].y, 4);
  // "display" is optional, so a lookup that missed "Display" would not fail the parse; it would
  // show only here, as front.
  EXPECT_EQ(elements[0].display, GuiDisplayIdBack);
  EXPECT_STREQ(elements[0].text.text_str, "Hi");
  canvas_elements_clear(&elements);
}

// The first bodies break the frame: app_id must be a non-empty string and elements a non-empty
// array. Most of the others break one element: id must be a string, x and y are required whole
// numbers from 0 to 65535, and a timeout must be whole and fit 32 bits, so 4294967296 (2 to the
// 32nd) is one too many.
TEST(HttpApiDraw, BrokenBodiesAreRefusedWhole) {
  // An image path must be relative, without empty, "." or ".." parts. The app_id is checked as
  // well, because ".." with apps_data/x would give /ext/assets/../apps_data/x, which is
  // /ext/apps_data/x.
  const std::string bodies[] = {
      "",
      "[]",
      "{",
      R"({"elements":[{"id":"a","x":0,"y":0,"type":"text","text":"t"}]})",
      R"({"app_id":"","elements":[{"id":"a","x":0,"y":0,"type":"text","text":"t"}]})",
      R"({"app_id":5,"elements":[{"id":"a","x":0,"y":0,"type":"text","text":"t"}]})",
      R"({"app_id":"demo"})",
      R"({"app_id":"demo","elements":[]})",
      R"({"app_id":"demo","elements":{"id":"a"}})",
      R"({"app_id":"demo","elements":"[x]"})",
      // Deeper than a request ever is.
      R"({"app_id":"demo","elements":[{"id":"a","x":0,"y":0,"type":"text","text":"t","more":[[[1]]]}]})",
      around(R"({"x":0,"y":0,"type":"text","text":"t"})"),
      around(R"({"id":7,"x":0,"y":0,"type":"text","text":"t"})"),
      around(R"({"id":"a","x":-1,"y":0,"type":"text","text":"t"})"),
      around(R"({"id":"a","x":0,"type":"text","text":"t"})"),
      around(R"({"id":"a","x":0,"y":65536,"type":"text","text":"t"})"),
      around(R"({"id":"a","x":1.5,"y":0,"type":"text","text":"t"})"),
      around(R"({"id":"a","x":"1","y":0,"type":"text","text":"t"})"),
      around(R"({"id":"a","x":0,"y":0,"timeout":"5","type":"text","text":"t"})"),
      around(R"({"id":"a","x":0,"y":0,"timeout":2.5,"type":"text","text":"t"})"),
      around(R"({"id":"a","x":0,"y":0,"timeout":4294967296,"type":"text","text":"t"})"),
      around(R"({"id":"a","x":0,"y":0,"display":"side","type":"text","text":"t"})"),
      around(R"({"id":"a","x":0,"y":0,"display":1,"type":"text","text":"t"})"),
      around(R"({"id":"a","x":0,"y":0,"type":"video","text":"t"})"),
      around(R"({"id":"a","x":0,"y":0,"text":"t"})"),
      around(R"({"id":"a","x":0,"y":0,"type":"text"})"),
      around(R"({"id":"a","x":0,"y":0,"type":"text","text":3})"),
      around(R"({"id":"a","x":0,"y":0,"type":"image"})"),
      around(R"({"id":"a","x":0,"y":0,"type":"image","path":"../web_server/access.json"})"),
      around(R"({"id":"a","x":0,"y":0,"type":"image","path":"a/../../x"})"),
      around(R"({"id":"a","x":0,"y":0,"type":"image","path":"/abs.png"})"),
      around(R"({"id":"a","x":0,"y":0,"type":"image","path":"a//b.png"})"),
      around(R"({"id":"a","x":0,"y":0,"type":"image","path":"./a.png"})"),
      around(R"({"id":"a","x":0,"y":0,"type":"image","path":"a/"})"),
      around("7"),
      R"({"app_id":"..","elements":[{"id":"a","x":0,"y":0,"type":"image","path":"apps_data/x"}]})",
      R"({"app_id":"a/../..","elements":[{"id":"a","x":0,"y":0,"type":"image","path":"x"}]})",
  };
  for (const std::string& body : bodies) {
    // Starts filled, so the check below proves that the parser itself empties it, even when the
    // body is empty.
    std::string app_id = "left";
    CanvasElementsArray elements;
    EXPECT_FALSE(parse(body, &app_id, &elements)) << body;
    EXPECT_TRUE(app_id.empty()) << body;
    EXPECT_TRUE(elements.empty()) << body;
  }
}

TEST(HttpApiDraw, ATextElementsPathNeedNotBeAName) {
  std::string app_id;
  CanvasElementsArray elements;
  // The same "../x" would refuse an image element; the path rule applies by type, and a text's
  // content is free to look like a path.
  EXPECT_TRUE(
      parse(around(R"({"id":"a","x":0,"y":0,"type":"text","text":"../..","path":"../x"})"), &app_id, &elements));
  // Both good elements have the id "g", so a list may repeat an id.
  EXPECT_EQ(elements.size(), 3u);
  canvas_elements_clear(&elements);
}

// The depth has to be found without recursion, as 50000 nested calls could use up the stack. That
// count must also follow escapes: in the second body a quote after a backslash does not end the
// string, and taking it for the end would count the brackets behind it.
TEST(HttpApiDraw, NestingIsRefusedBeforeTheJsonReaderRecurses) {
  std::string app_id;
  CanvasElementsArray elements;
  EXPECT_FALSE(parse(std::string(50000, '[') + std::string(50000, ']'), &app_id, &elements));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parse(around(R"({"id":"[[[[[[","x":0,"y":0,"type":"text","text":"{{{{\"[[[["})"), &app_id, &elements));
  canvas_elements_clear(&elements);
}

}  // namespace
