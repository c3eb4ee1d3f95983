// The profile file's code page at the file boundary: the system's ANSI code
// page on Windows (the process's active code page), windows-1252 elsewhere.
// Inside the program every text is UTF-8. Neither conversion guesses: a byte
// that the code page does not define, or a character it cannot hold, fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// UTF-8 text of code page bytes; nullopt when a byte is not defined.
std::optional<std::string> ansi_to_utf8(std::string_view bytes);

// Code page bytes of UTF-8 text; nullopt when a character cannot be held (no
// best-fit substitute is taken) or the text is not well-formed UTF-8.
std::optional<std::string> utf8_to_ansi(std::string_view text);

// A name of the code page for reports, such as "windows-1252".
std::string ansi_code_page_name();

}  // namespace platform
