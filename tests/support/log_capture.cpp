/*
 * Replaces spdlog's default logger with one that formats each record into a string stream, and
 * puts the earlier logger back at the end. Stream and mutex are held by shared pointers, so a
 * logger kept elsewhere can still write after the capture is gone.
 */
#include "tests/support/log_capture.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace zarn::test_support {
namespace {

// Writes under the capture's own lock so that text() never reads a half-written line.
class LockedOstreamSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LockedOstreamSink(std::shared_ptr<std::ostringstream> out, std::shared_ptr<std::mutex> mutex)
      : out_(std::move(out)), mutex_(std::move(mutex)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // This mutex_ hides the one of base_sink, which is already held during this call; text() can
    // take only this one.
    const std::lock_guard lock(*mutex_);
    out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<std::ostringstream> out_;
  std::shared_ptr<std::mutex> mutex_;
};

}  // namespace

LogCapture::LogCapture()
    : previous_(spdlog::default_logger()),
      out_(std::make_shared<std::ostringstream>()),
      mutex_(std::make_shared<std::mutex>()) {
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<LockedOstreamSink>(out_, mutex_));
  logger->set_pattern("%l %v");
  // A new logger starts at info, which would drop debug and trace lines.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::string LogCapture::text() const {
  const std::lock_guard lock(*mutex_);
  return out_->str();
}

}  // namespace zarn::test_support
