#pragma once
// AgentStatusWriter: owner of the local status file. It keeps the whole AgentStatusSnapshot in
// memory and rewrites the whole file (pretty JSON, ordinary permissions) after every change;
// it never reads the file back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/models/status_snapshot.hpp"

namespace zarn::status {

// Thread-safe: every operation may run on any thread at once. The snapshot lock is held only
// for the change and the serialisation; the file is replaced after it is released, and a
// change counter keeps an older snapshot from ever replacing a newer file.
class AgentStatusWriter {
 public:
  using Change = std::function<void(models::AgentStatusSnapshot&)>;

  // Writes `first` to `path` at once, exactly as given; throws zarn::Error when it cannot.
  static std::shared_ptr<AgentStatusWriter> create(std::filesystem::path path, models::AgentStatusSnapshot first);

  // Applies `change`, stamps `updated_at` and rewrites the file. Throws "agent status writer
  // lock is poisoned" when an earlier change failed part-way (nothing is applied then), or the
  // write error (the snapshot keeps the change; the file stays as it was).
  void mutate(const Change& change);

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
  AgentStatusWriter(std::filesystem::path path, models::AgentStatusSnapshot first);
  void write(std::uint64_t sequence, const std::string& content);

  const std::filesystem::path path_;
  std::mutex snapshot_mutex_;
  models::AgentStatusSnapshot snapshot_;
  bool poisoned_ = false;
  std::uint64_t changes_ = 0;
  std::mutex file_mutex_;
  std::uint64_t written_ = 0;  // the change whose snapshot the file holds
};

}  // namespace zarn::status
