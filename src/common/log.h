// Named loggers in the spirit of a plain logging module with no configuration:
// error records are written to standard error as the bare message and a line
// end; debug and info records are dropped. Tests can watch every record,
// dropped or not, through a record observer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace logging {

enum class Level { debug, info, error };

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void log(Level level, std::string_view message) const;
  // True when a record of this level goes anywhere (a writer or an observer),
  // so callers can skip building texts that nobody reads.
  bool wants(Level level) const;

 private:
  std::string name_;
};

// The logger of that name; the same object for the life of the process.
Logger& get_logger(std::string_view name);

// Called for every record of every logger, before the level filter.
using RecordObserver =
    std::function<void(const std::string& logger, Level level, const std::string& message)>;

// Installs an observer (replacing any earlier one); an empty function removes it.
// Meant for tests.
void set_record_observer(RecordObserver observer);

}  // namespace logging
