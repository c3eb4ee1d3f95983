// What a window manager does for a top-level X window, for tests on an Xvfb
// that runs none: give it the input focus, or close it the way a close box
// does (a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW); and a watch
// for windows being shown at all.
#pragma once

#include <string>

// Each is true when the request reached the server of `display` (":N").
bool focus_window(const std::string& display, unsigned long window);
bool send_delete_window(const std::string& display, unsigned long window);

// Watches `display` from its construction on for top-level windows being shown.
class MapWatcher {
 public:
  explicit MapWatcher(const std::string& display);
  ~MapWatcher();
  MapWatcher(const MapWatcher&) = delete;
  MapWatcher& operator=(const MapWatcher&) = delete;
  bool watching() const { return connection_ != nullptr; }
  // Whether any top-level window was shown since construction, counting every
  // request the server handled before this call.
  bool saw_window_shown();

 private:
  void* connection_;
  bool seen_ = false;
};
