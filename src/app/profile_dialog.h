// The modal profile form: nine labelled single-line fields and "Save Profile".
// It only collects texts; it neither checks nor stores them.
#pragma once

#include <wx/dialog.h>

#include <string>
#include <utility>
#include <vector>

class wxTextCtrl;

// Field key to text, in insertion order.
using FieldValues = std::vector<std::pair<std::string, std::string>>;

class ProfileDialog : public wxDialog {
 public:
  // `data` prefills the fields by key; keys that are not fields are ignored.
  ProfileDialog(wxWindow* parent, const wxString& title, const FieldValues& data = {});

  // The nine field keys with their current texts (UTF-8), unchanged, in field order.
  FieldValues get_values() const;

 private:
  void init_ui();

  FieldValues data;
  std::vector<std::pair<std::string, wxTextCtrl*>> ctrls;
};
