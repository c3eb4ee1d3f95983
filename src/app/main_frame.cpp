// The main window: layout, list drawing, bridge control and profile commands.
// A failure ends a handler at that step; the handler speaks one sentence that
// names what failed and passes the failure on unchanged, and the application
// object reports it on standard error.
#include "app/main_frame.h"

#include <wx/button.h>
#include <wx/event.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "app/profile_dialog.h"
#include "speech/nvda.h"

namespace {

wxString to_wx(const std::string& text) { return wxString::FromUTF8(text); }

// Takes the entry "name" out of the dialog's values; the rest stay in order.
std::string take_name(FieldValues& values) {
  auto it = std::find_if(values.begin(), values.end(), [](const auto& e) { return e.first == "name"; });
  if (it == values.end()) return {};
  std::string name = std::move(it->second);
  values.erase(it);
  return name;
}

// Tries the profile `name` with `values` on a scratch store first, so that a
// name or a value the store refuses fails before the real store changes. A
// name or a value that the profile file could not keep is named as the
// dialog names its field.
void check_accepted(const std::string& name, const FieldValues& values) {
  if (std::optional<std::string> why = profile_name_unkeepable(name)) {
    throw ProfileStoreError("the profile name " + *why);
  }
  for (const auto& [key, value] : values) {
    if (std::optional<std::string> why = profile_value_unkeepable(key, value)) {
      throw ProfileStoreError("the " + field_label(key) + " " + *why);
    }
  }
  ProfileStore scratch;
  scratch.add_section(name);
  for (const auto& [key, value] : values) scratch.set(name, key, value);
}

void store_values(ProfileStore& store, const std::string& name, const FieldValues& values) {
  for (const auto& [key, value] : values) store.set(name, key, value);
}

// The text of the failure being handled (call it only inside a catch block).
std::string current_failure_text() {
  try {
    throw;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

MainFrame::MainFrame()
    : wxFrame(nullptr, wxID_ANY, "Quillmoor", wxDefaultPosition, wxSize(500, 550)),
      config_file("multi_config.ini") {
  load_config();
  init_ui();
  refresh_list();
}

void MainFrame::load_config() { config_file.load(config); }

void MainFrame::init_ui() {
  auto* panel = new wxPanel(this);
  auto* vbox = new wxBoxSizer(wxVERTICAL);

  list = new wxListView(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                        wxLC_REPORT | wxBORDER_SUNKEN | wxLC_SINGLE_SEL);
  list->InsertColumn(0, "Profile", wxLIST_FORMAT_LEFT, 180);
  list->InsertColumn(1, "Status", wxLIST_FORMAT_LEFT, 120);
  list->InsertColumn(2, "Port", wxLIST_FORMAT_LEFT, 80);
  list->Bind(wxEVT_LIST_ITEM_SELECTED, &MainFrame::on_select, this);
  vbox->Add(list, 1, wxEXPAND | wxALL, 10);

  btn_action = new wxButton(panel, wxID_ANY, "Select a game from list");
  btn_action->Bind(wxEVT_BUTTON, &MainFrame::on_action, this);
  vbox->Add(btn_action, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

  auto* btn_hbox = new wxBoxSizer(wxHORIZONTAL);
  auto* btn_add = new wxButton(panel, wxID_ANY, "Add New");
  btn_add->Bind(wxEVT_BUTTON, &MainFrame::on_add, this);
  auto* btn_edit = new wxButton(panel, wxID_ANY, "Edit Selected");
  btn_edit->Bind(wxEVT_BUTTON, &MainFrame::on_edit, this);
  auto* btn_delete = new wxButton(panel, wxID_ANY, "Delete");
  btn_delete->Bind(wxEVT_BUTTON, &MainFrame::on_delete, this);
  btn_hbox->Add(btn_add, 1, wxEXPAND | wxALL, 5);
  btn_hbox->Add(btn_edit, 1, wxEXPAND | wxALL, 5);
  btn_hbox->Add(btn_delete, 1, wxEXPAND | wxALL, 5);
  vbox->Add(btn_hbox, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);

  panel->SetSizer(vbox);
}

void MainFrame::refresh_list(const std::string& last_selected) {
  list->DeleteAllItems();
  row_names.clear();
  for (const std::string& name : config.sections()) {
    const long row = list->InsertItem(list->GetItemCount(), to_wx(name));
    row_names.push_back(name);
    list->SetItem(row, 1, manager.is_running(name) ? "RUNNING" : "Stopped");
    list->SetItem(row, 2, to_wx(config.get(name, "local_port", "?")));
  }
  if (last_selected.empty()) return;
  const auto match = std::find(row_names.begin(), row_names.end(), last_selected);
  if (match != row_names.end()) select_row(static_cast<long>(match - row_names.begin()));
}

const std::string& MainFrame::name_of(long row) const { return row_names.at(static_cast<size_t>(row)); }

// The row also becomes the list's focused row, so that arrow keys go on from
// it; some list controls keep the focused row apart from the selection.
// Some toolkits raise the list's selection event for a selection made by the
// program and some do not; the toolkit's event is held back while the state is
// set and on_select is called once, directly, with an equivalent event.
void MainFrame::select_row(long row) {
  {
    wxEventBlocker hold_back(list, wxEVT_LIST_ITEM_SELECTED);
    const long state = wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED;
    list->SetItemState(row, state, state);
  }
  wxListItem item;
  item.SetId(row);
  item.SetText(to_wx(name_of(row)));
  wxListEvent event(wxEVT_LIST_ITEM_SELECTED, list->GetId());
  event.SetEventObject(list);
  event.m_itemIndex = row;
  event.m_item = item;
  on_select(event);
}

// The innermost action names the failure; the outermost one speaks it, once,
// and clears the name for the next handler.
template <class Step>
void MainFrame::announcing_failure(std::string_view action, Step&& step) {
  const std::string_view outer = failing_action;
  failing_action = action;
  try {
    step();
  } catch (...) {
    if (outer.empty()) {
      nvda::speak("Could not " + std::string(failing_action) + ": " + current_failure_text() + ".");
      failing_action = {};
    }
    throw;
  }
  failing_action = outer;
}

void MainFrame::on_select(wxListEvent& event) {
  announcing_failure("select the profile", [&] {
    const std::string& name = name_of(event.GetIndex());
    const bool running = manager.is_running(name);
    btn_action->SetLabelText(to_wx((running ? "Stop " : "Start ") + name));
    nvda::speak(name + " is " + (running ? "running" : "stopped"));
  });
}

void MainFrame::on_action(wxCommandEvent&) {
  announcing_failure("start or stop the bridge", [&] {
    const long row = list->GetFirstSelected();
    if (row == -1) return;
    const std::string name = name_of(row);
    if (manager.is_running(name)) {
      announcing_failure("stop the bridge", [&] { manager.stop(name); });
    } else {
      announcing_failure("start the bridge", [&] { manager.start(name, config[name]); });
    }
    refresh_list(name);
  });
}

void MainFrame::on_add(wxCommandEvent&) {
  announcing_failure("add the profile", [&] {
    auto* dlg = new ProfileDialog(this, "Add New Profile");
    if (dlg->ShowModal() == wxID_OK) {
      FieldValues values = dlg->get_values();
      const std::string name = take_name(values);
      if (!name.empty()) {
        check_accepted(name, values);
        if (!config.has_section(name)) config.add_section(name);
        store_values(config, name, values);
        save_to_disk();
        refresh_list(name);
        nvda::speak("Profile " + name + " added.");
      }
    }
    dlg->Destroy();
  });
}

void MainFrame::on_edit(wxCommandEvent&) {
  announcing_failure("edit the profile", [&] {
    const long row = list->GetFirstSelected();
    if (row == -1) return;
    const std::string name = name_of(row);

    FieldValues old_data = config.items(name);
    auto own_name =
        std::find_if(old_data.begin(), old_data.end(), [](const auto& e) { return e.first == "name"; });
    if (own_name != old_data.end()) {
      own_name->second = name;
    } else {
      old_data.emplace_back("name", name);
    }

    auto* dlg = new ProfileDialog(this, to_wx("Edit " + name), old_data);
    if (dlg->ShowModal() == wxID_OK) {
      FieldValues values = dlg->get_values();
      const std::string new_name = take_name(values);
      if (!new_name.empty()) {
        check_accepted(new_name, values);
        if (new_name != name) {
          config.remove_section(name);
          if (!config.has_section(new_name)) config.add_section(new_name);
        }
        store_values(config, new_name, values);
        save_to_disk();
        refresh_list(new_name);
        nvda::speak("Profile " + new_name + " updated.");
      }
    }
    dlg->Destroy();
  });
}

void MainFrame::on_delete(wxCommandEvent&) {
  announcing_failure("delete the profile", [&] {
    const long row = list->GetFirstSelected();
    if (row == -1) return;
    const std::string name = name_of(row);
    if (manager.is_running(name)) {
      nvda::speak("Stop the bridge before deleting.");
      return;
    }
    config.remove_section(name);
    save_to_disk();
    refresh_list();
    nvda::speak("Profile " + name + " deleted.");
  });
}

void MainFrame::save_to_disk() {
  announcing_failure("save the profiles", [&] { config_file.save(config); });
}
