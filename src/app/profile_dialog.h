// The modal profile form: nine labelled single-line fields and "Save Profile".
// It only collects texts; it neither checks nor stores them. "Save Profile"
// ends it with wxID_OK; Escape and the close box end it with wxID_CANCEL.
#pragma once

#include <wx/dialog.h>

#include <string>
#include <utility>
#include <vector>

class wxTextCtrl;

// Field key to text, in insertion order.
using FieldValues = std::vector<std::pair<std::string, std::string>>;

// The label of the field that edits `key` ("Game Host" for "remote_host"), or
// the key itself for a key that no field edits.
std::string field_label(const std::string& key);

class ProfileDialog : public wxDialog {
 public:
  // `data` prefills the fields by key (the last entry wins when a key repeats);
  // keys that are not fields are ignored.
  ProfileDialog(wxWindow* parent, const wxString& title, const FieldValues& data = {});

  // The nine field keys with their current texts (UTF-8), unchanged, in field order.
  FieldValues get_values() const;

 private:
  void init_ui();
  void cancel_on_escape_and_close();

  FieldValues data;
  std::vector<std::pair<std::string, wxTextCtrl*>> ctrls;
};
