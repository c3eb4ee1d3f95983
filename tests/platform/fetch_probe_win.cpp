// One HTTPS fetch through the Windows layer, for windows_fetch_test on the
// build machine, whose test server this program cannot host:
//   fetch_probe.exe URL CA-FILE TOTAL-MS
// prints the milliseconds the fetch took, then "ok" or its failure.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/https_fetch.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fetch_probe URL CA-FILE TOTAL-MS\n");
    return 2;
  }
  wchar_t temp_folder[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp_folder);
  const std::filesystem::path destination = platform::create_unique_file(temp_folder, "fetch-probe");

  platform::FetchOptions options;
  options.extra_ca_file = argv[2];
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::milliseconds(std::stoi(argv[3]));
  std::string outcome = "ok";
  const auto start = std::chrono::steady_clock::now();
  try {
    platform::https_fetch(argv[1], destination, options);
  } catch (const std::runtime_error& failure) {
    outcome = failure.what();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::error_code ignored;
  std::filesystem::remove(destination, ignored);
  std::printf("%lld\n%s\n", static_cast<long long>(took.count()), outcome.c_str());
  return 0;
}
