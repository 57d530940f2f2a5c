#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/error/error.hpp"
#include "src/status/status_writer.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::status {
namespace {

using test_support::error_text;
using test_support::read_file;
using test_support::TempDir;

models::AgentStatusSnapshot first_snapshot() {
  models::AgentStatusSnapshot s;
  s.installation_id = "install-1";
  s.node_name = "node";
  s.wallet_address = "wallet";
  s.updated_at = UtcTime::from_unix(1'700'000'000);
  return s;
}

models::AgentStatusSnapshot read_status(const std::filesystem::path& path) {
  return wire::from_json<models::AgentStatusSnapshot>(read_file(path));
}

TEST(AgentStatusWriter, CreateWritesTheFirstSnapshotAsGiven) {
  TempDir dir;
  const auto path = dir / "state" / "session.status.json";
  AgentStatusWriter::create(path, first_snapshot());
  EXPECT_EQ(read_file(path), wire::to_json_pretty(first_snapshot()));
  EXPECT_NE(error_text([&] { AgentStatusWriter::create("/dev/null/status.json", first_snapshot()); }), "no error");
}

TEST(AgentStatusWriter, NamedChangesAndTheirStamps) {
  TempDir dir;
  const auto path = dir / "status.json";
  // Every change written, time stamps alone included.
  auto writer = AgentStatusWriter::create(path, first_snapshot(), std::chrono::nanoseconds::zero());

  writer->update_transport_configuration({}, {});
  auto s = read_status(path);
  EXPECT_TRUE(s.control_planes.empty());
  EXPECT_FALSE(s.active_control_plane);
  EXPECT_GT(s.updated_at, first_snapshot().updated_at);

  writer->update_transport_configuration({"https://a", "https://b"}, {"pin"});
  writer->record_transport_error("https://b", 0, "request to https://b/x failed", std::nullopt);
  s = read_status(path);
  EXPECT_EQ(s.control_planes, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(s.configured_certificate_pins, std::vector<std::string>{"pin"});
  EXPECT_EQ(s.active_control_plane, "https://b");
  EXPECT_FALSE(s.last_control_plane_http_status);
  EXPECT_EQ(s.last_control_plane_error, "request to https://b/x failed");

  writer->record_transport_error("https://a", 503, "unavailable", "https://b");
  writer->update_node_identity("node-7");
  s = read_status(path);
  EXPECT_EQ(s.active_control_plane, "https://b");
  EXPECT_EQ(s.last_control_plane_http_status, 503);
  EXPECT_EQ(s.node_id, "node-7");

  // A change that sets nothing new still stamps and rewrites.
  const auto before = s.updated_at;
  writer->update_node_identity("node-7");
  EXPECT_GT(read_status(path).updated_at, before);
}

// The file is readable by every user of the host: whichever change records a control-plane
// URL, the URL's password stays out of it.
TEST(AgentStatusWriter, ControlPlaneUrlsAreRecordedWithoutTheirPasswords) {
  TempDir dir;
  const auto path = dir / "status.json";
  auto writer = AgentStatusWriter::create(path, first_snapshot(), std::chrono::nanoseconds::zero());
  const std::string url = "https://ops:Status/Pw9@127.0.0.1:1";
  const std::vector<std::function<void()>> changes = {
      [&] { writer->update_transport_configuration({url}, {}); },
      [&] { writer->record_control_planes({"https://a", url}, url); },
      [&] { writer->record_transport_error(url, 0, "request to " + url + "/v1/x failed", std::nullopt); },
      [&] {
        writer->mutate([&](models::AgentStatusSnapshot& s) {
          s.active_control_plane = url;
          s.last_observed_control_plane_tls = models::ControlPlaneTlsObservation{.base_url = url};
        });
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    const std::string text = read_file(path);
    EXPECT_EQ(text.find("Pw9"), std::string::npos) << "change " << i << "\n" << text;
    EXPECT_NE(text.find("https://[redacted]@127.0.0.1:1"), std::string::npos) << "change " << i << "\n" << text;
  }
}

TEST(AgentStatusWriter, TimeStampsAloneWaitForTheRefreshPeriod) {
  TempDir dir;
  const auto path = dir / "status.json";
  auto writer = AgentStatusWriter::create(path, first_snapshot(), std::chrono::hours(1));
  UtcTime succeeded_at = UtcTime::from_unix(0);
  const auto success = [&] {
    succeeded_at = UtcTime::now();
    writer->mutate([&](models::AgentStatusSnapshot& s) {
      s.last_control_plane_success_at = succeeded_at;
      s.last_control_plane_http_status = 200;
    });
  };
  success();
  const std::string written = read_file(path);
  EXPECT_EQ(read_status(path).last_control_plane_http_status, 200);
  // The same exchange again moves only times: the file keeps what it says.
  success();
  writer->update_diagnostics({.schema_version = 1, .generated_at = UtcTime::now()}, {});
  const std::string with_diagnostics = read_file(path);
  EXPECT_NE(with_diagnostics, written) << "the first diagnostics are news";
  writer->update_diagnostics({.schema_version = 1, .generated_at = UtcTime::now()}, {});
  success();
  EXPECT_EQ(read_file(path), with_diagnostics);

  // A new issue is news; the same issue seen again is only a time stamp.
  models::NodeDiagnosticIssue issue{.code = models::NodeDiagnosticCode::CpuSustainedSaturation,
                                    .title = "CPU saturated",
                                    .first_seen_at = UtcTime::now(),
                                    .last_seen_at = UtcTime::now(),
                                    .occurrence_count = 1};
  writer->update_diagnostics({.schema_version = 1, .generated_at = UtcTime::now(), .active_issues = {issue}}, {});
  const std::string with_issue = read_file(path);
  EXPECT_NE(with_issue, with_diagnostics);
  issue.last_seen_at = UtcTime::now() + std::chrono::seconds(1);
  issue.occurrence_count = 2;
  issue.evidence = {{"cpu_usage_percent", "97.5"}};
  writer->update_diagnostics({.schema_version = 1, .generated_at = UtcTime::now(), .active_issues = {issue}}, {});
  EXPECT_EQ(read_file(path), with_issue);

  // Anything else is written at once, with the times held back so far.
  writer->record_transport_error("https://a", 503, "unavailable", std::nullopt);
  const auto s = read_status(path);
  EXPECT_EQ(s.last_control_plane_error, "unavailable");
  EXPECT_EQ(s.last_control_plane_success_at, succeeded_at);
  EXPECT_EQ(s.diagnostics->active_issues.at(0).occurrence_count, 2u);
  EXPECT_EQ(s.diagnostics->active_issues.at(0).evidence.at("cpu_usage_percent"), "97.5");
  EXPECT_GT(s.updated_at, wire::from_json<models::AgentStatusSnapshot>(with_issue).updated_at);
}

TEST(AgentStatusWriter, FailedWriteKeepsTheChangeForTheNextWrite) {
  TempDir dir;
  const auto path = dir / "status.json";
  auto writer = AgentStatusWriter::create(path, first_snapshot());
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // the file cannot be replaced now
  EXPECT_NE(error_text([&] { writer->update_node_identity("node-1"); }), "no error");
  std::filesystem::remove(path);
  // Even a change of time stamps alone writes what the failed write could not.
  writer->mutate([](models::AgentStatusSnapshot& s) { s.last_control_plane_success_at = UtcTime::now(); });
  const auto s = read_status(path);
  EXPECT_EQ(s.node_id, "node-1");
  EXPECT_TRUE(s.last_control_plane_success_at);
}

// The live agent changes the status from its I/O thread: the file is replaced on the file
// executor, never on the changing thread, and a failed write there is kept for the next one.
TEST(AgentStatusWriter, WithAFileExecutorTheFileIsReplacedThereAndAFailureIsKeptForTheNextWrite) {
  TempDir dir;
  const auto path = dir / "status.json";
  boost::asio::thread_pool files(1);
  std::promise<void> disk_answers;
  // The pool's one thread is busy, as with a disk that stopped answering.
  boost::asio::post(files, [answers = disk_answers.get_future().share()] { answers.wait(); });
  auto writer =
      AgentStatusWriter::create(path, first_snapshot(), AgentStatusWriter::kTimeStampRefresh, files.get_executor());
  writer->update_node_identity("node-1");
  EXPECT_EQ(read_status(path).node_id, std::nullopt) << "the change did not wait for the file";

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // the queued write will fail
  disk_answers.set_value();
  boost::asio::post(files, boost::asio::use_future).get();
  EXPECT_TRUE(std::filesystem::is_directory(path));
  std::filesystem::remove(path);
  writer->mutate([](models::AgentStatusSnapshot& s) { s.last_control_plane_success_at = UtcTime::now(); });
  boost::asio::post(files, boost::asio::use_future).get();
  const auto s = read_status(path);
  EXPECT_EQ(s.node_id, "node-1");
  EXPECT_TRUE(s.last_control_plane_success_at);
  files.join();
}

// A folder that stopped answering holds the write in progress: the changes made meanwhile wait
// as one write of the newest snapshot, not as one write (and one blocked thread) each.
TEST(AgentStatusWriter, ChangesWhileAWriteWaitsAreWrittenOnceAsTheNewest) {
  TempDir dir;
  const auto path = dir / "status.json";
  boost::asio::io_context files;  // runs only when the test says
  auto writer =
      AgentStatusWriter::create(path, first_snapshot(), AgentStatusWriter::kTimeStampRefresh, files.get_executor());
  for (int change = 1; change <= 50; ++change) writer->update_node_identity("node-" + std::to_string(change));
  EXPECT_EQ(files.poll(), 1u) << "writes that waited on the file executor";
  EXPECT_EQ(read_status(path).node_id, "node-50");
  writer->update_node_identity("node-51");
  files.restart();
  EXPECT_EQ(files.poll(), 1u);
  EXPECT_EQ(read_status(path).node_id, "node-51");
}

// At the end of the agent its file executor goes with whatever waits there: the end writes the
// newest snapshot itself, time stamps the refresh period held back included, and only when the
// file lacks something.
TEST(AgentStatusWriter, WriteLatestWritesWhatTheFileLacks) {
  TempDir dir;
  const auto path = dir / "status.json";
  boost::asio::io_context files;
  auto writer =
      AgentStatusWriter::create(path, first_snapshot(), AgentStatusWriter::kTimeStampRefresh, files.get_executor());
  writer->update_node_identity("node-1");
  writer->write_latest();
  EXPECT_EQ(read_status(path).node_id, "node-1") << "a write waiting on the executor";
  files.poll();
  EXPECT_EQ(read_status(path).node_id, "node-1");

  const UtcTime success = UtcTime::now();
  writer->mutate([&](models::AgentStatusSnapshot& s) { s.last_control_plane_success_at = success; });
  files.restart();
  EXPECT_EQ(files.poll(), 0u) << "time stamps alone wait for the refresh period";
  writer->write_latest();
  EXPECT_EQ(read_status(path).last_control_plane_success_at, success) << "a time stamp held back";

  std::filesystem::remove(path);
  writer->write_latest();
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing new: no write";
}

TEST(AgentStatusWriter, AChangeThatFailsPartWayPoisonsTheWriter) {
  TempDir dir;
  auto writer = AgentStatusWriter::create(dir / "status.json", first_snapshot());
  EXPECT_EQ(error_text([&] {
              writer->mutate([](models::AgentStatusSnapshot& s) {
                s.node_name = "half";
                throw Error("change failed");
              });
            }),
            "change failed");
  EXPECT_EQ(error_text([&] { writer->update_node_identity("n"); }), "agent status writer lock is poisoned");
  EXPECT_EQ(read_status(dir / "status.json").node_name, "node");
}

TEST(AgentStatusWriter, ConcurrentChangesLeaveTheNewestSnapshotInTheFile) {
  TempDir dir;
  const auto path = dir / "status.json";
  auto writer = AgentStatusWriter::create(path, first_snapshot());
  constexpr int kThreads = 8;
  constexpr int kChanges = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kChanges; ++i) {
        writer->mutate([](models::AgentStatusSnapshot& s) { s.control_planes.push_back("x"); });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(read_status(path).control_planes.size(), static_cast<std::size_t>(kThreads * kChanges));
}

}  // namespace
}  // namespace zarn::status
