// What a window manager does for a top-level X window, for tests on an Xvfb
// that runs none: give it the input focus, or close it the way a close box
// does (a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW).
#pragma once

#include <string>

// Each is true when the request reached the server of `display` (":N").
bool focus_window(const std::string& display, unsigned long window);
bool send_delete_window(const std::string& display, unsigned long window);
