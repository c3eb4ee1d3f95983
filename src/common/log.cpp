// Named loggers: error records to standard error, the rest dropped.
#include "common/log.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace logging {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::shared_ptr<const RecordObserver> observer;
};

Registry& registry() {
  // Never destroyed: detached threads may log while the process exits.
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<const RecordObserver> current_observer() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.observer;
}

void write_to_stderr(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  // One write per record so lines from several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void Logger::log(Level level, std::string_view message) const {
  if (auto observer = current_observer()) {
    (*observer)(name_, level, std::string(message));
  }
  if (level == Level::error) write_to_stderr(message);
}

bool Logger::wants(Level level) const {
  return level == Level::error || current_observer() != nullptr;
}

Logger& get_logger(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    it = r.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *it->second;
}

void set_record_observer(RecordObserver observer) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.observer = observer ? std::make_shared<const RecordObserver>(std::move(observer)) : nullptr;
}

}  // namespace logging
