#pragma once
// Captures what the program logs while it lives: it installs a logger writing "LEVEL message"
// lines to memory as spdlog's default and puts the previous default back when it ends.

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace spdlog {
class logger;
}

namespace zarn::test_support {

// Thread-safe: the program may log from any thread while a test reads text().
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, "warning recovered node session ... key=value\n" and so on.
  std::string text() const;

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<std::ostringstream> out_;
  std::shared_ptr<std::mutex> mutex_;
};

}  // namespace zarn::test_support
