/*
 * Makes the asset files in memory by drawing them: pictures, animations and sounds are computed
 * from shapes, a small font and sine tones. Drawing lambdas paint on a Picture, image_file and
 * anim_file turn the result into bytes, and make_all collects path and content, adding the web
 * page's files and the system's CA bundle. host_assets_all builds that list once, and
 * host_assets_card_files is a view that points into it. host_assets_shell stands apart: it runs a
 * command and tells an interruption from an ordinary exit code.
 */
#include "assets/host_assets.h"

#include "assets/host_web_page.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

namespace {

constexpr double kPi = 3.14159265358979323846;
// The distribution's CA certificates (the package ca-certificates).
constexpr const char* kCaBundleSource = "/etc/ssl/certs/ca-certificates.crt";

// ---- Pictures ----------------------------------------------------------------

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kRed{230, 30, 20};
constexpr Rgb kGreen{20, 220, 90};
constexpr Rgb kAmber{255, 160, 0};
constexpr Rgb kBlue{40, 90, 255};

Rgb scaled(Rgb c, double k) {
  k = std::clamp(k, 0.0, 1.0);
  return Rgb{uint8_t(c.r * k), uint8_t(c.g * k), uint8_t(c.b * k)};
}

// A picture with straight alpha.
struct Picture {
  // Pixels are stored row by row, at y * w + x. w and h are declared before the vectors because
  // the constructor sizes those from them.
  int w, h;
  std::vector<Rgb> rgb;
  std::vector<uint8_t> alpha;
  // Starts black and fully transparent. image_file writes the alpha, while anim_file ignores it,
  // so untouched pixels are black in an animation.
  Picture(int width, int height) : w(width), h(height), rgb(size_t(w * h), kBlack), alpha(size_t(w * h), 0) {}
  // Pixels outside are dropped, so the drawing code can slide things in and out past the edges
  // without clipping them itself.
  void put(int x, int y, Rgb c, uint8_t a = 255) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    rgb[size_t(y * w + x)] = c;
    alpha[size_t(y * w + x)] = a;
  }
  void fill(Rgb c) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) put(x, y, c);
  }
  void rect(int x0, int y0, int rw, int rh, Rgb c) {
    for (int y = y0; y < y0 + rh; ++y)
      for (int x = x0; x < x0 + rw; ++x) put(x, y, c);
  }
  // An outline one pixel thick, drawn inside the given rectangle.
  void frame(int x0, int y0, int rw, int rh, Rgb c) {
    rect(x0, y0, rw, 1, c);
    rect(x0, y0 + rh - 1, rw, 1, c);
    rect(x0, y0, 1, rh, c);
    rect(x0 + rw - 1, y0, 1, rh, c);
  }
  // Pixels whose centre lies inside the shape.
  void shape(const std::function<bool(double x, double y)>& inside, Rgb c) {
    // Tests each pixel at its centre, so the first column is x = 0.5; shape limits on whole
    // numbers therefore fall between pixels.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (inside(x + 0.5, y + 0.5)) put(x, y, c);
  }
  // A '#' sets a pixel and any other character leaves what is there. Rows may differ in length.
  void rows(int x0, int y0, const std::vector<std::string>& art, Rgb c) {
    for (size_t y = 0; y < art.size(); ++y)
      for (size_t x = 0; x < art[y].size(); ++x)
        if (art[y][x] == '#') put(x0 + int(x), y0 + int(y), c);
  }
};

// A 3 x 5 capital font, one string of 15 cells (rows of 3) a letter.
const std::map<char, const char*>& glyphs() {
  // clang-format off
  static const std::map<char, const char*> g = {
      {'A', ".#.#.#####.##.#"}, {'C', "####..#..#..###"}, {'D', "##.#.##.##.###."}, {'E', "####..####..###"},
      {'K', "#.###.#..##.#.#"}, {'M', "#.########.##.#"}, {'N', "##.#.##.##.##.#"}, {'O', "####.##.##.####"},
      {'P', "####.#####..#.."}, {'R', "##.#.###.#.##.#"}, {'S', "####..###..####"}, {'T', "###.#..#..#..#."},
      {'U', "#.##.##.##.####"}, {'V', "#.##.##.##.#.#."}, {'W', "#.##.##.#####.#"}, {' ', "..............."},
      {'L', "#..#..#..#..###"}, {'I', "###.#..#..#.###"}, {'G', "####..#.##.####"}, {'H', "#.##.#####.##.#"}, {'F', "####..##.#..#.."},
  };
  // clang-format on
  return g;
}

// A letter takes 3 cells and a gap of 1, and the last gap is taken off: "WORK" at scale 2 is 4 * 4
// * 2 - 2 = 30 pixels.
int text_width(const std::string& text, int scale) { return int(text.size()) * 4 * scale - scale; }

void text(Picture& p, int x0, int y0, const std::string& s, int scale, Rgb c) {
  for (size_t i = 0; i < s.size(); ++i) {
    // at() throws for a character the font lacks, such as a digit, a lower-case letter or B, so a
    // new word may need new glyphs.
    const char* cells = glyphs().at(s[i]);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 3; ++x)
        if (cells[y * 3 + x] == '#') p.rect(x0 + int(i) * 4 * scale + x * scale, y0 + y * scale, scale, scale, c);
  }
}
// "WORK" at scale 2 on 72 x 16 starts at (72 - 30) / 2 = 21 and (16 - 10) / 2 = 3. Text wider than
// the picture starts left of it and is cut on both sides; dy moves it down.
void centred_text(Picture& p, const std::string& s, int scale, Rgb c, int dy = 0) {
  text(p, (p.w - text_width(s, scale)) / 2, (p.h - 5 * scale) / 2 + dy, s, scale, c);
}

// Low byte first; bits above the sixteenth are dropped.
void put_u16(std::string& out, uint32_t v) {
  out.push_back(char(v));
  out.push_back(char(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

// The graphics library's image file in ARGB8888.
std::string image_file(const Picture& p) {
  // The header written here is 12 bytes long, and growing_symbol relies on that to find the
  // pixels.
  std::string out;
  out.push_back(char(0x19));  // the library's header magic
  out.push_back(char(0x10));  // ARGB8888
  put_u16(out, 0);
  put_u16(out, uint32_t(p.w));
  put_u16(out, uint32_t(p.h));
  // Bytes in one row, at 4 bytes a pixel.
  put_u16(out, uint32_t(p.w * 4));
  put_u16(out, 0);
  // ARGB8888 stored low byte first comes out as blue, green, red, alpha.
  for (size_t i = 0; i < p.rgb.size(); ++i) {
    out.push_back(char(p.rgb[i].b));
    out.push_back(char(p.rgb[i].g));
    out.push_back(char(p.rgb[i].r));
    out.push_back(char(p.alpha[i]));
  }
  return out;
}

// An animation: `frames` pictures at `fps`, 3 bytes a pixel (b, g, r), or
// 1 byte of grey for the back display (`grey`).
std::string anim_file(int w, int h, uint32_t fps, uint32_t frames, const std::function<void(Picture&, uint32_t)>& draw,
                      bool grey = false) {
  std::string out;
  // Seven 32-bit words, 28 bytes, then the frames without any compression: 60 colour frames of 72
  // x 16 take 28 + 60 * 3456 = 207388 bytes.
  for (uint32_t word : {105u, 0u, fps, grey ? 1u : 3u, uint32_t(w), uint32_t(h), frames}) put_u32(out, word);
  for (uint32_t f = 0; f < frames; ++f) {
    // Each frame starts from a fresh black picture, so draw must paint all it wants to show and
    // cannot build on the frame before.
    Picture p(w, h);
    draw(p, f);
    for (Rgb c : p.rgb) {
      if (grey) {
        // The brightest channel becomes the grey value, so a saturated colour stays as bright as
        // white would be.
        out.push_back(char(std::max({c.r, c.g, c.b})));
        continue;
      }
      out.push_back(char(c.b));
      out.push_back(char(c.g));
      out.push_back(char(c.r));
    }
  }
  return out;
}

// ---- Sounds ------------------------------------------------------------------

struct Tone {
  double hz;
  double ms;
};

// Tones one after the other, each with a short fade in and out (no clicks).
std::string sound_file(const std::vector<Tone>& tones, double level) {
  constexpr double kRate = 44100;
  std::string out;
  for (const Tone& t : tones) {
    auto n = int(kRate * t.ms / 1000);
    // At most 5 ms (220 samples), and no more than a quarter of the tone, so that the two fades of
    // a very short tone do not meet.
    int fade = std::min(n / 4, int(kRate * 0.005));
    for (int i = 0; i < n; ++i) {
      // Rises from 0 at the first sample and is back at 0 on the last. The inner max avoids a
      // division by zero for tones under four samples.
      double env = std::min({1.0, double(i) / std::max(fade, 1), double(n - 1 - i) / std::max(fade, 1)});
      // The phase starts again with each tone; the fades hide the jump between two frequencies.
      double v = t.hz > 0 ? std::sin(2 * kPi * t.hz * i / kRate) * env * level : 0;
      // Signed 16-bit samples, low byte first, one channel. A level of 0.4 peaks at 13107; a level
      // above 1 would not fit the type.
      put_u16(out, uint32_t(uint16_t(int16_t(std::lround(v * 32767)))));
    }
  }
  return out;
}

// ---- The set -------------------------------------------------------------------

constexpr const char* kTavo = "/ext/apps_assets/tavo/";
constexpr const char* kCustom = "/ext/apps_assets/custom/";

// A cosine between 1.0 and 0.2, brightest at frame 0 and darkest half a period later. A loop stays
// smooth when its length is a whole number of periods.
double pulse(uint32_t f, uint32_t period) { return 0.6 + 0.4 * std::cos(2 * kPi * f / period); }

// The start screen's logo, sliding in once.
std::string logo(const std::string& word, Rgb c) {
  return anim_file(41, 16, 30, 20, [=](Picture& p, uint32_t f) {
    // From just outside the left edge to x = 3: "TAVO" is 30 wide, so x runs from -30 at frame 0
    // to -30 + 19 * 33 / 19 = 3 at frame 19.
    int x = -text_width(word, 2) + int(f) * (text_width(word, 2) + 3) / 19;
    text(p, x, 3, word, 2, c);
  });
}

// Two items (start, setup): per item 120 frames idling, then 10 moving on.
std::string start_menu(Rgb start_colour) {
  // Draws the item on a picture of its own and copies the painted pixels shifted by dx, so that
  // two items can share a frame while one replaces the other.
  auto draw_item = [&](Picture& p, int item, int dx, double level) {
    Picture icon(31, 16);
    if (item == 0) {
      icon.shape([](double x, double y) { return x > 11 && x < 22 && std::abs(y - 8) < (22 - x) * 0.6; },
                 scaled(start_colour, level));
    } else {
      icon.shape(
          [](double x, double y) {
            double r = std::hypot(x - 15.5, y - 8);
            // A ring with six teeth, one every 60 degrees. Adding a full turn keeps the angle
            // positive, since fmod would keep a negative sign.
            return (r < 6 && r > 2.5) || (r < 7.5 && std::fmod(std::atan2(y - 8, x - 15.5) + 2 * kPi, kPi / 3) < 0.5);
          },
          scaled(kBlue, level));
    }
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 31; ++x)
        if (icon.alpha[size_t(y * 31 + x)] != 0) p.put(x + dx, y, icon.rgb[size_t(y * 31 + x)]);
  };
  return anim_file(31, 16, 30, 260, [=](Picture& p, uint32_t f) {
    // Frames 0..129 belong to the first item and 130..259 to the second; the remainder is the
    // place within the item's part.
    int item = int(f / 130);
    uint32_t at = f % 130;
    if (at < 120) {
      // Two breaths of 60 frames end near full brightness, so the slide that follows at level 1.0
      // starts without a jump.
      draw_item(p, item, 0, pulse(at, 60));
    } else {
      // Frame 120 moves by 31 / 10 = 3 pixels and frame 129 by the whole 31, which leaves the next
      // item exactly where its idling begins.
      int shift = int(at - 119) * 31 / 10;  // the next item slides in from the right
      draw_item(p, item, -shift, 1.0);
      draw_item(p, 1 - item, 31 - shift, 1.0);
    }
  });
}

// A phase's name with a light band running through it, looping.
std::string label(const std::string& word, int w, int scale, Rgb c) {
  return anim_file(w, 14, 30, 60, [=](Picture& p, uint32_t f) {
    // The word is drawn on a separate picture so that its alpha can serve as a mask: the light
    // falls on the letters and not on the ground between them.
    Picture t(w, 14);
    centred_text(t, word, scale, c);
    // Starts 10 pixels left of the picture and ends almost 10 past it. The light reaches 6 pixels,
    // so it is out of sight at both ends and the loop shows no jump.
    double band = -10 + (w + 20) * f / 60.0;
    for (int y = 0; y < 14; ++y)
      for (int x = 0; x < w; ++x) {
        if (t.alpha[size_t(y * w + x)] == 0) continue;
        double glow = std::max(0.0, 1 - std::abs(x - band) / 6);
        Rgb base = t.rgb[size_t(y * w + x)];
        // Moves each channel up to 70 percent of its way to white, so the letter keeps some of its
        // own colour at the brightest point.
        p.put(x, y,
              Rgb{uint8_t(base.r + (255 - base.r) * glow * 0.7), uint8_t(base.g + (255 - base.g) * glow * 0.7),
                  uint8_t(base.b + (255 - base.b) * glow * 0.7)});
      }
  });
}

// From the big name to the small one, in 666 ms.
std::string label_transition(const std::string& big, const std::string& small, Rgb c) {
  return anim_file(70, 14, 30, 20, [=](Picture& p, uint32_t f) {
    // Runs from 0 to 1 over the 20 frames: the big word fades out in frames 0..9, the small one
    // fades in at the left edge in 10..19.
    double k = f / 19.0;
    if (k < 0.5) {
      centred_text(p, big, 2, scaled(c, 1 - 2 * k));
    } else {
      text(p, 0, 4, small, 1, scaled(c, 2 * k - 1));
    }
  });
}

// Frames 0..179 loop (the word breathing), 180..185 the pressed look.
std::string waiting(const std::string& word, Rgb c) {
  return anim_file(72, 16, 30, 186, [=](Picture& p, uint32_t f) {
    if (f < 180) {
      // 180 frames hold two breaths of 90, so the loop closes at full brightness.
      centred_text(p, word, 2, scaled(c, pulse(f, 90)));
      // Six steps of ten frames; each moves the arrowhead half a pixel to the right before it
      // jumps back. Three such rounds fill the loop.
      int arrow = int(f % 60) / 10;
      p.shape(
          [=](double x, double y) {
            return x > 63 + arrow * 0.5 && x < 67 + arrow * 0.5 && std::abs(y - 8) < 67 + arrow * 0.5 - x;
          },
          scaled(c, 0.5));
    } else {
      // The pressed look: half as bright and one pixel lower.
      centred_text(p, word, 2, scaled(c, 0.5), 1);
    }
  });
}

// A flash of colour that fades out over the frames (blended additively).
std::string flash(Rgb c, uint32_t frames) {
  // Starts at 0.8 of the colour and loses an equal part each frame; of 33 frames the last still
  // shows about 0.02, not quite black.
  return anim_file(72, 16, 30, frames,
                   [=](Picture& p, uint32_t f) { p.fill(scaled(c, 0.8 * (1 - double(f) / frames))); });
}

// A ring of colour growing from the middle and fading.
std::string ring(Rgb c) {
  return anim_file(72, 16, 30, 34, [=](Picture& p, uint32_t f) {
    // The radius grows from 2 to about 45, past the picture's side edges, while the light falls to
    // 1/34.
    double r = 2 + f * 1.3, level = 1 - f / 34.0;
    // Doubling the vertical distance makes the ring twice as wide as high, to suit the wide
    // display.
    p.shape([=](double x, double y) { return std::abs(std::hypot(x - 36, (y - 8) * 2) - r) < 3; }, scaled(c, level));
  });
}

// A shimmer running along a one-pixel line.
std::string bar(Rgb c) {
  return anim_file(71, 1, 30, 60, [=](Picture& p, uint32_t f) {
    // The bright spot travels from -5 to 75 and reaches 5 pixels, so it has just left the 71-pixel
    // line at either end of the loop.
    double at = f * 80.0 / 59 - 5;
    for (int x = 0; x < 71; ++x) {
      double glow = std::max(0.0, 1 - std::abs(x - at) / 5);
      p.put(
          x, 0,
          Rgb{uint8_t(c.r + (255 - c.r) * glow), uint8_t(c.g + (255 - c.g) * glow), uint8_t(c.b + (255 - c.b) * glow)});
    }
  });
}

std::string icon(int size, int kind, Rgb c) {
  Picture p(size, size);
  // The shapes are laid out on a grid of 12, and s scales them: at size 8 one grid unit is 0.67
  // pixel.
  double m = size / 2.0, s = size / 12.0;
  switch (kind) {
    case 0:  // start: a triangle
      p.shape([=](double x, double y) { return x > 3 * s && x < 10 * s && std::abs(y - m) < (10 * s - x) * 0.7; }, c);
      break;
    case 1:  // setup: sliders
      for (int i = 0; i < 3; ++i) {
        // The lower limits keep thin parts visible: a height of 0.67 pixel would otherwise be cut
        // to 0 and vanish.
        p.rect(int(2 * s), int((2 + 4 * i) * s), int(8 * s), std::max(1, int(s)), c);
        p.rect(int((3 + 3 * i) * s), int((1 + 4 * i) * s), std::max(2, int(2 * s)), std::max(2, int(3 * s)), c);
      }
      break;
    case 2:  // theme: a half-lit disc
      p.shape(
          [=](double x, double y) {
            double r = std::hypot(x - m, y - m);
            // The left half is filled; on the right only a rim of about one pixel remains.
            return r < m - 0.5 && (x < m || r > m - 1.8);
          },
          c);
      break;
    // Any kind other than 0, 1 or 2 ends up here too.
    default:  // timer: a dial with its hand
      p.shape(
          [=](double x, double y) {
            double r = std::hypot(x - m, y - m);
            return (r < m - 0.5 && r > m - 1.8) || (std::abs(x - m) < 0.6 && y > 2.5 * s && y < m + 0.5) ||
                   (std::abs(y - m) < 0.6 && x > m - 0.5 && x < 8.5 * s);
          },
          c);
  }
  return image_file(p);
}

std::string header(int w, const std::string& word, int scale) {
  // The ground stays transparent, so the word can lie over whatever the screen shows behind it.
  Picture p(w, 16);
  centred_text(p, word, scale, kWhite);
  return image_file(p);
}

std::string art(int w, int h, const std::vector<std::string>& rows, Rgb c) {
  // Cells without '#' stay transparent, and rows beyond w or h are cut by put.
  Picture p(w, h);
  p.rows(0, 0, rows, c);
  return image_file(p);
}

// An arrowhead pointing to the middle, for each side of "ACTIVE".
std::string chevrons(bool right) {
  Picture p(28, 7);
  // Four arrowheads 7 pixels apart, at 0.4, 0.6, 0.8 and 1.0 of white: the nearer to the middle,
  // the brighter.
  for (int i = 0; i < 4; ++i) {
    int x0 = i * 7;
    p.shape(
        [=](double x, double y) {
          // The right-hand picture is the left one mirrored, measured from its right edge, so one
          // formula serves both.
          double dx = right ? 28 - x : x;
          return dx > x0 && dx < x0 + 3 + (3 - std::abs(y - 3.5)) && dx > x0 + (3 - std::abs(y - 3.5));
        },
        scaled(kWhite, 0.4 + 0.2 * i));
  }
  return image_file(p);
}

void add_status_bar_icons(std::vector<HostAsset>& out) {
  const std::string dir = "/ext/apps_assets/status_bar/images/";
  {
    // The battery is a cap and an outline; the inside stays transparent, leaving room for
    // something drawn beneath or on top.
    Picture p(8, 18);
    p.rect(2, 0, 4, 1, kWhite);
    p.frame(0, 1, 8, 17, kWhite);
    out.push_back({dir + "battery_8x18.bin", image_file(p)});
  }
  out.push_back({dir + "battery_charging_4x7.bin",
                 art(4, 7, {"...#", "..#.", ".##.", "####", ".##.", ".#..", "#..."}, Rgb{128, 128, 128})});
  out.push_back(
      {dir + "battery_error_2x9.bin", art(2, 9, {"##", "##", "##", "##", "##", "##", "..", "..", "##"}, kWhite)});
  out.push_back({dir + "ble_6x8.bin",
                 art(6, 8, {"..#...", "..##..", "#.#.#.", ".###..", ".###..", "#.#.#.", "..##..", "..#..."}, kWhite)});
  out.push_back(
      {dir + "wifi_8x8.bin",
       art(8, 8, {".######.", "#......#", "..####..", ".#....#.", "...##...", "..#..#..", "...##...", "...##..."},
           kWhite)});
  // Both icons share the loudspeaker, so it does not shift when the sound is switched; waves or a
  // cross are added to its right.
  for (bool on : {true, false}) {
    Picture p(8, 8);
    p.rect(0, 3, 2, 2, kWhite);
    p.shape([](double x, double y) { return x > 2 && x < 5 && std::abs(y - 4) < x - 0.5; }, kWhite);
    if (on) {
      p.shape(
          [](double x, double y) {
            // Two thin arcs around the same centre, cut off at x = 5.5 so that they show on the
            // open side of the loudspeaker alone.
            double r = std::hypot(x - 3, y - 4);
            return x > 5.5 && ((r > 3 && r < 3.9) || (r > 4.8 && r < 5.6));
          },
          kWhite);
    } else {
      p.shape(
          [](double x, double y) {
            return x > 5 && x < 8 && y > 2.5 && y < 5.5 && std::abs(std::abs(x - 6.5) - std::abs(y - 4)) < 0.6;
          },
          kWhite);
    }
    out.push_back({dir + (on ? "sound_on_8x8.bin" : "sound_off_8x8.bin"), image_file(p)});
  }
  {
    Picture p(8, 12);
    p.rect(3, 0, 2, 12, kWhite);
    p.rect(1, 3, 1, 3, kWhite);
    p.rect(6, 4, 1, 3, kWhite);
    p.rect(1, 6, 3, 1, kWhite);
    p.rect(4, 7, 3, 1, kWhite);
    p.rect(2, 10, 4, 2, kWhite);
    out.push_back({dir + "usb_8x12.bin", image_file(p)});
  }
}

// ---- The system screens' pictures ---------------------------------------------

// A small symbol in a w x h picture, drawn in a unit square (u, v in 0..1).
std::string symbol(int w, int h, const std::string& kind, Rgb c = kWhite) {
  Picture p(w, h);
  // Used for line widths, so strokes stay about one pixel thick at any size: 0.14 of the square at
  // 7 pixels, 0.08 at 12.
  const double px = 1.0 / std::min(w, h);  // a pixel in the unit square
  // Paints with the shape given in unit coordinates. Both axes run from 0 to 1, so a picture that
  // is not square stretches the symbol.
  auto at = [&](const std::function<bool(double u, double v)>& inside) {
    p.shape([&](double x, double y) { return inside(x / w, y / h); }, c);
  };
  // Makes a test for a ring around (u, v). The values are captured by copy, as the returned
  // function outlives this call.
  auto ring = [&](double u, double v, double r0, double r1) {
    return [=](double a, double b) {
      double r = std::hypot(a - u, b - v);
      return r >= r0 && r <= r1;
    };
  };
  auto speaker = [&](double u, double v) {
    return (u > 0.1 && u < 0.3 && std::abs(v - 0.5) < 0.15) ||
           (u >= 0.3 && u < 0.5 && std::abs(v - 0.5) < 0.15 + (u - 0.3) * 1.5);
  };
  if (kind == "sound") {
    at(speaker);
  } else if (kind == "sound_on") {
    at([&](double u, double v) { return speaker(u, v) || (u > 0.6 && ring(0.45, 0.5, 0.3, 0.3 + 1.2 * px)(u, v)); });
  } else if (kind == "sound_off") {
    at([&](double u, double v) {
      return speaker(u, v) ||
             (u > 0.6 && u < 0.95 && v > 0.3 && v < 0.7 && std::abs(std::abs(u - 0.775) - std::abs(v - 0.5)) < px);
    });
  } else if (kind == "brightness") {  // a sun
    at([&](double u, double v) {
      double r = std::hypot(u - 0.5, v - 0.5), a = std::atan2(v - 0.5, u - 0.5);
      // A disc with eight rays, one every 45 degrees; the full turn added keeps the angle positive
      // for fmod.
      return r < 0.22 || (r > 0.32 && r < 0.5 && std::fmod(a + 2 * kPi, kPi / 4) < 0.35);
    });
  } else if (kind == "download") {  // an arrow down onto a line
    at([&](double u, double v) {
      return (std::abs(u - 0.5) < 0.1 && v < 0.55) || (v >= 0.45 && v < 0.8 && std::abs(u - 0.5) < 0.8 - v) ||
             v > 1 - 1.5 * px;
    });
  } else if (kind == "debug") {  // a bug: body and legs
    at([&](double u, double v) {
      return std::hypot((u - 0.5) * 1.6, v - 0.55) < 0.3 || (std::abs(v - 0.55) < px && std::abs(u - 0.5) < 0.48) ||
             (v < 0.25 && std::abs(std::abs(u - 0.5) - (0.25 - v)) < px);
    });
  } else if (kind == "house") {
    at([&](double u, double v) {
      return (v < 0.5 && std::abs(u - 0.5) < v + 0.02) || (v >= 0.5 && u > 0.15 && u < 0.85);
    });
  } else if (kind == "wifi") {  // arcs over a dot
    at([&](double u, double v) {
      double r = std::hypot(u - 0.5, v - 0.9);
      // A dot and two arcs around a point near the bottom, limited to a sector that widens
      // upwards, so the arcs do not close into circles.
      return v < 0.9 && (r < 0.14 || (r > 0.32 && r < 0.32 + 1.3 * px) || (r > 0.62 && r < 0.62 + 1.3 * px)) &&
             std::abs(u - 0.5) < 0.9 - v + 0.1;
    });
  } else if (kind == "gear") {
    at([&](double u, double v) {
      double r = std::hypot(u - 0.5, v - 0.5), a = std::atan2(v - 0.5, u - 0.5);
      return (r < 0.38 && r > 0.16) || (r < 0.5 && std::fmod(a + 2 * kPi, kPi / 3) < 0.5);
    });
  } else if (kind == "spinner") {  // a ring with a gap
    // The gap is the upper right quarter, where u is above and v below 0.5.
    at([&](double u, double v) { return ring(0.5, 0.5, 0.5 - 1.5 * px, 0.5)(u, v) && !(u > 0.5 && v < 0.5); });
  } else if (kind == "info") {  // an "i"
    at([&](double u, double v) { return std::abs(u - 0.5) < 0.12 && (v < 0.2 || v > 0.35); });
  } else if (kind == "matter") {  // three dots in a triangle
    at([&](double u, double v) {
      return std::hypot(u - 0.5, v - 0.22) < 0.2 || std::hypot(u - 0.22, v - 0.75) < 0.2 ||
             std::hypot(u - 0.78, v - 0.75) < 0.2;
    });
  } else if (kind == "check") {
    // Two strokes that meet at u = 0.4, v = 0.9: one falls from 0.5 there, the other climbs
    // steeply to the upper right corner.
    at([&](double u, double v) { return std::abs(v - (u < 0.4 ? 0.5 + u : 0.9 - (u - 0.4) * 1.4)) < 1.2 * px; });
  } else if (kind == "cross") {
    at([&](double u, double v) { return std::abs(std::abs(u - 0.5) - std::abs(v - 0.5)) < 0.9 * px; });
  } else if (kind == "clock") {
    at([&](double u, double v) {
      return ring(0.5, 0.5, 0.5 - 1.2 * px, 0.5)(u, v) || (std::abs(u - 0.5) < 0.6 * px && v > 0.2 && v < 0.55) ||
             (std::abs(v - 0.5) < 0.6 * px && u > 0.45 && u < 0.75);
    });
  } else {  // "apps": four squares
    // Any name not matched above lands here, so a misspelt kind shows up as four squares instead
    // of an error.
    at([&](double u, double v) { return std::fmod(u, 0.5) < 0.4 && std::fmod(v, 0.5) < 0.4; });
  }
  return image_file(p);
}

// A title card's icon: the symbol growing in over the Enter frames (0..59),
// then whole.
std::string growing_symbol(int size, const std::string& kind, Rgb c) {
  const std::string still = symbol(size, size, kind, c);
  return anim_file(size, size, 30, 60, [&](Picture& p, uint32_t f) {
    // It is the brightness that grows, not the size: from 1/30 of the colour at frame 0 to all of
    // it at frame 29, then unchanged.
    const double k = std::min(1.0, (f + 1) / 30.0);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        // For size 13 the pixel at x = 1, y = 2 is number 27, at byte 12 + 27 * 4 = 120. This must
        // follow any change to image_file's header.
        const size_t at = 12 + size_t(y * size + x) * 4;  // the image's ARGB pixels after its header
        // The fourth byte is the alpha: it is 0 where the symbol left the ground untouched.
        if (uint8_t(still[at + 3]) != 0) p.put(x, y, scaled(c, k));
      }
  });
}

// The welcome: the words fade in once (frames 0..89), then "PRESS START"
// blinks on the loop (frames 90..119). On the back the words keep out of the
// status bar's column on the right.
std::string welcome(int w, int h, bool grey) {
  // On the back 12 of the 160 columns stay free, and the words are centred in the remaining 148.
  const int area = grey ? w - 12 : w;
  return anim_file(
      w, h, 30, 120,
      [=](Picture& p, uint32_t f) {
        // Drawn in plain white as a mask; the colour and brightness of the moment are put in when
        // it is copied below.
        Picture words(area, h);
        if (grey) {
          centred_text(words, "WELCOME", 3, kWhite, -12);
          centred_text(words, "PRESS START", 2, kWhite, 16);
        } else {
          centred_text(words, "PRESS START", 1, kWhite);
        }
        // Full brightness is reached at frame 45 and held to 89. In the loop frames 90..109 are
        // bright and 110..119 at 0.35, a blink of one second at 30 frames.
        double level = f < 90 ? std::min(1.0, f / 45.0) : (f % 30 < 20 ? 1.0 : 0.35);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < area; ++x)
            if (words.alpha[size_t(y * area + x)] != 0) p.put(x, y, scaled(grey ? kWhite : kAmber, level));
      },
      grey);
}

// A Lottie animation: a dot crossing the front display and back, looping;
// the slot "wave_offset" moves the dot within its layer.
std::string lottie_dot() {
  // The last position equals the first, so the two-second loop has no jump. The dot is 12 wide and
  // its centre runs from 8 to 64, which keeps it inside the 72 pixels.
  return R"({"v":"5.5.2","fr":30,"ip":0,"op":60,"w":72,"h":16,"nm":"dot","ddd":0,"assets":[],"layers":[)"
         R"({"ddd":0,"ind":1,"ty":4,"nm":"dot","sr":1,"ip":0,"op":60,"st":0,"bm":0,"ks":{"o":{"a":0,"k":100},)"
         R"("r":{"a":0,"k":0},"p":{"a":1,"k":[{"t":0,"s":[8,8,0],"i":{"x":[0.5],"y":[0.5]},"o":{"x":[0.5],"y":[0.5]}},)"
         R"({"t":30,"s":[64,8,0],"i":{"x":[0.5],"y":[0.5]},"o":{"x":[0.5],"y":[0.5]}},{"t":60,"s":[8,8,0]}]},)"
         R"("a":{"a":0,"k":[0,0,0]},"s":{"a":0,"k":[100,100,100]}},"shapes":[{"ty":"el","nm":"e","d":1,)"
         R"("p":{"a":0,"k":[0,0],"sid":"wave_offset"},"s":{"a":0,"k":[12,12]}},{"ty":"fl","nm":"f","c":{"a":0,"k":[0.16,0.35,1,1]},)"
         R"("o":{"a":0,"k":100},"r":1}]}]})";
}

void add_system_screens(std::vector<HostAsset>& out) {
  const std::string a = "/ext/apps_assets/";
  out.push_back({a + "power_on/animations/front_power_on_72x16.anim", welcome(72, 16, false)});
  out.push_back({a + "power_on/animations/back_power_on_160x80.anim", welcome(160, 80, true)});
  // The front display dims out once.
  out.push_back({a + "soft_off/animations/turn_off_72x16.anim", anim_file(72, 16, 30, 30, [](Picture& p, uint32_t f) {
                   // The factor reaches 0 at frame 29, so the last frame is fully black and the
                   // display can be left on it.
                   centred_text(p, "OFF", 2, scaled(kRed, 1 - f / 29.0));
                 })});

  const std::string m = a + "apps_menu/";
  out.push_back({m + "animations/apps_menu_front_13x13.anim", growing_symbol(13, "apps", kBlue)});
  out.push_back({m + "images/apps_menu_back_18x18.bin", symbol(18, 18, "apps")});
  out.push_back({m + "images/apps_menu_back_7x7.bin", symbol(7, 7, "apps")});
  out.push_back({m + "images/clock_front_8x8.bin", symbol(8, 8, "clock")});
  out.push_back({m + "images/clock_back_12x12.bin", symbol(12, 12, "clock")});

  const std::string s = a + "settings/", si = s + "images/";
  out.push_back({s + "animations/settings_front_13x13.anim", growing_symbol(13, "gear", kBlue)});
  // One line for each picture: the file's name without its ending, its size, and the kind, which
  // must be one of symbol's names to avoid the fallback squares.
  struct Row {
    const char* name;
    int w, h;
    const char* kind;
  };
  // clang-format off
  constexpr Row kSettings[] = {
      {"settings_back_18x18", 18, 18, "gear"},   {"settings_back_7x7", 7, 7, "gear"},
      {"sound_front_7x7", 7, 7, "sound"},        {"sound_on_front_7x7", 7, 7, "sound_on"},
      {"sound_off_front_7x7", 7, 7, "sound_off"}, {"sound_on_back_12x12", 12, 12, "sound_on"},
      {"sound_off_back_12x12", 12, 12, "sound_off"}, {"brightness_front_7x7", 7, 7, "brightness"},
      {"brightness_back_12x12", 12, 12, "brightness"}, {"fw_update_8x8", 8, 8, "download"},
      {"fw_update_12x12", 12, 12, "download"},    {"download_12x12", 12, 12, "download"},
      {"debug_front_7x7", 7, 7, "debug"},        {"debug_back_12x12", 12, 12, "debug"},
      {"house_front_7x7", 7, 7, "house"},        {"house_back_12x12", 12, 12, "house"},
      {"wifi_front_7x7", 7, 7, "wifi"},          {"wifi_back_12x12", 12, 12, "wifi"},
      {"spinner_front_7x7", 7, 7, "spinner"},    {"spinner_back_16x16", 16, 16, "spinner"},
      {"info_front_7x7", 7, 7, "info"},          {"matter_back_14x14", 14, 14, "matter"},
      {"checkmark_front_8x6", 8, 6, "check"},    {"checkmark_back_12x10", 12, 10, "check"},
      {"cross_front_7x7", 7, 7, "cross"},        {"cross_back_10x11", 10, 11, "cross"},
  };
  // clang-format on
  for (const Row& r : kSettings) out.push_back({si + r.name + ".bin", symbol(r.w, r.h, r.kind)});
  // A short two-note chime: the Sound setting's sample of the new volume.
  out.push_back({s + "sounds/volume_change.snd", sound_file({{880, 80}, {1175, 120}}, 0.4)});

  out.push_back({a + "lottie_player/wave.json", lottie_dot()});
}

// Builds the whole list in order. Paths and sizes are spelled out side by side, so a change of an
// animation's size has to be made in both the name and the call.
std::vector<HostAsset> make_all() {
  std::vector<HostAsset> out;
  const std::string ta = std::string(kTavo) + "animations/", ti = std::string(kTavo) + "images/",
                    ts = std::string(kTavo) + "sounds/";
  const std::string ca = std::string(kCustom) + "animations/", ci = std::string(kCustom) + "images/";

  // The focus timer's animations.
  out.push_back({ta + "start_logo_41x16.anim", logo("TAVO", kRed)});
  out.push_back({ta + "start_menu_31x16.anim", start_menu(kRed)});
  out.push_back({ta + "overview_72x16.anim", anim_file(72, 16, 30, 45, [](Picture& p, uint32_t f) {
                   // Fades in over 30 frames to a quarter of the brightness and holds for the last
                   // 15: red on the left half, green on the right.
                   double k = std::min(1.0, f / 30.0) * 0.25;
                   p.rect(0, 0, 36, 16, scaled(kRed, k));
                   p.rect(36, 0, 36, 16, scaled(kGreen, k));
                 })});
  out.push_back({ta + "tavo_label_40x14.anim", label("WORK", 40, 1, kRed)});
  out.push_back({ta + "rest_label_40x14.anim", label("REST", 40, 1, kGreen)});
  out.push_back({ta + "tavo_label_70x14.anim", label("WORK", 70, 2, kRed)});
  out.push_back({ta + "rest_label_70x14.anim", label("REST", 70, 2, kGreen)});
  out.push_back({ta + "tavo_label_transition_70x14.anim", label_transition("WORK", "WORK", kRed)});
  out.push_back({ta + "progress_bar_tavo_71x1.anim", bar(kRed)});
  out.push_back({ta + "progress_bar_rest_71x1.anim", bar(kGreen)});
  out.push_back({ta + "tavo_waiting_72x16.anim", waiting("WORK", kRed)});
  out.push_back({ta + "rest_waiting_72x16.anim", waiting("REST", kGreen)});
  out.push_back({ta + "finish_waiting_72x16.anim", waiting("DONE", kAmber)});
  // The transitions' masks: the oval is multiplied (white keeps, black
  // hides), the others are added.
  out.push_back({ta + "transition_oval_72x16.anim", anim_file(72, 16, 30, 21, [](Picture& p, uint32_t f) {
                   // The radius goes 50, 0, 50 over frames 0, 10 and 20. At 50 the oval covers
                   // even the corners, about 40 away, so the mask starts and ends fully white and
                   // is black in the middle.
                   double r = std::abs(10.0 - f) * 5;
                   p.shape([=](double x, double y) { return std::hypot(x - 36, (y - 8) * 2.5) < r; }, kWhite);
                 })});
  out.push_back({ta + "transition_skip_72x16.anim", anim_file(72, 16, 30, 15, [](Picture& p, uint32_t f) {
                   // The middle of a band 20 pixels wide goes from -14 to 86, so it is outside the
                   // display on the first frame and on the last.
                   double at = f * 100.0 / 14 - 14;
                   p.shape([=](double x, double) { return std::abs(x - at) < 10; }, scaled(kWhite, 0.6));
                 })});
  out.push_back({ta + "transition_select_72x16.anim", flash(kWhite, 33)});
  out.push_back({ta + "transition_select_red_72x16.anim", flash(kRed, 33)});
  out.push_back({ta + "transition_select_green_72x16.anim", flash(kGreen, 33)});
  out.push_back({ta + "transition_done_red_72x16.anim", ring(kRed)});
  out.push_back({ta + "transition_done_green_72x16.anim", ring(kGreen)});
  out.push_back({ta + "transition_pause_72x16.anim", anim_file(72, 16, 30, 20, [](Picture& p, uint32_t f) {
                   double at = f * 90.0 / 19 - 9;
                   // Points with the same x + y lie on a diagonal, which makes this a slanted
                   // stripe: each row down moves it one pixel to the left.
                   p.shape([=](double x, double y) { return std::abs(x + y - at) < 4; }, scaled(kWhite, 0.25));
                 })});
  // Its images and sounds.
  out.push_back({ti + "active_indicator_left_28x7.bin", chevrons(false)});
  out.push_back({ti + "active_indicator_right_28x7.bin", chevrons(true)});
  out.push_back({ti + "pause_5x5.bin", art(5, 5, {"##.##", "##.##", "##.##", "##.##", "##.##"}, kWhite)});
  out.push_back({ti + "tick_red_6x5.bin", art(6, 5, {".....#", "....#.", "#..#..", ".##...", "..#..."}, kRed)});
  {
    Picture p(72, 16);
    centred_text(p, "DONE", 2, kGreen, 0);
    out.push_back({ti + "rest_done_72x16.bin", image_file(p)});
  }
  out.push_back({ti + "header_tavo_39x16.bin", header(39, "TAVO", 2)});
  // Both applications get their own copy of these icons, because each reads from its own folder.
  for (const std::string& dir : {ti, ci}) {
    out.push_back({dir + "start_12x12.bin", icon(12, 0, kWhite)});
    out.push_back({dir + "setup_12x12.bin", icon(12, 1, kWhite)});
    out.push_back({dir + "theme_12x12.bin", icon(12, 2, kWhite)});
    out.push_back({dir + "theme_8x8.bin", icon(8, 2, kWhite)});
  }
  out.push_back({ti + "timer_12x12.bin", icon(12, 3, kWhite)});
  out.push_back({ti + "timer_8x8.bin", icon(8, 3, kWhite)});
  out.push_back({ts + "countdown_tick.snd", sound_file({{1000, 60}}, 0.4)});
  out.push_back({ts + "countdown_finish.snd", sound_file({{1500, 350}}, 0.4)});
  // Four rising notes, the last one held longest; together 940 ms.
  out.push_back({ts + "session_completed.snd", sound_file({{523, 180}, {659, 180}, {784, 180}, {1047, 400}}, 0.4)});

  // The custom status: the keep-out sign.
  out.push_back({ca + "start_logo_custom_41x16.anim", logo("KEEP", kAmber)});
  out.push_back({ca + "start_menu_31x16.anim", start_menu(kAmber)});
  out.push_back({ca + "keepout_label_72x16.anim", anim_file(72, 16, 30, 60, [](Picture& p, uint32_t f) {
                   // One breath of 60 frames fills the animation, so it can loop without a jump.
                   centred_text(p, "KEEP OUT", 2, scaled(kRed, pulse(f, 60)));
                 })});
  out.push_back({ca + "custom_label_transition_70x14.anim", label_transition("KEEP OUT", "KEEP", kRed)});
  out.push_back({ca + "transition_select_72x16.anim", flash(kWhite, 33)});
  out.push_back({ci + "header_custom_42x16.bin", header(42, "CUSTOM", 1)});

  // The title cards' wave, added over the card once.
  out.push_back({"/ext/apps_assets/gui/animations/wave_invitation_72x16.anim",
                 anim_file(72, 16, 30, 36, [](Picture& p, uint32_t f) {
                   // The wave's centre goes from -20 to 90 and the wave reaches 18 to each side,
                   // so it is out of view at both ends while its light fades along the way.
                   double at = f * 110.0 / 35 - 20, level = 1 - f / 36.0;
                   p.shape(
                       [=](double x, double y) {
                         // The crest moves with the wave and swings between y = 3 and y = 13,
                         // inside the 16 rows.
                         double crest = 8 + 5 * std::sin((x - at) / 4);
                         return std::abs(x - at) < 18 && std::abs(y - crest) < 1.5;
                       },
                       scaled(kBlue, 0.7 * level));
                 })});
  // The desktop's wipe between applications, multiplied: the desktop plays
  // frames 0..9 to uncover the new screen from the right, 10..19 from the
  // left; the last frame of each shows it whole.
  out.push_back({"/ext/apps_assets/desktop/animations/hosizontal_mask_transition_72x16.anim",
                 anim_file(72, 16, 30, 20, [](Picture& p, uint32_t f) {
                   // Each half grows by 7.2 columns a frame: 7.2 on its first, 72 on its tenth,
                   // which is the full width.
                   double shown = (f % 10 + 1) * 7.2;
                   bool from_right = f < 10;
                   p.shape([=](double x, double) { return from_right ? x > 72 - shown : x < shown; }, kWhite);
                 })});
  add_status_bar_icons(out);
  // The debug applications' front display while they measure.
  out.push_back({"/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin", header(72, "TEST", 2)});
  add_system_screens(out);
  // The web server's page: both displays and the keys in a browser.
  for (const HostWebFile& f : host_web_page_files()) {
    // The length is given explicitly, so files with zero bytes in them are copied whole.
    out.push_back({std::string("/ext/apps_assets/web_server/www/") + f.name,
                   std::string(reinterpret_cast<const char*>(f.bytes), f.size)});
  }
  // The fetch client's CA bundle: the distribution's certificates, so that
  // a server with a public certificate is trusted as it is by the device.
  std::ifstream bundle(kCaBundleSource, std::ios::binary);
  // On a machine without the bundle the asset is simply left out; the rest of the list does not
  // depend on it.
  if (bundle) {
    out.push_back({"/ext/apps_assets/ca/cacert.pem",
                   std::string(std::istreambuf_iterator<char>(bundle), std::istreambuf_iterator<char>())});
  }
  return out;
}

}  // namespace

// The first call draws everything and may take a while; later calls return the same list. The
// language makes the initialisation happen once even when threads race for it.
const std::vector<HostAsset>& host_assets_all() {
  static const std::vector<HostAsset> all = make_all();
  return all;
}

// The entries hold pointers to the path and bytes inside host_assets_all's strings. They stay
// valid because that list is const and is kept for the life of the program.
const std::vector<HostCardFile>& host_assets_card_files() {
  static const std::vector<HostCardFile> files = [] {
    std::vector<HostCardFile> v;
    for (const HostAsset& a : host_assets_all()) v.push_back({a.path.c_str(), a.bytes.data(), a.bytes.size()});
    return v;
  }();
  return files;
}

int host_assets_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // No child could be started or its status could not be read, so there is no exit code to return.
  if (status == -1) return -1;
  // The shell itself was ended by a signal. The other case, where the shell survived and its
  // command did not, shows up as an exit code below.
  if (WIFSIGNALED(status)) return kHostAssetsInterrupted;
  // A shell reports a command ended by signal n as 128 + n: 130 for SIGINT, 143 for SIGTERM, 129
  // for SIGHUP. A command that exits with one of these numbers by itself is taken for interrupted
  // as well.
  const int code = WEXITSTATUS(status);
  // The shell's own report of a command a signal ended.
  return code == 128 + SIGINT || code == 128 + SIGTERM || code == 128 + SIGHUP ? kHostAssetsInterrupted : code;
}
