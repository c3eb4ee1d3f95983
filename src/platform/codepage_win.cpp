// The process's active code page (GetACP) at the file boundary. Decoding
// refuses bytes the code page does not define (MB_ERR_INVALID_CHARS); encoding
// refuses characters it cannot hold, taking no best-fit substitute.
#include "platform/codepage.h"

#include <windows.h>

namespace platform {
namespace {

std::optional<std::wstring> to_wide(UINT code_page, std::string_view bytes) {
  if (bytes.empty()) return std::wstring();
  const int size = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), n) != n) {
    return std::nullopt;
  }
  return wide;
}

std::optional<std::string> from_wide(UINT code_page, const std::wstring& wide) {
  if (wide.empty()) return std::string();
  // UTF-8 takes neither flag nor the used-default test; it holds every character.
  const bool utf8 = code_page == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  const int size = static_cast<int>(wide.size());
  BOOL used_default = FALSE;
  BOOL* used_default_ptr = utf8 ? nullptr : &used_default;
  const int n = WideCharToMultiByte(code_page, flags, wide.data(), size, nullptr, 0, nullptr, used_default_ptr);
  if (n <= 0 || used_default) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(code_page, flags, wide.data(), size, bytes.data(), n, nullptr, used_default_ptr) != n ||
      used_default) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::optional<std::string> ansi_to_utf8(std::string_view bytes) {
  const std::optional<std::wstring> wide = to_wide(GetACP(), bytes);
  if (!wide) return std::nullopt;
  return from_wide(CP_UTF8, *wide);
}

std::optional<std::string> utf8_to_ansi(std::string_view text) {
  const std::optional<std::wstring> wide = to_wide(CP_UTF8, text);
  if (!wide) return std::nullopt;
  return from_wide(GetACP(), *wide);
}

std::string ansi_code_page_name() {
  const UINT cp = GetACP();
  if (cp == 874 || (cp >= 1250 && cp <= 1258)) return "windows-" + std::to_string(cp);
  return std::to_string(cp);  // reports read "code page 932"
}

}  // namespace platform
