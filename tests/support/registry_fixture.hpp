#pragma once
// A diagnostics registry around a real status writer whose file lives in a fresh temporary
// directory, for the registry, operator-action and rule tests.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "src/status/diagnostics_registry.hpp"
#include "src/status/status_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::status::testing {

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest()
      : status_path_(dir_ / "status.json"),
        writer_(AgentStatusWriter::create(status_path_, models::AgentStatusSnapshot{.installation_id = "install-1"})),
        registry_(std::make_shared<AgentDiagnosticsRegistry>(writer_)) {}

  std::string status_text() const { return test_support::read_file(status_path_); }
  nlohmann::json status_file() const { return nlohmann::json::parse(status_text()); }

  // The only active issue; fails the test when there is not exactly one.
  models::NodeDiagnosticIssue only_active_issue() const {
    const auto snapshot = registry_->snapshot();
    EXPECT_EQ(snapshot.active_issues.size(), 1u);
    return snapshot.active_issues.empty() ? models::NodeDiagnosticIssue{} : snapshot.active_issues.front();
  }

  test_support::TempDir dir_;
  std::filesystem::path status_path_;
  std::shared_ptr<AgentStatusWriter> writer_;
  std::shared_ptr<AgentDiagnosticsRegistry> registry_;
};

}  // namespace zarn::status::testing
