// The application object and the failure report.
#include "app/vantrel_app.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace {

// The failure's dynamic type: under GCC or Clang the mangled typeid name is demangled, and the raw
// name stands whenever demangling fails (nonzero status or a null result); std::free releases the
// demangled buffer.
std::string kind_of(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
#if defined(__GNUG__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  if (status == 0 && readable) return readable.get();
#endif
  return mangled;
}

void write_report(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void report_current_failure(std::string_view context) {
  std::string report(context);
  try {
    // Rethrowing the failure in hand lets the clauses below sort it by type; an out_of_range with
    // text "local_port" reported as "Start-up failed" gives the line "Start-up failed:
    // std::out_of_range: local_port".
    throw;
  } catch (const std::exception& failure) {
    report += ": " + kind_of(failure) + ": " + failure.what() + "\n";
  } catch (...) {
    report += ": unknown failure\n";
  }
  write_report(report);
}

bool App::OnExceptionInMainLoop() {
  report_current_failure("Failure in a window handler");
  return true;
}
