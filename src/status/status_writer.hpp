#pragma once
// AgentStatusWriter: owner of the local status file. It keeps the whole AgentStatusSnapshot in
// memory and rewrites the whole file (pretty JSON, ordinary permissions) after every change
// that alters what the file says; it never reads the file back. A change that only moves time
// stamps (`updated_at`, the last success or error time, the diagnostics' generation time, an
// active issue seen again with its count and current figures), as every successful exchange
// and every heartbeat does, reaches the file at most once per refresh period: replacing a file costs far more than
// the rest of an idle heartbeat.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/models/status_snapshot.hpp"

namespace zarn::status {

// Thread-safe: every operation may run on any thread at once. The snapshot lock is held only
// for the change and the serialisation; the file is replaced after it is released, and a
// change counter keeps an older snapshot from ever replacing a newer file.
class AgentStatusWriter : public std::enable_shared_from_this<AgentStatusWriter> {
 public:
  using Change = std::function<void(models::AgentStatusSnapshot&)>;

  static constexpr std::chrono::seconds kTimeStampRefresh{30};

  // Writes `first` to `path` at once, exactly as given; throws zarn::Error when it cannot.
  // Changes of time stamps alone are written once per `time_stamp_refresh` at most. With
  // `file_executor` (the live agent's blocking pool), later writes run there, so that a change
  // made on an I/O thread never waits for the disk; without it, on the changing thread.
  static std::shared_ptr<AgentStatusWriter> create(std::filesystem::path path, models::AgentStatusSnapshot first,
                                                   std::chrono::nanoseconds time_stamp_refresh = kTimeStampRefresh,
                                                   std::optional<boost::asio::any_io_executor> file_executor = {});

  // Applies `change`, stamps `updated_at` and rewrites the file, unless the change moved only
  // time stamps and the file was written less than the refresh period ago (the snapshot keeps
  // them for the next write). Throws "agent status writer lock is poisoned" when an earlier
  // change failed part-way (nothing is applied then). A write that fails leaves the file as it
  // was and the change in the snapshot, for the next change to write: with a file executor it
  // is logged as a warning, else thrown. With a file executor, writes run there one at a time,
  // each of the newest snapshot, so changes made while one runs cost one more write at most.
  void mutate(const Change& change);

  // Writes the snapshot on the calling thread unless the file already holds it, time stamps
  // held back by the refresh period and writes still waiting on the file executor included:
  // for the end of the agent, whose file executor drops what waits there. Blocks while another
  // write runs. Throws as a failed write does; a poisoned writer writes nothing.
  void write_latest();

  void update_node_identity(std::string node_id);
  // `control_planes` and `configured_certificate_pins`; the first URL becomes the active one.
  void update_transport_configuration(std::vector<std::string> base_urls, std::vector<std::string> pins);
  void record_control_planes(std::vector<std::string> base_urls, std::optional<std::string> active);
  // `status` 0 means no answer came. Without `active`, the failed endpoint becomes active.
  void record_transport_error(std::string base_url, std::uint16_t status, std::string error,
                              std::optional<std::string> active);
  void update_diagnostics(models::NodeDiagnosticSnapshot diagnostics,
                          std::vector<models::NodeOperatorAction> pending_operator_actions);

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  AgentStatusWriter(std::filesystem::path path, models::AgentStatusSnapshot first,
                    std::chrono::nanoseconds time_stamp_refresh, std::optional<boost::asio::any_io_executor> file_executor);
  void write(std::uint64_t sequence, const std::string& content);
  // write(), and on failure the next change writes whatever it is.
  void write_or_forget(std::uint64_t sequence, const std::string& content);
  // On the file executor: writes what waits, until nothing does.
  void write_pending();

  const std::filesystem::path path_;
  const std::chrono::nanoseconds time_stamp_refresh_;
  const std::optional<boost::asio::any_io_executor> file_executor_;
  std::mutex snapshot_mutex_;
  models::AgentStatusSnapshot snapshot_;
  bool poisoned_ = false;
  std::uint64_t changes_ = 0;
  // The snapshot last handed to the file and when; none once a write failed, so that the next
  // change writes whatever it is.
  std::optional<models::AgentStatusSnapshot> written_snapshot_;
  std::chrono::steady_clock::time_point written_at_;
  // A change of time stamps alone that the refresh period kept from the file.
  bool held_back_ = false;
  // With a file executor: the newest snapshot not yet taken by a write, and whether a write
  // runs or waits there.
  std::optional<std::pair<std::uint64_t, std::string>> pending_;
  bool writing_ = false;
  std::mutex file_mutex_;
  std::uint64_t written_ = 0;  // the change whose snapshot the file holds
};

}  // namespace zarn::status
