// The application object and the failure report that start-up and the event
// loop write to standard error.
#pragma once

#include <wx/app.h>

#include <string_view>

class App : public wxApp {
 public:
  // A failure that escapes a window handler is reported and the event loop
  // goes on, so the window stays in use.
  bool OnExceptionInMainLoop() override;
};

// Writes the failure being handled (call it only inside a catch block) to
// standard error: `context`, the kind of failure and its text.
void report_current_failure(std::string_view context);
