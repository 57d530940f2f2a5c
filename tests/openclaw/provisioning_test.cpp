#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/models/job_failure.hpp"
#include "src/async/runtime.hpp"
#include "src/async/time.hpp"
#include "src/openclaw/pull_downloads.hpp"
#include "src/openclaw/runtime_container.hpp"
#include "src/openclaw/runtime_supervisor.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/fake_openclaw_host.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::openclaw {
namespace {

namespace fs = std::filesystem;
using models::OpenClawRuntimeStatus;
using test_support::FakeOpenClawHost;
using test_support::run_async;

const Uuid kRuntimeA = *Uuid::parse("0b6e4c2a-8f51-4d3e-9a7b-2c1d0e9f8a7b");
const Uuid kRuntimeB = *Uuid::parse("f0000000-0000-4000-8000-000000000001");
const UtcTime kSessionStart = UtcTime::from_unix(1'700'000'000);
// A command limit that the stand-in's commands meet on a loaded two-core machine.
constexpr std::chrono::seconds kStandInLimit{5};
constexpr std::string_view kImage = "registry.example/openclaw@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

models::OpenClawExecutionRequest runtime_request(const Uuid& runtime_id, std::string user_id_hash = "user-hash") {
  return {.runtime_id = runtime_id, .user_id_hash = std::move(user_id_hash)};
}

// Whether `condition` holds within a few seconds, asked every 10 ms.
bool holds_within(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

struct ProvisioningRig {
  FakeOpenClawHost host;
  std::shared_ptr<OpenClawRuntimeSupervisor> supervisor;

  explicit ProvisioningRig(const std::vector<std::string>& extra = {},
                           std::chrono::milliseconds command_limit = kOpenClawCommandLimit) {
    OpenClawHostTools tools = host.tools();
    tools.command_time_limit = command_limit;
    supervisor = OpenClawRuntimeSupervisor::from_config(host.cli(extra), test_support::test_runtime().executor(),
                                                        std::move(tools));
    host.clear_calls();
  }

  OpenClawProvisioning provision(const models::OpenClawExecutionRequest& request, OpenClawStopWait stop = {}) const {
    return run_async(supervisor->ensure_runtime(request, kSessionStart, std::move(stop)));
  }
  OpenClawProvisionedRuntime ensure(const models::OpenClawExecutionRequest& request) const {
    return std::get<OpenClawProvisionedRuntime>(provision(request));
  }
  std::string ensure_error(const models::OpenClawExecutionRequest& request) const {
    return test_support::error_text([&] { ensure(request); });
  }
  std::vector<models::OpenClawRuntimeInventoryReport> inventory() const { return run_async(supervisor->inventory()); }
  fs::path workspace(const Uuid& runtime_id) const {
    return host.runtime_root() / "workspaces" / runtime_id.to_string();
  }
  // The podman subcommands run so far, in order ("container" for the existence test).
  std::vector<std::string> podman_verbs() const {
    std::vector<std::string> verbs;
    for (const auto& argv : host.calls_of("podman")) verbs.push_back(argv.front());
    return verbs;
  }
};

TEST(OpenClawProvisioning, NewRuntimeGetsAPrivateWorkspaceAndALabelledContainer) {
  ProvisioningRig rig;
  const OpenClawProvisionedRuntime runtime = rig.ensure(runtime_request(kRuntimeA));
  EXPECT_EQ(runtime.container, "openclaw-" + kRuntimeA.to_string());
  EXPECT_EQ(runtime.workspace, rig.workspace(kRuntimeA));
  EXPECT_EQ(test_support::file_mode(rig.host.runtime_root() / "workspaces"), 0700u);
  EXPECT_EQ(test_support::file_mode(runtime.workspace), 0700u);

  const auto podman = rig.host.calls_of("podman");
  ASSERT_EQ(podman.size(), 4u);
  EXPECT_EQ(podman[0], (std::vector<std::string>{"container", "exists", runtime.container}));
  EXPECT_EQ(podman[3], openclaw_podman_run_args(rig.supervisor->config(), kRuntimeA, "user-hash", runtime.workspace));
  const auto labels = rig.host.container_labels(runtime.container);
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->at("com.zarn.openclaw.image_digest"), kImage);
  EXPECT_EQ(labels->at("com.zarn.openclaw.user_id_hash"), "user-hash");

  const auto inventory = rig.inventory();
  ASSERT_EQ(inventory.size(), 1u);
  EXPECT_EQ(inventory[0].runtime_id, kRuntimeA);
  EXPECT_EQ(inventory[0].status, OpenClawRuntimeStatus::Ready);
  EXPECT_EQ(inventory[0].image_digest, kImage);
  EXPECT_EQ(inventory[0].user_id_hash, "user-hash");
  EXPECT_EQ(inventory[0].network_profile, models::OpenClawNetworkProfile::PackageWeb);
  EXPECT_EQ(inventory[0].created_at, kSessionStart);
  ASSERT_TRUE(inventory[0].last_used_at);
  EXPECT_GT(*inventory[0].last_used_at, kSessionStart);  // the container came up now
  EXPECT_EQ(inventory[0].last_error, std::nullopt);
}

// What happens to a container that exists already, by its labels. A replaced container keeps
// its workspace, and is only started from then on.
TEST(OpenClawProvisioning, ExistingContainerIsStartedOrRecreatedByItsLabels) {
  const std::string other_image = "registry.example/openclaw@sha256:bbbb";
  const std::map<std::string, std::string> current{{"com.zarn.openclaw.image_digest", std::string(kImage)},
                                                   {"com.zarn.openclaw.cgroups", "split"},
                                                   {"com.zarn.openclaw.first_process", std::string(kFirstProcess)}};
  const auto except = [&current](std::string key, std::optional<std::string> value) {
    std::map<std::string, std::string> labels = current;
    labels.erase(key);
    if (value) labels[key] = *value;
    return labels;
  };
  const std::vector<std::string> started{"container", "inspect", "inspect", "inspect", "start"};
  const std::vector<std::string> replaced{"container", "inspect", "inspect", "inspect", "rm", "image", "pull", "run"};
  const struct {
    std::string name;
    std::map<std::string, std::string> labels;
    bool inspect_fails;
    std::vector<std::string> verbs;
    std::string log;
  } cases[] = {
      {"matching labels", current, false, started, ""},
      {"another image", except("com.zarn.openclaw.image_digest", other_image), false, replaced,
       "recreating OpenClaw runtime container for updated image container=openclaw-" + kRuntimeA.to_string() +
           " expected_image=" + std::string(kImage) + " current_image=" + other_image +
           " current_cgroups=split current_first_process=" + std::string(kFirstProcess)},
      {"no cgroups label", except("com.zarn.openclaw.cgroups", std::nullopt), false, replaced,
       "current_cgroups=unknown"},
      // Made by an earlier agent, under podman's --init or on a bare "sleep infinity".
      {"made before the current first process", except("com.zarn.openclaw.first_process", std::nullopt), false,
       replaced, "current_first_process=unknown"},
      {"labels unreadable", current, true, replaced,
       "failed to inspect OpenClaw runtime container image label; recreating container"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisioningRig rig;
    const std::string container = "openclaw-" + kRuntimeA.to_string();
    rig.host.add_container(container, c.labels, rig.workspace(kRuntimeA), false);
    test_support::write_file(rig.workspace(kRuntimeA) / "kept.txt", "kept");
    if (c.inspect_fails) rig.host.fail("inspect", "Error: storage is locked\n");
    test_support::LogCapture log;
    rig.ensure(runtime_request(kRuntimeA));
    EXPECT_EQ(rig.podman_verbs(), c.verbs);
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    EXPECT_EQ(rig.host.container_labels(container)->at("com.zarn.openclaw.image_digest"),
              c.verbs.back() == "run" ? std::string(kImage) : c.labels.at("com.zarn.openclaw.image_digest"));
    EXPECT_EQ(rig.inventory().at(0).status, OpenClawRuntimeStatus::Ready);
    EXPECT_EQ(test_support::read_file(rig.workspace(kRuntimeA) / "kept.txt"), "kept");

    rig.host.succeed("inspect");
    rig.host.clear_calls();
    rig.ensure(runtime_request(kRuntimeA));
    EXPECT_EQ(rig.podman_verbs(), started);
  }
}

TEST(OpenClawProvisioning, FailedContainerCommandMarksTheRuntimeFailedUntilTheNextSession) {
  ProvisioningRig rig;
  rig.host.fail("run", "Error: image not known\n");
  const std::string expected = "podman " + fmt::format("{}", fmt::join(openclaw_podman_run_args(
                                                                            rig.supervisor->config(), kRuntimeA,
                                                                            "user-hash", rig.workspace(kRuntimeA)),
                                                                        " ")) +
                               " failed: Error: image not known";
  EXPECT_EQ(rig.ensure_error(runtime_request(kRuntimeA)), expected);
  auto inventory = rig.inventory();
  ASSERT_EQ(inventory.size(), 1u);
  EXPECT_EQ(inventory[0].status, OpenClawRuntimeStatus::Failed);
  EXPECT_EQ(inventory[0].last_error, expected);

  rig.host.succeed("run");
  rig.ensure(runtime_request(kRuntimeA));
  inventory = rig.inventory();
  EXPECT_EQ(inventory[0].status, OpenClawRuntimeStatus::Ready);
  EXPECT_EQ(inventory[0].last_error, std::nullopt);
  EXPECT_EQ(inventory[0].created_at, kSessionStart);

  // A failed removal is returned as it is and leaves the runtime starting.
  rig.host.add_container("openclaw-" + kRuntimeB.to_string(), {}, rig.workspace(kRuntimeB), false);
  rig.host.fail("rm", "Error: container is in use\n");
  EXPECT_EQ(rig.ensure_error(runtime_request(kRuntimeB)),
            "podman rm -f openclaw-" + kRuntimeB.to_string() + " failed: Error: container is in use");
  EXPECT_EQ(rig.inventory().at(1).status, OpenClawRuntimeStatus::Starting);
}

// A podman that hangs on a container command holds neither the job nor a thread for ever: the
// command ends at the host's limit, with an error that is the host's fault, not a time-out of
// the job, or at once on the job's stop.
TEST(OpenClawProvisioning, HungContainerCommandEndsAtTheLimitOrOnAStop) {
  using namespace std::chrono_literals;
  const std::string container = "openclaw-" + kRuntimeA.to_string();
  const struct {
    std::string hung;       // the podman subcommand that hangs
    bool existing;          // the container is there already
    bool stop;              // the job asks for a stop once podman hangs
    std::string error;      // "" for a stop
    OpenClawRuntimeStatus status;
  } cases[] = {
      {"container", false, false, "podman container exists " + container + " did not finish within 5 s",
       OpenClawRuntimeStatus::Starting},
      {"container", false, true, "", OpenClawRuntimeStatus::Starting},
      {"start", true, false, "podman start " + container + " did not finish within 5 s",
       OpenClawRuntimeStatus::Failed},
      {"run", false, true, "", OpenClawRuntimeStatus::Starting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hung + (c.stop ? " stopped" : " over the limit"));
    // The limit holds for the rig's preflight too: short, but not so short that a loaded machine
    // overruns it there.
    ProvisioningRig rig({}, c.stop ? kOpenClawCommandLimit : kStandInLimit);
    if (c.existing) {
      rig.host.add_container(container,
                             {{"com.zarn.openclaw.image_digest", std::string(kImage)},
                              {"com.zarn.openclaw.cgroups", "split"},
                              {"com.zarn.openclaw.first_process", std::string(kFirstProcess)}},
                             rig.workspace(kRuntimeA), false);
    }
    rig.host.hang(c.hung);
    OpenClawStopWait stop = [&rig, hung = c.hung]() -> boost::asio::awaitable<bool> {
      while (!rig.host.hung(hung)) co_await async::sleep_for(5ms);
      co_return true;
    };
    const auto started = std::chrono::steady_clock::now();
    if (c.stop) {
      EXPECT_TRUE(std::holds_alternative<OpenClawStopped>(rig.provision(runtime_request(kRuntimeA), std::move(stop))));
    } else {
      EXPECT_EQ(rig.ensure_error(runtime_request(kRuntimeA)), c.error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // the stand-in hangs for 300 s
    EXPECT_TRUE(rig.host.hung(c.hung));
    const auto inventory = rig.inventory();
    ASSERT_EQ(inventory.size(), 1u);
    EXPECT_EQ(inventory[0].status, c.status);
    if (c.status == OpenClawRuntimeStatus::Failed) {
      EXPECT_EQ(inventory[0].last_error, c.error);
    }
    if (!c.stop) {
      EXPECT_EQ(models::classify_runtime_failure(c.error), models::NodeJobFailureClass::RuntimeFailure);
    }
  }
}

// A missing image is pulled as a step of its own before the container is created: a large image
// on a modest link may take longer than any other podman command may, so only the job's stop
// (which its deadline sends too) ends the pull.
TEST(OpenClawProvisioning, MissingImageIsPulledFirstBoundOnlyByTheStop) {
  using namespace std::chrono_literals;
  const struct {
    std::string name;
    bool stop;  // the job asks for a stop well after the command limit, while the pull runs
    bool pull_fails;
    std::string error;  // "" when not failed
    OpenClawRuntimeStatus status;
  } cases[] = {
      {"a pull slower than the command limit", false, false, "", OpenClawRuntimeStatus::Ready},
      {"a stop during the pull", true, false, "", OpenClawRuntimeStatus::Starting},
      {"a failed pull", false, true, "podman pull " + std::string(kImage) + " failed: Error: manifest unknown",
       OpenClawRuntimeStatus::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisioningRig rig({}, kStandInLimit);
    if (c.stop) {
      rig.host.hold_pulls();
    } else {
      rig.host.set_pull_delay(std::chrono::duration<double>(kStandInLimit + 1s).count());
    }
    if (c.pull_fails) rig.host.fail("pull", "Error: manifest unknown\n");
    OpenClawStopWait stop = [&rig]() -> boost::asio::awaitable<bool> {
      while (rig.host.pull_downloads().empty()) co_await async::sleep_for(10ms);
      co_await async::sleep_for(kStandInLimit + 500ms);
      co_return true;
    };
    if (c.stop) {
      EXPECT_TRUE(std::holds_alternative<OpenClawStopped>(rig.provision(runtime_request(kRuntimeA), std::move(stop))));
      EXPECT_EQ(rig.podman_verbs(), (std::vector<std::string>{"container", "image", "pull"}));
    } else if (c.pull_fails) {
      EXPECT_EQ(rig.ensure_error(runtime_request(kRuntimeA)), c.error);
      EXPECT_EQ(rig.podman_verbs(), (std::vector<std::string>{"container", "image", "pull"}));
    } else {
      rig.ensure(runtime_request(kRuntimeA));
      const auto podman = rig.host.calls_of("podman");
      ASSERT_EQ(rig.podman_verbs(), (std::vector<std::string>{"container", "image", "pull", "run"}));
      EXPECT_EQ(podman[1], (std::vector<std::string>{"image", "exists", std::string(kImage)}));
      EXPECT_EQ(podman[2], (std::vector<std::string>{"pull", std::string(kImage)}));
      EXPECT_EQ(rig.host.images(), std::vector<std::string>{std::string(kImage)});
    }
    const auto inventory = rig.inventory();
    ASSERT_EQ(inventory.size(), 1u);
    EXPECT_EQ(inventory[0].status, c.status);
    EXPECT_EQ(inventory[0].last_error.value_or(""), c.error);

    // An image that is there is not pulled again: the next container only checks for it.
    if (c.status == OpenClawRuntimeStatus::Ready) {
      rig.host.clear_calls();
      rig.ensure(runtime_request(kRuntimeB));
      EXPECT_EQ(rig.podman_verbs(), (std::vector<std::string>{"container", "image", "run"}));
    }
  }
}

// podman keeps an unfinished download under $TMPDIR and leaves it there when it is killed: a job
// stopped (or past its deadline) during a long pull must not leave its download on the disk, or
// every such job adds another and the host fills while the image never arrives.
TEST(OpenClawProvisioning, StoppedPullLeavesNoDownloadBehind) {
  using namespace std::chrono_literals;
  ProvisioningRig rig;
  rig.host.hold_pulls();
  OpenClawStopWait stop = [&rig]() -> boost::asio::awaitable<bool> {
    while (rig.host.pull_downloads().empty()) co_await async::sleep_for(10ms);
    co_return true;
  };
  EXPECT_TRUE(std::holds_alternative<OpenClawStopped>(rig.provision(runtime_request(kRuntimeA), std::move(stop))));
  const std::vector<fs::path> downloads = rig.host.pull_downloads();
  ASSERT_EQ(downloads.size(), 1u);
  // A private TMPDIR under the runtime root, not the host's shared /var/tmp, gone with the pull.
  EXPECT_TRUE(downloads[0].string().starts_with(rig.host.runtime_root().string() + "/")) << downloads[0];
  EXPECT_TRUE(holds_within([&] { return !fs::exists(downloads[0]); })) << downloads[0];
}

// What an agent that died during a pull left behind goes when the next host is built; a pull that
// runs meanwhile (the live agent's, when the doctor builds a host beside it) keeps its download.
TEST(OpenClawProvisioning, DownloadsOfEndedPullsGoAtStartButARunningPullKeepsItsOwn) {
  FakeOpenClawHost host;
  const fs::path left_behind = openclaw_pull_downloads_root(host.runtime_root()) / "0123abcd";
  test_support::write_file(left_behind / "storage123456" / "blob.partial", "the first layers");
  const auto build = [&host] {
    return OpenClawRuntimeSupervisor::from_config(host.cli(), test_support::test_runtime().executor(), host.tools());
  };
  const auto live = build();
  EXPECT_FALSE(fs::exists(left_behind));

  host.hold_pulls();
  std::string error;
  std::thread session([&] {
    error = test_support::error_text(
        [&] { run_async(live->ensure_runtime(runtime_request(kRuntimeA), kSessionStart)); });
  });
  EXPECT_TRUE(holds_within([&] { return !host.pull_downloads().empty(); }));
  const auto doctor = build();
  host.release_pulls();
  session.join();
  EXPECT_EQ(error, "no error");
  EXPECT_EQ(host.images(), std::vector<std::string>{std::string(kImage)});
}

// Two sessions that need the missing image share one pull, each bounded by its own stop: one that
// stops leaves the pull to the other, and the pull is killed only once neither waits for it.
TEST(OpenClawProvisioning, SessionsThatNeedTheMissingImageShareOnePull) {
  using namespace std::chrono_literals;
  using namespace boost::asio::experimental::awaitable_operators;
  using Provisionings = std::tuple<OpenClawProvisioning, OpenClawProvisioning, bool>;
  const struct {
    std::string name;
    bool first_stops;   // the session that began the pull stops once the second waits for it
    bool second_stops;  // the second stops as soon as it waits for the pull
  } cases[] = {
      {"neither stops", false, false},
      {"the first stops", true, false},
      {"the second stops", false, true},
      {"both stop", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisioningRig rig({"--openclaw-max-runtimes", "2"});
    rig.host.hold_pulls();
    std::atomic<bool> second_waits = false;
    bool first_done = false;
    bool second_done = false;
    // A session awaits each of its blocking calls, then another's pull, against its stop: the
    // second's stop comes only at the pull, the wait that begins once it has asked whether the
    // image is there.
    OpenClawStopWait second_stop = [&]() -> boost::asio::awaitable<bool> {
      const auto image_asked = [&] {
        const auto calls = rig.host.calls_of("podman");
        return std::count_if(calls.begin(), calls.end(), [](const std::vector<std::string>& argv) {
          return argv.size() > 1 && argv[0] == "image" && argv[1] == "exists";
        });
      };
      if (image_asked() < 2) {
        for (;;) co_await async::sleep_for(async::kMaxWait);
      }
      second_waits = true;
      co_return c.second_stops;
    };
    OpenClawStopWait first_stop = [&]() -> boost::asio::awaitable<bool> {
      if (!c.first_stops) co_return false;
      while (!second_waits) co_await async::sleep_for(10ms);
      co_return true;
    };
    auto first = [&]() -> boost::asio::awaitable<OpenClawProvisioning> {
      OpenClawProvisioning end =
          co_await rig.supervisor->ensure_runtime(runtime_request(kRuntimeA), kSessionStart, first_stop);
      first_done = true;
      co_return end;
    };
    auto second = [&]() -> boost::asio::awaitable<OpenClawProvisioning> {
      while (rig.host.pull_downloads().empty()) co_await async::sleep_for(10ms);
      OpenClawProvisioning end =
          co_await rig.supervisor->ensure_runtime(runtime_request(kRuntimeB), kSessionStart, second_stop);
      second_done = true;
      co_return end;
    };
    // The pull goes on once the second waits for it and each session that stops has stopped
    // (true then; false when that did not come about within 20 s).
    auto release = [&]() -> boost::asio::awaitable<bool> {
      bool arranged = false;
      for (int i = 0; i < 2000 && !arranged; ++i) {
        arranged = second_waits && (first_done || !c.first_stops) && (second_done || !c.second_stops);
        if (!arranged) co_await async::sleep_for(10ms);
      }
      rig.host.release_pulls();
      co_return arranged;
    };
    const Provisionings ended = run_async([&]() -> boost::asio::awaitable<Provisionings> {
      co_return co_await (first() && second() && release());
    }());

    EXPECT_TRUE(std::get<2>(ended)) << "the second session never waited for the first one's pull";
    EXPECT_EQ(std::holds_alternative<OpenClawStopped>(std::get<0>(ended)), c.first_stops);
    EXPECT_EQ(std::holds_alternative<OpenClawStopped>(std::get<1>(ended)), c.second_stops);
    const std::vector<std::string> verbs = rig.podman_verbs();
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "pull"), 1);
    const bool pulled = !c.first_stops || !c.second_stops;
    EXPECT_EQ(rig.host.images().size(), pulled ? 1u : 0u);
    const auto inventory = rig.inventory();
    ASSERT_EQ(inventory.size(), 2u);
    EXPECT_EQ(inventory[0].status, c.first_stops ? OpenClawRuntimeStatus::Starting : OpenClawRuntimeStatus::Ready);
    EXPECT_EQ(inventory[1].status, c.second_stops ? OpenClawRuntimeStatus::Starting : OpenClawRuntimeStatus::Ready);
    if (!pulled) {
      const std::vector<fs::path> downloads = rig.host.pull_downloads();
      EXPECT_TRUE(holds_within([&] { return !fs::exists(downloads.at(0)); }));
    }
  }
}

// podman's --init needs an init binary (catatonit), which Debian's podman only recommends; the
// host's containers need none, so a host without one serves runtimes.
TEST(OpenClawProvisioning, HostWithoutAnInitBinaryServesRuntimes) {
  FakeOpenClawHost host;
  host.remove_init_binary();
  const auto supervisor =
      OpenClawRuntimeSupervisor::from_config(host.cli(), test_support::test_runtime().executor(), host.tools());
  ASSERT_TRUE(supervisor->healthy()) << supervisor->last_error().value_or("");
  EXPECT_EQ(test_support::error_text(
                [&] { run_async(supervisor->ensure_runtime(runtime_request(kRuntimeA), kSessionStart)); }),
            "no error");
  EXPECT_EQ(run_async(supervisor->inventory()).at(0).status, OpenClawRuntimeStatus::Ready);
}

TEST(OpenClawProvisioning, CapacityIsCountedInTrackedRuntimes) {
  ProvisioningRig rig({"--openclaw-max-runtimes", "1"});
  rig.ensure(runtime_request(kRuntimeA));
  rig.ensure(runtime_request(kRuntimeA));  // the tracked runtime may come back
  rig.host.clear_calls();
  EXPECT_EQ(rig.ensure_error(runtime_request(kRuntimeB)),
            "OpenClaw runtime capacity exhausted: 1 runtime(s) are already tracked");
  EXPECT_TRUE(fs::is_directory(rig.workspace(kRuntimeB)));  // made before the count was taken
  EXPECT_TRUE(rig.host.calls().empty());
  EXPECT_EQ(rig.inventory().size(), 1u);
}

TEST(OpenClawProvisioning, RefusesSessionsTheHostCannotServeWithoutTrackingThem) {
  ProvisioningRig rig;
  models::OpenClawExecutionRequest open = runtime_request(kRuntimeA);
  open.network_profile = models::OpenClawNetworkProfile::OpenEgress;
  EXPECT_EQ(rig.ensure_error(open), "OpenClaw runtime network profile mismatch: requested OpenEgress, host offers PackageWeb");

  FakeOpenClawHost host;
  config::Cli cli = host.cli();
  cli.openclaw_image = "registry/openclaw:latest";
  const auto unhealthy = OpenClawRuntimeSupervisor::from_config(cli, test_support::test_runtime().executor(), host.tools());
  EXPECT_EQ(test_support::error_text([&] { run_async(unhealthy->ensure_runtime(runtime_request(kRuntimeA), kSessionStart)); }),
            "OpenClaw runtime host is unavailable: ZARN_OPENCLAW_IMAGE must be digest-pinned with @sha256:");
  EXPECT_TRUE(rig.inventory().empty());
  EXPECT_TRUE(rig.host.calls().empty());
  EXPECT_FALSE(fs::exists(rig.workspace(kRuntimeA)));
}

TEST(OpenClawProvisioning, BlankUserHashFallsBackToTheRuntimesLegacyHash) {
  EXPECT_EQ(openclaw_legacy_runtime_user_hash(kRuntimeA),
            "d3c55e1c0f4f6740a916c1395accf8e0ccb360c3136736672572d6fc9ebe1ad8");
  ProvisioningRig rig;
  rig.ensure(runtime_request(kRuntimeA, " \t "));
  EXPECT_EQ(rig.inventory().at(0).user_id_hash, openclaw_legacy_runtime_user_hash(kRuntimeA));
  EXPECT_EQ(rig.host.container_labels("openclaw-" + kRuntimeA.to_string())->at("com.zarn.openclaw.user_id_hash"),
            openclaw_legacy_runtime_user_hash(kRuntimeA));
  // A later session keeps the hash the runtime was first tracked with.
  rig.ensure(runtime_request(kRuntimeA, " other "));
  EXPECT_EQ(rig.inventory().at(0).user_id_hash, openclaw_legacy_runtime_user_hash(kRuntimeA));
}

TEST(OpenClawProvisioning, InventoryListsRuntimesByIdWhateverTheOrderOfArrival) {
  ProvisioningRig rig;
  rig.ensure(runtime_request(kRuntimeB));
  rig.ensure(runtime_request(kRuntimeA));
  const auto inventory = rig.inventory();
  ASSERT_EQ(inventory.size(), 2u);
  EXPECT_EQ(inventory[0].runtime_id, kRuntimeA);
  EXPECT_EQ(inventory[1].runtime_id, kRuntimeB);
}

}  // namespace
}  // namespace zarn::openclaw
