// A person at a window, for tests on the display of $DISPLAY. Each command
// first waits (up to 30 s) for a top-level window whose name starts with
// TITLE.
// window_peer close TITLE [PID]: what a window manager's close button does
//   (WM_DELETE_WINDOW). With PID, until that process has ended: a window
//   that goes and comes back (a boot of the firmware after a reset) is
//   closed again.
// window_peer key TITLE KEYSYM...: presses and releases each key (X key
//   names: o, Return, Up, 3), the window given the keyboard first.
// window_peer id TITLE: prints the window's id (for xwd -id), once it is
//   mapped and painted.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// A window can go between the listing and the look at its name (SDL's
// probe opens and closes its own): that is no error of ours.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

Window find(Display* display, const std::string& title) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XTextProperty name{};
    if (XGetWMName(display, children[i], &name) != 0 && name.value != nullptr) {
      if (std::strncmp(reinterpret_cast<const char*>(name.value), title.c_str(), title.size()) == 0)
        found = children[i];
      XFree(name.value);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Gone, or ended and not yet waited for.
bool ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string field;
  for (int i = 0; i < 3 && stat >> field; ++i) {
  }
  return !stat || field == "Z";
}

void send(Display* display, Window window, XEvent& event) {
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

void key(Display* display, Window window, KeySym symbol) {
  XEvent event{};
  event.xkey.type = KeyPress;
  event.xkey.display = display;
  event.xkey.window = window;
  event.xkey.root = DefaultRootWindow(display);
  event.xkey.time = CurrentTime;
  event.xkey.same_screen = True;
  event.xkey.keycode = XKeysymToKeycode(display, symbol);
  send(display, window, event);
  event.xkey.type = KeyRelease;
  send(display, window, event);
}

// Its top-left pixel is no longer black.
bool painted(Display* display, Window window) {
  XImage* image = XGetImage(display, window, 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const bool lit = XGetPixel(image, 0, 0) != 0;
  XDestroyImage(image);
  return lit;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc >= 3 ? argv[1] : "";
  if ((command != "close" || argc < 3 || argc > 4) && (command != "key" || argc < 4) &&
      (command != "id" || argc != 3)) {
    std::fprintf(stderr, "usage: window_peer close TITLE [PID] | key TITLE KEYSYM... | id TITLE\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "window_peer: no display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  Window window = 0;
  // Until the window shows: the simulator's start, slow on a loaded
  // machine; three minutes are only a guard.
  for (int i = 0; i < 1800 && window == 0; ++i) {
    window = find(display, argv[2]);
    if (window == 0) usleep(100'000);
  }
  if (window == 0) {
    std::fprintf(stderr, "window_peer: no window '%s'\n", argv[2]);
    return 1;
  }
  if (command == "id") {
    // Mapped, so the server has its pixels to give.
    XWindowAttributes attributes{};
    for (int i = 0;
         i < 1800 && (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable);
         ++i) {
      usleep(100'000);
    }
    // And painted: a window just mapped is black until the simulator's
    // first picture, which a loaded machine may take a while to draw.
    for (int i = 0; i < 1800 && !painted(display, window); ++i) usleep(100'000);
    std::printf("0x%lx\n", window);
  } else if (command == "close") {
    // Until no window of the title is left for a while (or the process
    // has ended): SDL may make a window again when its renderer needs
    // another visual, and a close sent to the first is lost with it.
    const std::string pid = argc == 4 ? argv[3] : "";
    auto done = [&](int absent) { return pid.empty() ? absent >= 30 : ended(pid); };
    Window closed = 0;
    int absent = 0, since_sent = 0;
    for (int i = 0; i < 1800 && !done(absent); ++i) {
      window = find(display, argv[2]);
      absent = window == 0 ? absent + 1 : 0;
      if (window != 0 && (window != closed || since_sent >= 100)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        send(display, window, event);
        closed = window;
        since_sent = 0;
      }
      since_sent++;
      usleep(100'000);
    }
    if (!done(absent)) {
      std::fprintf(stderr, "window_peer: window '%s' stays open\n", argv[2]);
      return 1;
    }
  } else {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus != window) {
      XSetInputFocus(display, window, RevertToParent, CurrentTime);
      XSync(display, False);
      // SDL takes a new focus some 200 ms after it came; keys before that
      // may go nowhere, as a person's would before clicking into the window.
      usleep(400'000);
    }
    for (int i = 3; i < argc; ++i) {
      const KeySym symbol = XStringToKeysym(argv[i]);
      if (symbol == NoSymbol) {
        std::fprintf(stderr, "window_peer: no key '%s'\n", argv[i]);
        return 2;
      }
      key(display, window, symbol);
    }
  }
  XCloseDisplay(display);
  return 0;
}
