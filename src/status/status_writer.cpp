#include "src/status/status_writer.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/paths/atomic_write.hpp"
#include "src/paths/paths.hpp"

namespace zarn::status {

namespace asio = boost::asio;

namespace {

// The parts of a snapshot that a comparison leaves aside: its time stamps, and an active issue
// seen again, with its count, evidence and detail (a host rule refreshes its issue at every
// heartbeat while the condition lasts, with the figures of the moment). Its severity, title or
// message changing is news.
struct IssueStamps {
  UtcTime last_seen_at;
  std::uint32_t occurrence_count = 0;
  std::map<std::string, std::string> evidence;
  std::optional<std::string> technical_detail;
};

struct TimeStamps {
  UtcTime updated_at;
  std::optional<UtcTime> last_success_at;
  std::optional<UtcTime> last_error_at;
  std::optional<UtcTime> generated_at;  // of the diagnostics, when there are some
  std::vector<IssueStamps> issues;
};

TimeStamps time_stamps_of(const models::AgentStatusSnapshot& s) {
  TimeStamps stamps{.updated_at = s.updated_at,
                    .last_success_at = s.last_control_plane_success_at,
                    .last_error_at = s.last_control_plane_error_at,
                    .generated_at = std::nullopt,
                    .issues = {}};
  if (s.diagnostics) {
    stamps.generated_at = s.diagnostics->generated_at;
    for (const auto& issue : s.diagnostics->active_issues) {
      stamps.issues.push_back({issue.last_seen_at, issue.occurrence_count, issue.evidence, issue.technical_detail});
    }
  }
  return stamps;
}

// Exchanges the stamps of `s` with `stamps`, as far as both have them; done twice, it leaves
// both as they were.
void swap_time_stamps(models::AgentStatusSnapshot& s, TimeStamps& stamps) {
  std::swap(s.updated_at, stamps.updated_at);
  std::swap(s.last_control_plane_success_at, stamps.last_success_at);
  std::swap(s.last_control_plane_error_at, stamps.last_error_at);
  if (!s.diagnostics || !stamps.generated_at) return;
  std::swap(s.diagnostics->generated_at, *stamps.generated_at);
  auto& issues = s.diagnostics->active_issues;
  for (std::size_t i = 0; i < issues.size() && i < stamps.issues.size(); ++i) {
    std::swap(issues[i].last_seen_at, stamps.issues[i].last_seen_at);
    std::swap(issues[i].occurrence_count, stamps.issues[i].occurrence_count);
    std::swap(issues[i].evidence, stamps.issues[i].evidence);
    std::swap(issues[i].technical_detail, stamps.issues[i].technical_detail);
  }
}

// Whether `now` says what `written` says, the stamps above aside. Compared in place, with the
// stamps of `written` swapped in and back out: a copy of the whole snapshot (its diagnostics
// and their events) costs more than the rest of the change that asks.
bool differs_only_in_time_stamps(models::AgentStatusSnapshot& now, const models::AgentStatusSnapshot& written) {
  TimeStamps stamps = time_stamps_of(written);
  swap_time_stamps(now, stamps);
  const bool same = now == written;
  swap_time_stamps(now, stamps);
  return same;
}

// The file is readable by every user of the host, and a control-plane URL may carry a
// password ("https://ops:pw@host"): its URLs are kept with their user-info masked, in memory
// as in the file, whoever recorded them.
void mask_control_plane_urls(models::AgentStatusSnapshot& s) {
  for (auto& url : s.control_planes) url = text::mask_url_credentials(url);
  for (auto* field : {&s.active_control_plane, &s.last_control_plane_error}) {
    if (*field) **field = text::mask_url_credentials(**field);
  }
  if (s.last_observed_control_plane_tls) {
    auto& base_url = s.last_observed_control_plane_tls->base_url;
    base_url = text::mask_url_credentials(base_url);
  }
}

}  // namespace

std::shared_ptr<AgentStatusWriter> AgentStatusWriter::create(std::filesystem::path path,
                                                             models::AgentStatusSnapshot first,
                                                             std::chrono::nanoseconds time_stamp_refresh,
                                                             std::optional<boost::asio::any_io_executor> file_executor) {
  mask_control_plane_urls(first);
  const std::string content = wire::to_json_pretty(first);
  std::shared_ptr<AgentStatusWriter> writer(
      new AgentStatusWriter(std::move(path), std::move(first), time_stamp_refresh, std::move(file_executor)));
  writer->write(0, content);
  writer->written_snapshot_ = writer->snapshot_;
  writer->written_at_ = std::chrono::steady_clock::now();
  return writer;
}

AgentStatusWriter::AgentStatusWriter(std::filesystem::path path, models::AgentStatusSnapshot first,
                                     std::chrono::nanoseconds time_stamp_refresh,
                                     std::optional<boost::asio::any_io_executor> file_executor)
    : path_(std::move(path)),
      time_stamp_refresh_(time_stamp_refresh),
      file_executor_(std::move(file_executor)),
      snapshot_(std::move(first)) {}

void AgentStatusWriter::mutate(const Change& change) {
  std::string content;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(snapshot_mutex_);
    if (poisoned_) throw Error("agent status writer lock is poisoned");
    try {
      change(snapshot_);
      mask_control_plane_urls(snapshot_);
    } catch (...) {
      // The snapshot may be half changed; no later change may build on it.
      poisoned_ = true;
      throw;
    }
    snapshot_.updated_at = UtcTime::now();
    const auto now = std::chrono::steady_clock::now();
    if (written_snapshot_ && now - written_at_ < time_stamp_refresh_ &&
        differs_only_in_time_stamps(snapshot_, *written_snapshot_)) {
      held_back_ = true;
      return;
    }
    content = wire::to_json_pretty(snapshot_);
    sequence = ++changes_;
    written_snapshot_ = snapshot_;
    written_at_ = now;
    held_back_ = false;
    if (file_executor_) {
      // One write at a time on the executor, each taking the newest snapshot: a folder that
      // stopped answering holds one thread, not one per change.
      pending_.emplace(sequence, std::move(content));
      if (writing_) return;
      writing_ = true;
    }
  }
  if (file_executor_) {
    asio::post(*file_executor_, [self = shared_from_this()] { self->write_pending(); });
    return;
  }
  write_or_forget(sequence, content);
}

void AgentStatusWriter::write_pending() {
  for (;;) {
    std::pair<std::uint64_t, std::string> next;
    {
      std::lock_guard lock(snapshot_mutex_);
      if (!pending_) {
        writing_ = false;
        return;
      }
      next = std::move(*pending_);
      pending_.reset();
    }
    try {
      write_or_forget(next.first, next.second);
    } catch (...) {
      spdlog::warn(config::log_line("failed to write the agent status file",
                                    {{"path", paths::path_text(path_)},
                                     {"error", config::format_error_detail(std::current_exception())}}));
    }
  }
}

void AgentStatusWriter::write_latest() {
  std::string content;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(snapshot_mutex_);
    // A half-made change is never written; a snapshot the file holds already is not again.
    if (poisoned_ || (written_snapshot_ && !held_back_ && !writing_)) return;
    content = wire::to_json_pretty(snapshot_);
    sequence = ++changes_;
    written_snapshot_ = snapshot_;
    written_at_ = std::chrono::steady_clock::now();
    held_back_ = false;
    pending_.reset();
  }
  write_or_forget(sequence, content);
}

void AgentStatusWriter::write_or_forget(std::uint64_t sequence, const std::string& content) {
  try {
    write(sequence, content);
  } catch (...) {
    std::lock_guard lock(snapshot_mutex_);
    written_snapshot_.reset();
    throw;
  }
}

void AgentStatusWriter::write(std::uint64_t sequence, const std::string& content) {
  std::lock_guard lock(file_mutex_);
  // A later change already wrote its snapshot, which holds this change too.
  if (sequence < written_) return;
  paths::write_atomic_with_permissions(path_, content, paths::Permissions::Default);
  written_ = sequence;
}

void AgentStatusWriter::update_node_identity(std::string node_id) {
  mutate([&](models::AgentStatusSnapshot& s) { s.node_id = std::move(node_id); });
}

void AgentStatusWriter::update_transport_configuration(std::vector<std::string> base_urls,
                                                       std::vector<std::string> pins) {
  mutate([&](models::AgentStatusSnapshot& s) {
    s.active_control_plane = base_urls.empty() ? std::nullopt : std::optional(base_urls.front());
    s.control_planes = std::move(base_urls);
    s.configured_certificate_pins = std::move(pins);
  });
}

void AgentStatusWriter::record_control_planes(std::vector<std::string> base_urls, std::optional<std::string> active) {
  mutate([&](models::AgentStatusSnapshot& s) {
    s.control_planes = std::move(base_urls);
    s.active_control_plane = std::move(active);
  });
}

void AgentStatusWriter::record_transport_error(std::string base_url, std::uint16_t status, std::string error,
                                               std::optional<std::string> active) {
  mutate([&](models::AgentStatusSnapshot& s) {
    s.active_control_plane = active ? std::move(active) : std::move(base_url);
    s.last_control_plane_error_at = UtcTime::now();
    s.last_control_plane_error = std::move(error);
    s.last_control_plane_http_status = status == 0 ? std::nullopt : std::optional(status);
  });
}

void AgentStatusWriter::update_diagnostics(models::NodeDiagnosticSnapshot diagnostics,
                                           std::vector<models::NodeOperatorAction> pending_operator_actions) {
  mutate([&](models::AgentStatusSnapshot& s) {
    s.diagnostics = std::move(diagnostics);
    s.pending_operator_actions = std::move(pending_operator_actions);
  });
}

}  // namespace zarn::status
