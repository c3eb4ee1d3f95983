// Xlib stays in this file: its macros (None, Status, True...) clash with the
// test framework's names.
#include "x_window.h"

#include <X11/Xlib.h>

namespace {

// Owns one display connection for a single call and closes it on every return path, including the
// early false returns.
class Connection {
 public:
  explicit Connection(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~Connection() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  // Copying is deleted so two owners never close the same display.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ::Display* get() const { return display_; }

 private:
  ::Display* display_;
};

}  // namespace

bool focus_window(const std::string& display, unsigned long window) {
  Connection connection(display);
  if (connection.get() == nullptr) return false;
  XRaiseWindow(connection.get(), window);
  // RevertToParent hands focus to the parent if this window later becomes unviewable.
  XSetInputFocus(connection.get(), window, RevertToParent, CurrentTime);
  // XSync makes the server handle both requests before the connection closes, so true means they
  // reached it.
  XSync(connection.get(), False);
  return true;
}

bool send_delete_window(const std::string& display, unsigned long window) {
  Connection connection(display);
  if (connection.get() == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(connection.get(), "WM_PROTOCOLS", False);
  // Format 32 makes data.l carry the protocol atom, then a timestamp.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask delivers the message to the client that created the window.
  const Status sent = XSendEvent(connection.get(), window, False, NoEventMask, &event);
  XSync(connection.get(), False);
  return sent != 0;
}

MapWatcher::MapWatcher(const std::string& display) : connection_(XOpenDisplay(display.c_str())) {
  if (connection_ == nullptr) return;
  auto* connection = static_cast<::Display*>(connection_);
  // Root substructure events report maps of top-level windows; the sync puts the selection in
  // force before the constructor returns.
  XSelectInput(connection, DefaultRootWindow(connection), SubstructureNotifyMask);
  XSync(connection, False);
}

MapWatcher::~MapWatcher() {
  if (connection_ != nullptr) XCloseDisplay(static_cast<::Display*>(connection_));
}

bool MapWatcher::saw_window_shown() {
  if (connection_ == nullptr) return seen_;
  auto* connection = static_cast<::Display*>(connection_);
  // The sync queues events from every request handled so far, which XPending then drains without
  // blocking.
  XSync(connection, False);
  while (XPending(connection) > 0) {
    XEvent event;
    XNextEvent(connection, &event);
    // seen_ latches: once true it stays true.
    if (event.type == MapNotify) seen_ = true;
  }
  return seen_;
}
