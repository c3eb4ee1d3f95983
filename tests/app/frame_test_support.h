// Shared pieces of the main-window tests: the toolkit on a private X server
// with the program's own application object, a temporary working directory,
// the spoken texts (the announcer's console lines on standard output), a
// stand-in user for the modal profile dialog, and readers for the list.
#pragma once

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/modalhook.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/main_frame.h"
#include "app/profile_dialog.h"
#include "app/vantrel_app.h"
#include "xvfb_environment.h"
#include "../support/port_candidates.h"

namespace frame_test {

// The toolkit, started once per test binary on the private X server, with the
// program's application object so that failures in handlers are handled as
// in the program.
class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    wxApp::SetInstance(new App);
    static char arg0[] = "vantrel_test";
    static char* argv[] = {arg0, nullptr};
    int argc = 1;
    ASSERT_TRUE(wxEntryStart(argc, argv));
    wxSetAssertHandler(&fail_on_assert);
  }
  void TearDown() override { wxEntryCleanup(); }

 private:
  static void fail_on_assert(const wxString& file, int line, const wxString& func, const wxString& cond,
                             const wxString& msg) {
    ADD_FAILURE() << "toolkit assertion " << cond << " in " << func << " at " << file << ":" << line << ": "
                  << msg;
  }
};

inline void register_environments() {
  ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);
  ::testing::AddGlobalTestEnvironment(new WxEnvironment);
}

// A fresh temporary directory that is the working directory while it lives.
class WorkingDirectory {
 public:
  WorkingDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-frame-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~WorkingDirectory() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Lines joined with CR LF, each ended by it, as the profile file holds them.
inline std::string crlf(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// The texts handed to the announcer; without the controller library each one
// is a console line on standard output.
class SpokenTexts {
 public:
  // Standard output goes to a temporary file from here on, so that no line
  // written by another thread is missed between two reads.
  SpokenTexts() {
    std::fflush(stdout);
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-stdout-XXXXXX").string();
    capture_fd_ = mkstemp(pattern.data());
    unlink(pattern.c_str());
    real_stdout_ = dup(STDOUT_FILENO);
    dup2(capture_fd_, STDOUT_FILENO);
  }
  ~SpokenTexts() {
    take();
    std::fflush(stdout);
    dup2(real_stdout_, STDOUT_FILENO);
    close(real_stdout_);
    close(capture_fd_);
  }
  // The texts spoken since the last call, in order. Other output (test
  // failures among it) is passed on to the real standard output.
  std::vector<std::string> take() {
    std::fflush(stdout);
    std::vector<std::string> texts;
    const std::string prefix = "Simulated Speak (NVDA not loaded): ";
    char buffer[4096];
    ssize_t got;
    while ((got = pread(capture_fd_, buffer, sizeof buffer, offset_)) > 0) {
      pending_.append(buffer, static_cast<size_t>(got));
      offset_ += got;
    }
    for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
      const std::string line = pending_.substr(0, end);
      if (line.rfind(prefix, 0) == 0) {
        texts.push_back(line.substr(prefix.size()));
      } else {
        const std::string echoed = line + "\n";
        [[maybe_unused]] ssize_t ignored = write(real_stdout_, echoed.data(), echoed.size());
      }
    }
    return texts;
  }

 private:
  int capture_fd_ = -1;
  int real_stdout_ = -1;
  off_t offset_ = 0;
  std::string pending_;
};

// Stands in for the user of the next modal ProfileDialog: records what the
// dialog showed, types the given texts into its fields (by key) and ends the
// modal run with `result` without showing the dialog.
class DialogUser : public wxModalDialogHook {
 public:
  explicit DialogUser(int result, FieldValues typed = {}) : result_(result), typed_(std::move(typed)) {
    Register();
  }
  ~DialogUser() override { Unregister(); }

  int shown = 0;
  wxString title;
  FieldValues shown_values;  // the fields' texts as the dialog opened
  wxWeakRef<wxDialog> dialog;

  // True when the last dialog is gone or waits for destruction.
  bool dialog_destroyed() const {
    return !dialog || wxTheApp->IsScheduledForDestruction(dialog.get());
  }

 protected:
  int Enter(wxDialog* dlg) override {
    auto* profile_dialog = dynamic_cast<ProfileDialog*>(dlg);
    if (profile_dialog == nullptr) {
      ADD_FAILURE() << "unexpected dialog " << dlg->GetTitle();
      return wxID_CANCEL;
    }
    ++shown;
    title = dlg->GetTitle();
    dialog = dlg;
    shown_values = profile_dialog->get_values();
    type_into(dlg);
    return result_;
  }
  void Exit(wxDialog*) override {}

 private:
  void type_into(wxDialog* dlg) {
    std::vector<wxTextCtrl*> fields;
    for (wxWindow* child : dlg->GetChildren()) {
      if (auto* field = dynamic_cast<wxTextCtrl*>(child)) fields.push_back(field);
    }
    ASSERT_EQ(fields.size(), shown_values.size());
    for (const auto& [key, text] : typed_) {
      bool found = false;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (shown_values[i].first == key) {
          fields[i]->ChangeValue(wxString::FromUTF8(text));
          found = true;
        }
      }
      EXPECT_TRUE(found) << "no field " << key;
    }
  }

  int result_;
  FieldValues typed_;
};

using Row = std::array<std::string, 3>;

inline std::vector<Row> rows(const wxListCtrl& list) {
  std::vector<Row> result;
  for (long i = 0; i < list.GetItemCount(); ++i) {
    Row row;
    for (int col = 0; col < 3; ++col) row[col] = list.GetItemText(i, col).utf8_string();
    result.push_back(row);
  }
  return result;
}

// Indexes of the selected rows.
inline std::vector<long> selected_rows(const wxListCtrl& list) {
  std::vector<long> result;
  for (long i = -1; (i = list.GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) != -1;) result.push_back(i);
  return result;
}

// Runs the event loop until `done` holds; false when it never does.
inline bool pump_until(const std::function<bool()>& done, int rounds = 2000) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    wxTheApp->Yield(true);
    wxMilliSleep(5);
  }
  return done();
}

// Collects spoken texts until `count` have arrived (or a long while passed).
inline std::vector<std::string> hear(SpokenTexts& speech, size_t count) {
  std::vector<std::string> heard;
  pump_until([&] {
    for (auto& text : speech.take()) heard.push_back(text);
    return heard.size() >= count;
  });
  return heard;
}

}  // namespace frame_test

namespace frame_test {

// A loopback port that was free a moment ago.
inline int free_port() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(test_ports::next_candidate());
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (bound) return ntohs(addr.sin_port);
  }
  return 0;
}

// Whether something accepts a TCP connection at 127.0.0.1:port right now.
inline bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

}  // namespace frame_test
