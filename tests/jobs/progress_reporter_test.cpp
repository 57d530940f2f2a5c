/*
 * Checks the progress reporter of a running job in two layers. The first tests call its parts
 * directly: merging chat deltas, clamping an output that shrank, reusing host telemetry and
 * metering processes. The fixture tests spawn progress_report_loop against a fake control plane,
 * push updates into its progress channel and read back the JSON bodies posted to the job's
 * progress path. Timing settings go into the rig's cli before start(), and start() moves the
 * receiving ends of both channels into the loop, so a second start() needs new channels.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "src/async/task.hpp"
#include "src/jobs/progress_reporter.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::jobs {
namespace {

using namespace std::chrono_literals;
using execution::GenerationProgressUpdate;
using models::ChatRole;
using models::NodeChatProgressDelta;
using models::NodeChatToolCallDelta;
using nlohmann::json;
using test_support::run_async;

const context::AgentSession kReporterSession{.node_id = "3f2e1d0c-9b8a-4765-8432-10fedcba9876", .node_secret = "s"};
// Dereferenced without a check, so the literal has to stay a well-formed UUID. The same id appears
// in the progress path and in the log lines that tests search for.
const Uuid kReporterRequest = *Uuid::parse("4a3b2c1d-0e9f-4a8b-9c7d-6e5f4a3b2c1d");

NodeChatProgressDelta content_delta(std::string content, std::optional<ChatRole> role = std::nullopt) {
  return {.role = role, .content = std::move(content)};
}

TEST(MergeChatProgressDelta, FirstRoleStaysContentAppendsToolCallsQueue) {
  std::optional<NodeChatProgressDelta> pending;
  // Merging nothing must not create a delta: pending stays nullopt.
  merge_chat_progress_delta(pending, std::nullopt);
  EXPECT_EQ(pending, std::nullopt);
  merge_chat_progress_delta(pending, content_delta("He", ChatRole::Assistant));
  // Assistant came first, so this later User role is ignored, and the empty content leaves "He" as
  // it is.
  merge_chat_progress_delta(pending, NodeChatProgressDelta{.role = ChatRole::User, .content = ""});
  merge_chat_progress_delta(pending, content_delta("llo"));
  // Tool calls are appended in order of arrival, and neither of these two deltas disturbs the role
  // or the content gathered so far.
  merge_chat_progress_delta(pending, NodeChatProgressDelta{.tool_calls = {{.index = 0, .name = "read"}}});
  merge_chat_progress_delta(pending, NodeChatProgressDelta{.tool_calls = {{.index = 1, .name = "bash"}}});
  EXPECT_EQ(pending, (NodeChatProgressDelta{.role = ChatRole::Assistant,
                                            .content = "Hello",
                                            .tool_calls = {{.index = 0, .name = "read"}, {.index = 1, .name = "bash"}}}));

  std::optional<NodeChatProgressDelta> empty_content;
  // Unlike the nullopt merge above, this one leaves a pending delta behind, but one equal to a
  // default delta: an empty string adds no content.
  merge_chat_progress_delta(empty_content, NodeChatProgressDelta{.content = ""});
  EXPECT_EQ(empty_content, NodeChatProgressDelta{});
}

TEST(ClampGenerationProgressUpdate, AShrunkenOutputKeepsTheKnownPictureAndLosesItsDelta) {
  const GenerationProgressUpdate update{.output_bytes = 3,
                                        .output_hash_chain = "short",
                                        .kv_cache_hit = true,
                                        .slot_id = 2,
                                        .chat_delta = content_delta("abc")};
  // 3 bytes against a known 10 is a step back, so the byte count and the hash chain are replaced
  // by the known pair and the chat delta is dropped. The cache hit and the slot id do not depend
  // on the output length and pass through.
  const auto [clamped, was_clamped] = clamp_generation_progress_update(update, 10, "known");
  EXPECT_TRUE(was_clamped);
  EXPECT_EQ(clamped, (GenerationProgressUpdate{.output_bytes = 10, .output_hash_chain = "known", .kv_cache_hit = true,
                                               .slot_id = 2}));
  // Only a strictly smaller output is clamped. At a known 3 the update equals it and stays whole,
  // even though its hash "short" differs from "known".
  for (const std::uint64_t known : {0u, 3u}) {
    const auto [same, changed] = clamp_generation_progress_update(update, known, "known");
    EXPECT_FALSE(changed);
    EXPECT_EQ(same, update);
  }
}

TEST(CachedProgressHostTelemetry, OneSampleServesItsLifetime) {
  int samples = 0;
  // Each run numbers its telemetry through the core count, so the value read back tells which
  // sample answered the call.
  std::function<boost::asio::awaitable<models::NodeHostTelemetry>()> sample =
      [&samples]() -> boost::asio::awaitable<models::NodeHostTelemetry> {
    models::NodeHostTelemetry telemetry;
    telemetry.logical_cpu_cores = static_cast<std::uint16_t>(++samples);
    co_return telemetry;
  };
  std::optional<CachedHostTelemetry> cache;
  EXPECT_EQ(run_async(cached_progress_host_telemetry(1h, cache, sample)).logical_cpu_cores, 1);
  EXPECT_EQ(run_async(cached_progress_host_telemetry(1h, cache, sample)).logical_cpu_cores, 1);
  // The lifetime belongs to the call, not to the cache: the sample that was still good for 1h is
  // too old for 0s, so a second one is taken.
  EXPECT_EQ(run_async(cached_progress_host_telemetry(0s, cache, sample)).logical_cpu_cores, 2);
  EXPECT_EQ(samples, 2);
}

TEST(JobProcessMeter, AgentAndChildrenFromWhenTheJobSawThem) {
  std::map<pid_t, telemetry::ProcessUsage> usage{{10, {.cpu_time_ms = 1000, .rss_bytes = 100}}};
  // The meter is handed every instant, so the rates below come out exact and no test time is spent
  // sleeping.
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  // A pid missing from the map reads as nullopt, which is how a process that has ended looks to
  // the meter.
  JobProcessMeter meter([&usage](pid_t pid) -> std::optional<telemetry::ProcessUsage> {
    const auto it = usage.find(pid);
    return it == usage.end() ? std::nullopt : std::optional(it->second);
  }, 10, start);

  usage[10] = {.cpu_time_ms = 1500, .rss_bytes = 120};
  // Usage counts from the 1000 ms the agent already had when the meter was built: 1500 - 1000 =
  // 500 ms, and 500 ms within 1 s is 50 %.
  EXPECT_EQ(meter.measure(std::nullopt, start + 1s), (models::NodeProcessTelemetry{500, 50.0f, 120}));

  // A child appears: measured from its first sight; its memory adds to the agent's.
  usage[20] = {.cpu_time_ms = 9000, .rss_bytes = 1000};
  // The child's 9000 ms become its baseline and add nothing yet. The agent did not advance either,
  // hence 0 %, while memory is 120 + 1000 = 1120.
  EXPECT_EQ(meter.measure(20, start + 2s), (models::NodeProcessTelemetry{500, 0.0f, 1120}));
  usage[20] = {.cpu_time_ms = 11000, .rss_bytes = 1000};
  // The child adds 11000 - 9000 = 2000 ms to the agent's 500. Spent within one second that is 200
  // %, so the rate may exceed 100.
  EXPECT_EQ(meter.measure(20, start + 3s), (models::NodeProcessTelemetry{2500, 200.0f, 1120}));

  // It ends and another one takes over: the first one's time stays counted.
  usage.erase(20);
  usage[30] = {.cpu_time_ms = 50, .rss_bytes = 10};
  // The new child starts from its own baseline of 50 ms, so the total stays at 2500; memory is now
  // 120 + 10.
  EXPECT_EQ(meter.measure(30, start + 4s), (models::NodeProcessTelemetry{2500, 0.0f, 130}));
  usage[30] = {.cpu_time_ms = 550, .rss_bytes = 10};
  // No child is passed here, so the 500 ms that pid 30 gained are not counted and memory falls
  // back to the agent's 120.
  EXPECT_EQ(meter.measure(std::nullopt, start + 5s), (models::NodeProcessTelemetry{2500, 0.0f, 120}));
}

// A running reporter against the fake control plane.
struct ProgressReporterTest : ::testing::Test {
  test_support::NodeRig node;
  test_support::LogCapture log;
  const std::string path =
      "/v1/nodes/" + kReporterSession.node_id + "/jobs/" + kReporterRequest.to_string() + "/progress";
  std::pair<CompletionSignal::Sender, CompletionSignal::Receiver> completion = CompletionSignal::channel(false);
  std::pair<execution::ProgressSender, execution::ProgressReceiver> progress = execution::progress_channel();
  async::TaskHandle task;

  // No minimum spacing and a tick of one hour: in tests that keep these values a report can only
  // come from an update. Tests of spacing or ticks override them before start().
  ProgressReporterTest() {
    node.fake.respond("POST", path, {.body = "{}"});
    node.cli.progress_update_min_interval_ms = 0;
    node.cli.progress_interval_secs = 3600;
  }
  ~ProgressReporterTest() override {
    // Aborting alone is not enough; the join makes sure the loop has ended before the members it
    // works with are destroyed.
    task.abort();
    run_async(task.join());
  }

  void start() {
    JobReportContext report{.agent = node.context(kReporterSession),
                            .claimed = {.job = {.request_id = kReporterRequest, .claim_id = Uuid::random_v4()},
                                        .session = kReporterSession}};
    task = async::spawn(test_support::test_runtime().executor(),
                        progress_report_loop(std::move(report), nullptr, std::move(completion.second),
                                             std::move(progress.second)),
                        "progress reporter");
  }
  std::vector<json> reports() {
    std::vector<json> out;
    for (const auto& request : node.fake.requests()) {
      if (request.path == path) out.push_back(json::parse(request.body));
    }
    return out;
  }
  std::vector<json> wait_for_reports(std::size_t count) {
    // Waits up to 100 rounds of 50 ms, about 5 s, and then returns whatever has arrived. Callers
    // therefore assert the size before they index into the result.
    for (int i = 0; i < 100 && reports().size() < count; ++i) node.fake.wait_for_requests(node.fake.request_count() + 1, 50ms);
    return reports();
  }
  void send(std::uint64_t bytes, std::string hash, std::optional<NodeChatProgressDelta> delta = std::nullopt) {
    progress.first.send({.output_bytes = bytes, .output_hash_chain = std::move(hash), .chat_delta = std::move(delta)});
  }
  bool ended_within(std::chrono::milliseconds limit) {
    // Counts the sleeps rather than reading a clock, so the limit is approximate.
    for (auto waited = 0ms; waited < limit && !task.finished(); waited += 10ms) std::this_thread::sleep_for(10ms);
    return task.finished();
  }
};

TEST_F(ProgressReporterTest, EveryUpdateIsReportedAtOnceWithoutAMinimumSpacing) {
  start();
  send(2, "h2", content_delta("He", ChatRole::Assistant));
  send(5, "h5", content_delta("llo"));
  const auto sent = wait_for_reports(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["progress_seq"], 1);
  EXPECT_EQ(sent[0]["phase"], "running");
  EXPECT_EQ(sent[0]["output_bytes"], 2);
  EXPECT_EQ(sent[0]["output_hash_chain"], "h2");
  EXPECT_EQ(sent[0]["chat_delta"], json::parse(R"({"role":"assistant","content":"He"})"));
  EXPECT_EQ(sent[1]["progress_seq"], 2);
  // Just what came after the first report: "He" and its role are not sent again, and a delta
  // without a role has no role key.
  EXPECT_EQ(sent[1]["chat_delta"], json::parse(R"({"content":"llo"})"));
  EXPECT_GT(sent[0]["process"]["rss_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(sent[0]["host"].is_object());
}

TEST_F(ProgressReporterTest, UpdatesWithinTheMinimumSpacingGoOutMergedWithTheNextReport) {
  node.cli.progress_update_min_interval_ms = 200;
  start();
  send(1, "h1", content_delta("X", ChatRole::Assistant));
  ASSERT_EQ(wait_for_reports(1).size(), 1u);
  send(3, "h3", content_delta("He"));
  send(6, "h6", content_delta("llo", ChatRole::User));
  // The two updates above fall within the 200 ms and are held. Once the spacing has passed, the
  // next update, which has no delta of its own, carries both out.
  std::this_thread::sleep_for(250ms);
  send(6, "h6");
  const auto sent = wait_for_reports(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["progress_seq"], 2);
  EXPECT_EQ(sent[1]["output_bytes"], 6);
  EXPECT_EQ(sent[1]["output_hash_chain"], "h6");
  // Pending started afresh after the first report took Assistant with it. "He" brought no role, so
  // User is the first role of this merge.
  EXPECT_EQ(sent[1]["chat_delta"], json::parse(R"({"role":"user","content":"Hello"})"));
}

TEST_F(ProgressReporterTest, AMinimumSpacingTooLargeForNanosecondsStillHoldsUpdatesBack) {
  // 10^13 ms are 10^19 ns, more than a signed 64-bit count can hold (about 9.2 * 10^18). A plain
  // conversion would overflow and could let updates through at once.
  node.cli.progress_update_min_interval_ms = 10'000'000'000'000;
  start();
  send(1, "h1", content_delta("X", ChatRole::Assistant));
  ASSERT_EQ(wait_for_reports(1).size(), 1u);
  send(3, "h3", content_delta("Hi"));
  // Expected to time out: it gives a wrongly released report 200 ms to show up.
  node.fake.wait_for_requests(node.fake.request_count() + 1, 200ms);
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(ProgressReporterTest, ARegressedUpdateIsClampedAndTheCacheHintsCarryOver) {
  start();
  progress.first.send({.output_bytes = 8, .output_hash_chain = "h8", .prefix_cache_key = "k", .slot_id = 1});
  progress.first.send({.output_bytes = 4, .output_hash_chain = "h4", .kv_cache_hit = true, .chat_delta = content_delta("x")});
  const auto sent = wait_for_reports(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["output_bytes"], 8);
  EXPECT_EQ(sent[1]["output_hash_chain"], "h8");
  EXPECT_FALSE(sent[1].contains("chat_delta"));
  // The second update named neither key nor slot, so those of the first carry over; its own cache
  // hit is reported although its output was clamped.
  EXPECT_EQ(sent[1]["prefix_cache_key"], "k");
  EXPECT_EQ(sent[1]["slot_id"], 1);
  EXPECT_EQ(sent[1]["kv_cache_hit"], true);
  EXPECT_NE(log.text().find("debug stream cleaned output regressed; clamping progress report request_id=" +
                            kReporterRequest.to_string() + " previous_output_bytes=8 regressed_output_bytes=4"),
            std::string::npos)
      << log.text();
}

TEST_F(ProgressReporterTest, AStaleReportEndsTheReporter) {
  node.fake.respond("POST", path, {.status = 409, .body = "request is not in a running state"});
  start();
  send(1, "h1");
  ASSERT_EQ(wait_for_reports(1).size(), 1u);
  EXPECT_TRUE(ended_within(5s));
  // Sent into a reporter that has already ended; the short sleep gives a stray report time to
  // arrive.
  send(2, "h2");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_NE(log.text().find("warning job progress report failed request_id=" + kReporterRequest.to_string()),
            std::string::npos);
}

TEST_F(ProgressReporterTest, TheCompletionSignalOrItsSenderGoingEndsTheReporterWithoutAReport) {
  start();
  completion.first.send(true);
  EXPECT_TRUE(ended_within(5s));
  EXPECT_TRUE(reports().empty());

  // The first start() moved both receivers away, so both channels are renewed before the second
  // run.
  auto [sender, receiver] = CompletionSignal::channel(false);
  completion = {std::move(sender), std::move(receiver)};
  progress = execution::progress_channel();
  start();
  { auto gone = std::move(completion.first); }
  // The sender was destroyed without ever sending true, and that alone must end the loop.
  EXPECT_TRUE(ended_within(5s));
  EXPECT_TRUE(reports().empty());
}

TEST_F(ProgressReporterTest, WithoutOutputEachTickReportsTheEmptyOutput) {
  node.cli.progress_interval_secs = 0;  // behaves as 1 s
  start();
  { auto closed = std::move(progress.first); }  // a closed channel does not end the reporter
  const auto sent = wait_for_reports(2);
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i]["progress_seq"], i + 1);
    EXPECT_EQ(sent[i]["output_bytes"], 0);
    EXPECT_EQ(sent[i]["output_hash_chain"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(sent[i].contains("chat_delta"));
  }
  EXPECT_FALSE(task.finished());
}

}  // namespace
}  // namespace zarn::jobs
