// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What the shell tests ask of the X server that xdotool cannot do:
//   x_helper delete <window>   asks the window to close, as a window manager's close button
//                              does (WM_DELETE_WINDOW); xdotool's windowclose destroys it
//   x_helper focus-none        takes the keyboard focus away from every window
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: x_helper delete <window> | focus-none\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_helper: cannot open the display\n");
    return 1;
  }
  const std::string what = argv[1];
  if (what == "delete" && argc == 3) {
    Window window = std::strtoul(argv[2], nullptr, 0);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
  } else if (what == "focus-none") {
    XSetInputFocus(display, None, RevertToNone, CurrentTime);
  } else {
    std::fprintf(stderr, "x_helper: unknown request %s\n", what.c_str());
    XCloseDisplay(display);
    return 2;
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
