// A small Windows program for the tests of the Windows program under wine:
// it finds the top-level window with the title given as its argument and
// prints, in UTF-8, one line per row of its list view (the columns separated
// by tabs) after "row\t", and one line per button after "button\t". The
// list view lives in the other process, so its rows are read through a
// buffer placed in that process's memory. Exit code 0 when the window was
// found, 1 when not, 2 on a failure to read it.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                      nullptr);
  return bytes;
}

std::wstring class_of(HWND window) {
  wchar_t name[128] = {};
  GetClassNameW(window, name, 128);
  return name;
}

// WM_GETTEXT is copied between processes by the system itself.
std::wstring text_of(HWND window) {
  wchar_t text[512] = {};
  SendMessageW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text));
  return text;
}

std::vector<HWND> children(HWND parent) {
  std::vector<HWND> found;
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Memory in the list view's process, released with it.
class RemoteBuffer {
 public:
  RemoteBuffer(HANDLE process, std::size_t size)
      : process_(process), address_(VirtualAllocEx(process, nullptr, size, MEM_COMMIT, PAGE_READWRITE)) {}
  ~RemoteBuffer() {
    if (address_ != nullptr) VirtualFreeEx(process_, address_, 0, MEM_RELEASE);
  }
  RemoteBuffer(const RemoteBuffer&) = delete;
  RemoteBuffer& operator=(const RemoteBuffer&) = delete;
  char* get() const { return static_cast<char*>(address_); }

 private:
  HANDLE process_;
  void* address_;
};

constexpr int kTextChars = 512;

bool read_rows(HWND list, std::vector<std::vector<std::wstring>>& rows) {
  DWORD pid = 0;
  GetWindowThreadProcessId(list, &pid);
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (process == nullptr) return false;
  bool ok = true;
  {
    RemoteBuffer remote(process, sizeof(LVITEMW) + kTextChars * sizeof(wchar_t));
    ok = remote.get() != nullptr;
    const HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    const int columns = header != nullptr ? static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 1;
    const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; ok && row < count; ++row) {
      rows.emplace_back();
      for (int column = 0; ok && column < columns; ++column) {
        LVITEMW item{};
        item.iSubItem = column;
        item.cchTextMax = kTextChars;
        item.pszText = reinterpret_cast<wchar_t*>(remote.get() + sizeof(LVITEMW));
        wchar_t text[kTextChars] = {};
        ok = WriteProcessMemory(process, remote.get(), &item, sizeof item, nullptr) &&
             SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(remote.get())) >= 0 &&
             ReadProcessMemory(process, remote.get() + sizeof(LVITEMW), text, sizeof text, nullptr);
        text[kTextChars - 1] = L'\0';
        rows.back().push_back(text);
      }
    }
  }
  CloseHandle(process);
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: window_probe <window title>\n", stderr);
    return 2;
  }
  const HWND window = FindWindowW(nullptr, argv[1]);
  if (window == nullptr || !IsWindowVisible(window)) return 1;
  std::string out;
  for (HWND child : children(window)) {
    const std::wstring kind = class_of(child);
    if (kind == WC_LISTVIEWW) {
      std::vector<std::vector<std::wstring>> rows;
      if (!read_rows(child, rows)) return 2;
      for (const auto& row : rows) {
        out += "row";
        for (const std::wstring& cell : row) out += "\t" + utf8(cell);
        out += "\n";
      }
    } else if (kind == L"Button") {
      out += "button\t" + utf8(text_of(child)) + "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
