// Vantrel, the entry point: speech start-up, the application object, the main
// window and the event loop, in that order. A start-up failure is reported on
// standard error, spoken in one sentence (the Windows program has no console
// to show the report), and ends the process with exit code 1 before any window
// is shown; closing the window ends it with 0.
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/main_frame.h"
#include "app/vantrel_app.h"
#include "profiles/profile_store.h"
#include "platform/std_streams.h"
#include "speech/nvda.h"

// Kinds of start-up failure named in the report, besides the profile file's.
class ToolkitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace {

// The application object, created with the toolkit's defaults. The program
// takes no arguments, so the toolkit is given none either.
void create_app() {
  wxApp::SetInstance(new App);
  static char program[] = "vantrel";
  static char* argv[] = {program, nullptr};
  int argc = 1;
  if (!wxEntryStart(argc, argv)) throw ToolkitError("the toolkit could not be initialised; there may be no display");
}

MainFrame* create_main_window() {
  auto* frame = new MainFrame;
  if (frame->GetHandle() == nullptr) throw WindowError("the main window could not be created");
  return frame;
}

// The failure being handled (call it only inside a catch block) as one
// sentence to speak. A profile file that cannot be read is named with its
// first bad line; the report on standard error names every one.
std::string start_up_failure_sentence() {
  std::string reason;
  try {
    throw;
  } catch (const ProfileFileError& failure) {
    reason = failure.file();
    const auto& problems = failure.problems();
    if (!problems.empty()) {
      reason += ", line " + std::to_string(problems.front().line) + ": " + problems.front().what;
      if (problems.size() == 2) reason += ", and one more line cannot be read";
      if (problems.size() > 2) {
        reason += ", and " + std::to_string(problems.size() - 1) + " more lines cannot be read";
      }
    }
  } catch (const std::exception& failure) {
    reason = failure.what();
  } catch (...) {
    reason = "unknown failure";
  }
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return "Vantrel cannot start: " + reason + ".";
}

// Background threads (listeners, relays, speech) may still be running and use
// the bridge manager's state, the profile store and the speech library. The
// process ends here without tearing any of them down or running static
// destructors under those threads; the operating system closes their sockets.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int Vantrel() {
  platform::attach_missing_std_streams();
  platform::ignore_broken_pipes();
  nvda::start_up();
  try {
    create_app();
    create_main_window()->Show();
  } catch (...) {
    report_current_failure("Start-up failed");
    try {
      nvda::speak_and_wait(start_up_failure_sentence());
    } catch (...) {
      // Out of memory for the sentence: the report above stands alone.
    }
    end_process(1);
  }
  wxTheApp->OnRun();
  end_process(0);
}

int main() { return Vantrel(); }
