// Windows' IdnToAscii.
#include "platform/idna.h"

#include <windows.h>

namespace platform {
namespace {

// Converts UTF-8 to UTF-16 in two passes: the call with a null buffer gives the length in wchar_t,
// and the second call fills a string of that length. MB_ERR_INVALID_CHARS makes malformed UTF-8
// fail with 0, which becomes nullopt.
std::optional<std::wstring> widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                              nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

}  // namespace

std::optional<std::string> idna_label_to_ascii(std::string_view utf8_label) {
  std::optional<std::wstring> wide = widen(utf8_label);
  // An empty label or malformed UTF-8 gives nullopt before IdnToAscii is called.
  if (!wide || wide->empty()) return std::nullopt;
  int n = IdnToAscii(IDN_ALLOW_UNASSIGNED, wide->c_str(), static_cast<int>(wide->size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring ascii(static_cast<std::size_t>(n), L'\0');
  n = IdnToAscii(IDN_ALLOW_UNASSIGNED, wide->c_str(), static_cast<int>(wide->size()), ascii.data(), n);
  if (n <= 0) return std::nullopt;
  ascii.resize(static_cast<std::size_t>(n));
  std::string out;
  for (wchar_t c : ascii) {
    // A code unit above 0x7F means the result is not ASCII, so the label is refused rather than
    // cut down to char.
    if (c > 0x7F) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace platform
