// The profile form shown by the add and edit commands: a fixed grid of labelled
// text fields over one "Save Profile" button carrying wxID_OK, so the
// toolkit's own dialog handling ends the modal run. Texts go in and come out
// as UTF-8, untouched.
//
// Escape and the close box must cancel. Left alone, the toolkit maps both to
// the only button there is, "Save Profile", and a dismissed form would be
// stored; so both end the dialog with wxID_CANCEL instead.
#include "app/profile_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <array>
#include <string_view>

namespace {

struct Field {
  const char* label;
  const char* key;
};

// Screen rows, creation order and the order of get_values().
constexpr std::array<Field, 9> fields{{
    {"Profile Name", "name"},
    {"Local Port", "local_port"},
    {"Game Host", "remote_host"},
    {"Game Port", "remote_port"},
    {"Proxy IP", "p_host"},
    {"Proxy Port", "p_port"},
    {"Proxy User", "p_user"},
    {"Proxy Pass", "p_pass"},
    {"Keep-Alive (Seconds)", "ka_sec"},
}};

long style_for(std::string_view key) {
  return key.find("pass") != std::string_view::npos ? wxTE_PASSWORD : 0;
}

// The text held under `key` (the last entry when a key repeats), else the
// field's default: "30" seconds of keep-alive, empty for everything else.
std::string prefill_for(const FieldValues& data, std::string_view key) {
  for (auto it = data.rbegin(); it != data.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return key == "ka_sec" ? "30" : "";
}

}  // namespace

std::string field_label(const std::string& key) {
  for (const Field& field : fields) {
    if (key == field.key) return field.label;
  }
  return key;
}

ProfileDialog::ProfileDialog(wxWindow* parent, const wxString& title, const FieldValues& data)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxSize(400, 550)),
      data(data) {
  init_ui();
  cancel_on_escape_and_close();
}

void ProfileDialog::init_ui() {
  auto* vbox = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(9, 2, 10, 10);
  grid->AddGrowableCol(1, 1);
  ctrls.clear();

  for (const Field& field : fields) {
    auto* label = new wxStaticText(this, wxID_ANY, field.label);
    const long style = style_for(field.key);
    const std::string prefill = prefill_for(data, field.key);
    auto* ctrl = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(prefill), wxDefaultPosition,
                                wxDefaultSize, style);
    grid->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(ctrl, 1, wxEXPAND);
    ctrls.emplace_back(field.key, ctrl);
  }
  vbox->Add(grid, 1, wxALL | wxEXPAND, 15);

  auto* btn_save = new wxButton(this, wxID_OK, "Save Profile");
  vbox->Add(btn_save, 0, wxALL | wxALIGN_CENTER, 10);

  SetSizer(vbox);
}

void ProfileDialog::cancel_on_escape_and_close() {
  // With an escape id that no button carries, a close ends with wxID_CANCEL.
  SetEscapeId(wxID_CANCEL);
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE && !event.HasAnyModifiers()) {
      Close();
    } else {
      event.Skip();
    }
  });
}

FieldValues ProfileDialog::get_values() const {
  FieldValues values;
  values.reserve(ctrls.size());
  for (const auto& [key, ctrl] : ctrls) {
    values.emplace_back(key, ctrl->GetValue().utf8_string());
  }
  return values;
}
