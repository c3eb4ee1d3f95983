// The main window: the profile list with each profile's state and local port,
// the Start/Stop action button for the selected profile, and the commands that
// add, edit and delete profiles. It owns the bridge manager and the profile
// store for the whole run of the process.
#pragma once

#include <wx/frame.h>

#include <string>
#include <string_view>
#include <vector>

#include "profiles/profile_file.h"
#include "profiles/profile_store.h"
#include "bridge/bridge_manager.h"

class wxButton;
class wxCommandEvent;
class wxListEvent;
class wxListView;

class MainFrame : public wxFrame {
 public:
  // Builds the window and draws the list once; start-up shows it. Throws
  // ProfileFileError when the profile file cannot be decoded or parsed.
  MainFrame();

  void load_config();
  void init_ui();
  // Redraws every row from the store; then, when `last_selected` is not empty,
  // selects the first row of exactly that name and makes it the list's
  // focused row; the selection runs on_select once before this returns. The
  // names of the rows are kept in `row_names`.
  void refresh_list(const std::string& last_selected = {});
  void on_select(wxListEvent& event);
  void on_action(wxCommandEvent& event);
  void on_add(wxCommandEvent& event);
  void on_edit(wxCommandEvent& event);
  void on_delete(wxCommandEvent& event);
  void save_to_disk();

  BridgeManager manager;
  ProfileStore config;
  ProfileFile config_file;
  wxListView* list = nullptr;
  wxButton* btn_action = nullptr;

 private:
  void select_row(long row);
  // Runs `step`. When a failure escapes it, speaks "Could not <action>:
  // <reason>." and passes the failure on; within a nested step, the innermost
  // action is the one named, and the sentence is spoken once.
  template <class Step>
  void announcing_failure(std::string_view action, Step&& step);
  // The profile name of a row, as the window drew it.
  const std::string& name_of(long row) const;

  // The name of each row, in row order. A list control may hand a row's text
  // back shortened, so names are never read back from it.
  std::vector<std::string> row_names;
  // The action named if the step under way fails; empty between handlers.
  std::string_view failing_action;
};
