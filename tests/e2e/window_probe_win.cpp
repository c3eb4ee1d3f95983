// A small Windows program for the tests of the Windows program under wine:
// it finds the top-level window with the title given as its argument and
// prints, in UTF-8, one line per row of its list view (the columns separated
// by tabs) after "row\t", one line per button after "button\t", and one line
// per text field after "edit\t". Texts are read whole, however long. The list
// view lives in the other process, so its rows are read through a buffer
// placed in that process's memory. Exit code 0 when the window was found, 1
// when not, 2 on a failure to read it.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cwchar>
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
  const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const LRESULT copied = SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(copied));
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

// A process handle, closed once.
class ProcessHandle {
 public:
  explicit ProcessHandle(DWORD pid)
      : handle_(OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid)) {}
  ~ProcessHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The list view tells no text length: a text that fills the buffer is read
// again with a larger one.
constexpr std::size_t kFirstTextChars = 1024;
constexpr std::size_t kMostTextChars = 1 << 20;

bool read_cell(HANDLE process, HWND list, int row, int column, std::wstring& cell) {
  for (std::size_t chars = kFirstTextChars; chars <= kMostTextChars; chars *= 2) {
    RemoteBuffer remote(process, sizeof(LVITEMW) + chars * sizeof(wchar_t));
    if (remote.get() == nullptr) return false;
    LVITEMW item{};
    item.iSubItem = column;
    item.cchTextMax = static_cast<int>(chars);
    item.pszText = reinterpret_cast<wchar_t*>(remote.get() + sizeof(LVITEMW));
    std::wstring text(chars, L'\0');
    if (!WriteProcessMemory(process, remote.get(), &item, sizeof item, nullptr)) return false;
    const LRESULT length = SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(remote.get()));
    if (length < 0 || static_cast<std::size_t>(length) >= chars ||
        !ReadProcessMemory(process, remote.get() + sizeof(LVITEMW), text.data(), chars * sizeof(wchar_t),
                           nullptr)) {
      return false;
    }
    if (static_cast<std::size_t>(length) + 1 < chars) {
      text.resize(static_cast<std::size_t>(length));
      cell = text;
      return true;
    }
  }
  return false;
}

bool read_rows(HWND list, std::vector<std::vector<std::wstring>>& rows) {
  DWORD pid = 0;
  GetWindowThreadProcessId(list, &pid);
  const ProcessHandle process(pid);
  if (process.get() == nullptr) return false;
  const HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  const int columns = header != nullptr ? static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 1;
  const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < count; ++row) {
    rows.emplace_back();
    for (int column = 0; column < columns; ++column) {
      if (!read_cell(process.get(), list, row, column, rows.back().emplace_back())) return false;
    }
  }
  return true;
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
    } else if (_wcsicmp(kind.c_str(), L"Button") == 0) {
      out += "button\t" + utf8(text_of(child)) + "\n";
    } else if (_wcsicmp(kind.c_str(), L"Edit") == 0) {
      out += "edit\t" + utf8(text_of(child)) + "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
