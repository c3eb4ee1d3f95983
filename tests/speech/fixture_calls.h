// Reads what the controller-library fixture recorded beside itself.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fixture {

inline constexpr const char* kCallsFile = "nvda_calls.txt";

struct Call {
  std::string kind;    // "cancel" or "speak"
  std::string thread;  // the calling thread, as the fixture named it
  std::string text;    // speak only: the text, unescaped, as UTF-8
  bool operator==(const Call&) const = default;
};

// The calling thread's name as the fixture writes it.
inline std::string current_thread_name() {
#ifdef _WIN32
  return std::to_string(GetCurrentThreadId());
#else
  return std::to_string(static_cast<unsigned long long>(pthread_self()));
#endif
}

inline std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The calls recorded by a fixture loaded from `folder`, in the order made.
// Only whole lines count, so a line being written is not read half.
inline std::vector<Call> read_calls(const std::filesystem::path& folder) {
  std::ifstream in(folder / kCallsFile, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Call> calls;
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = content.substr(start, end - start);
    Call call;
    size_t first = line.find(' ');
    call.kind = line.substr(0, first);
    if (first != std::string::npos) {
      size_t second = line.find(' ', first + 1);
      call.thread = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      if (second != std::string::npos) call.text = unescape(line.substr(second + 1));
    }
    calls.push_back(call);
  }
  return calls;
}

}  // namespace fixture
