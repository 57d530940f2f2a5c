/*
 * Plays a node's control plane through handlers on a fake HTTP server, which answer from state
 * guarded by one mutex. Registration or recovery issues a secret, and later requests such as
 * heartbeats, claims and job reports must carry one that is still valid. A queued job first gets
 * its report handlers, then enters the queue and wakes a held claim, which takes it out and notes
 * the time. The mutex is not recursive, so refused() and issue_session(), which lock it
 * themselves, must be called without it held.
 */
#include "tests/support/node_control_plane.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/models/job_reports.hpp"
#include "core/wire/codec.hpp"
#include "core/wire/to_value.hpp"

namespace zarn::test_support {
namespace {

const ScriptedResponse kInvalidSecret{.status = 401, .body = R"({"error":"invalid node secret"})"};

}  // namespace

NodeControlPlane::NodeControlPlane(std::chrono::milliseconds longest_poll, const TestCertificate* tls) : fake_(tls) {
  fake_.handle("POST", "/v1/nodes/register", [this](const RecordedRequest&) {
    {
      // This block releases the lock before issue_session() takes it again; holding it across the
      // call would deadlock. A refusal returns before registered_ is set, so a node that never
      // registered gets 404 from the recovery challenge.
      const std::lock_guard lock(mutex_);
      if (registration_refusal_) return *registration_refusal_;
      registered_ = true;
    }
    return issue_session();
  });
  fake_.handle("POST", "/v1/nodes/recover/challenge", [this](const RecordedRequest&) {
    const std::lock_guard lock(mutex_);
    if (!registered_) return ScriptedResponse{.status = 404, .body = R"({"error":"no node for this enrollment key"})"};
    return ScriptedResponse{.body = nlohmann::json{{"node_id", kNodeId},
                                                   {"challenge_id", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"},
                                                   {"challenge", "prove-it"},
                                                   {"expires_at", "2099-01-01T00:00:00Z"}}
                                        .dump()};
  });
  fake_.handle("POST", "/v1/nodes/recover", [this](const RecordedRequest&) { return issue_session(); });
  fake_.handle("POST", node_path("heartbeat"), [this](const RecordedRequest& request) {
    if (auto refusal = refused(request)) return *refusal;
    const std::lock_guard lock(mutex_);
    // Both lists are copied into the answer and not cleared, so every heartbeat repeats them until
    // the test sets others.
    nlohmann::json cancel = nlohmann::json::array();
    for (const Uuid& id : cancellations_) cancel.push_back(id.to_string());
    nlohmann::json actions = nlohmann::json::array();
    for (const models::NodeModelAction& action : model_actions_) actions.push_back(wire::to_value(action));
    return ScriptedResponse{.body = nlohmann::json{{"cancel_request_ids", cancel}, {"model_actions", actions}}.dump()};
  });
  fake_.handle("POST", node_path("jobs/claim"), [this, longest_poll](const RecordedRequest& request) {
    return answer_claim(request, longest_poll);
  });
  fake_.handle("POST", node_path("rotate-secret"), [this](const RecordedRequest& request) {
    if (auto refusal = refused(request)) return *refusal;
    const std::lock_guard lock(mutex_);
    // The number is the count of secrets issued so far, of both kinds: after "node-secret-0" a
    // rotation gives "rotated-secret-1". The previous secret stays in valid_, so requests that
    // still carry it pass until revoke_secrets().
    const std::string secret = "rotated-secret-" + std::to_string(issued_.size());
    issued_.push_back(secret);
    valid_.insert(secret);
    return ScriptedResponse{.body = nlohmann::json{{"node_secret", secret}}.dump()};
  });
  fake_.handle("POST", node_path("usage-receipts"), [this](const RecordedRequest& request) {
    if (auto refusal = refused(request)) return *refusal;
    return ScriptedResponse{.body = R"({"accepted":1,"duplicates":0,"rejected":[]})"};
  });
  // Job and artifact ids are not known yet, so one prefix handler serves both methods and picks
  // the ids out of the path itself.
  for (const char* method : {"GET", "POST"}) {
    fake_.handle_prefix(method, node_path("jobs/"),
                        [this](const RecordedRequest& request) { return answer_rust_artifact(request); });
  }
  fake_.respond("GET", "/v1/control-plane/replicas", {.body = "[]"});
  fake_.handle("POST", "/v1/nodes/startup-diagnostics", [](const RecordedRequest& request) {
    auto report = nlohmann::json::parse(request.body);
    report.erase("enrollment_pubkey");
    report.erase("enrollment_signature");
    report["reported_at"] = "2026-01-01T00:00:00Z";
    return ScriptedResponse{.body = report.dump()};
  });
}

NodeControlPlane::~NodeControlPlane() {
  {
    // Setting the flag under the mutex keeps a claim from missing it between testing its condition
    // and going to sleep. The held claims can then return before fake_ is destroyed.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  job_queued_.notify_all();
}

ScriptedResponse NodeControlPlane::answer_claim(const RecordedRequest& request, std::chrono::milliseconds longest_poll) {
  if (auto refusal = refused(request)) return *refusal;
  // The shorter wait wins: 60 s asked for with a longest_poll of 30 s is held for 30 s. A body
  // without the field means 0, which answers at once.
  const auto wait = std::min<std::chrono::milliseconds>(
      std::chrono::seconds(nlohmann::json::parse(request.body).value("wait_timeout_secs", 0)), longest_poll);
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex, so queue_job() and the other handlers can go on meanwhile. When
  // one job wakes several claims, the first to lock takes it, and the others find the queue empty
  // and sleep on for the rest of their time.
  job_queued_.wait_for(lock, wait, [&] { return stopping_ || !jobs_.empty(); });
  if (jobs_.empty()) return {.body = R"({"job":null})"};
  const models::NodeClaimJobResponse answer{.job = jobs_.front()};
  jobs_.erase(jobs_.begin());
  // Stamped under the lock before the answer is sent, so the time is never later than the node's
  // receipt of the job.
  handed_out_[answer.job->request_id.to_string()] = std::chrono::steady_clock::now();
  return {.body = wire::to_json(answer)};
}

ScriptedResponse NodeControlPlane::issue_session() {
  const std::lock_guard lock(mutex_);
  const std::string secret = "node-secret-" + std::to_string(issued_.size());
  issued_.push_back(secret);
  valid_.insert(secret);
  return {.body = nlohmann::json{{"node_id", kNodeId}, {"node_secret", secret}}.dump()};
}

std::optional<ScriptedResponse> NodeControlPlane::refused(const RecordedRequest& request) const {
  const auto secret = request.header("x-node-secret");
  const std::lock_guard lock(mutex_);
  // A missing header is refused just like an unknown secret; an empty result means that the
  // request may go on.
  if (secret && valid_.contains(*secret)) return std::nullopt;
  return kInvalidSecret;
}

ScriptedResponse NodeControlPlane::answer_rust_artifact(const RecordedRequest& request) {
  // "{job}/rust-artifacts/{artifact}" after the node's jobs path.
  const std::string path = request.path.substr(0, request.path.find('?'));
  // For job J and artifact A, the path less its query and the node's jobs path leaves
  // "J/rust-artifacts/A", which is split around the middle part. The form is checked before the
  // secret, so any other path gets 404 even with a bad secret.
  const std::string tail = path.substr(node_path("jobs/").size());
  constexpr std::string_view kMiddle = "/rust-artifacts/";
  const std::size_t middle = tail.find(kMiddle);
  if (middle == std::string::npos) return {.status = 404, .body = R"({"error":"not found"})"};
  if (auto refusal = refused(request)) return *refusal;
  const std::string job = tail.substr(0, middle);
  const std::string artifact = tail.substr(middle + kMiddle.size());
  const std::lock_guard lock(mutex_);
  // Creates an empty entry for an unknown job, even on GET; rust_artifacts() returns an empty map
  // either way.
  auto& artifacts = rust_artifacts_[job];
  if (request.method == "POST") {
    // A later upload under the same id replaces the earlier content, including content stored by
    // the test.
    artifacts[artifact] = request.body;
    return {.body = R"({"stored":true})"};
  }
  const auto found = artifacts.find(artifact);
  if (found == artifacts.end()) return {.status = 404, .body = R"({"error":"artifact not found"})"};
  return {.body = found->second, .content_type = "text/plain"};
}

void NodeControlPlane::store_rust_artifact(const Uuid& request_id, const std::string& artifact_id,
                                           std::string content) {
  const std::lock_guard lock(mutex_);
  rust_artifacts_[request_id.to_string()][artifact_id] = std::move(content);
}

std::map<std::string, std::string> NodeControlPlane::rust_artifacts(const Uuid& request_id) const {
  const std::lock_guard lock(mutex_);
  const auto found = rust_artifacts_.find(request_id.to_string());
  return found == rust_artifacts_.end() ? std::map<std::string, std::string>{} : found->second;
}

void NodeControlPlane::refuse_registration(int status, std::string body) {
  const std::lock_guard lock(mutex_);
  // Stays in force for every later registration; secrets already issued remain valid.
  registration_refusal_ = ScriptedResponse{.status = status, .body = std::move(body)};
}

void NodeControlPlane::revoke_secrets() {
  const std::lock_guard lock(mutex_);
  // issued_ is kept because its size numbers the next secret: emptying it would issue
  // "node-secret-0" again and so bring a revoked secret back into force.
  valid_.clear();
}

void NodeControlPlane::queue_job(models::NodeJob job) {
  // The report handlers go in before the job is queued, since a held claim may hand it out at once
  // and the node may report on it right away. The claim id is copied because the job is moved away
  // below.
  fake_.handle("POST", job_report_path(job.request_id, "prepare"), [this, claim = job.claim_id](const RecordedRequest& request) {
    if (auto refusal = refused(request)) return *refusal;
    const std::lock_guard lock(mutex_);
    // One clock reading serves all three times, so the deadlines lie exactly one and two minutes
    // after the acceptance.
    const UtcTime now = UtcTime::now();
    const models::NodeJobPrepareResponse answer{.claim_id = claim,
                                                .prepare_accepted_at = now,
                                                .first_progress_deadline_at = now + std::chrono::minutes(1),
                                                .stall_deadline_at = now + std::chrono::minutes(2),
                                                .absolute_runtime_deadline_at = runtime_deadline_};
    // The delay is read at each request, so hold_prepare() also affects jobs queued before it was
    // called. It is only put into the answer here, so the mutex is not held while it passes.
    return ScriptedResponse{.body = wire::to_json(answer), .delay = prepare_delay_};
  });
  for (const char* operation : {"progress", "complete", "fail", "cancel"}) {
    fake_.handle("POST", job_report_path(job.request_id, operation), [this](const RecordedRequest& request) {
      if (auto refusal = refused(request)) return *refusal;
      return ScriptedResponse{.body = "{}"};
    });
  }
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  // Notified after the lock is released, so that a woken claim does not run straight into it.
  job_queued_.notify_all();
}

void NodeControlPlane::hold_prepare(std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex_);
  prepare_delay_ = delay;
}

void NodeControlPlane::set_runtime_deadline(std::optional<UtcTime> deadline) {
  const std::lock_guard lock(mutex_);
  runtime_deadline_ = deadline;
}

void NodeControlPlane::cancel_in_heartbeats(std::vector<Uuid> request_ids) {
  const std::lock_guard lock(mutex_);
  cancellations_ = std::move(request_ids);
}

void NodeControlPlane::model_actions_in_heartbeats(std::vector<models::NodeModelAction> actions) {
  const std::lock_guard lock(mutex_);
  model_actions_ = std::move(actions);
}

std::vector<std::string> NodeControlPlane::issued_secrets() const {
  const std::lock_guard lock(mutex_);
  return issued_;
}

std::optional<std::chrono::steady_clock::time_point> NodeControlPlane::handed_out_at(const Uuid& request_id) const {
  const std::lock_guard lock(mutex_);
  const auto found = handed_out_.find(request_id.to_string());
  if (found == handed_out_.end()) return std::nullopt;
  return found->second;
}

std::vector<RecordedRequest> NodeControlPlane::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : fake_.requests()) {
    // Without a "?" find() gives npos and the whole path is compared; the match is exact, so
    // longer paths below it do not count.
    if (request.path.substr(0, request.path.find('?')) == path) matching.push_back(std::move(request));
  }
  return matching;
}

bool NodeControlPlane::wait_for(std::string_view path, std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (requests_to(path).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A request to any path can end this wait, hence the recount in the loop. One that arrives
    // just before request_count() is read does not, so the 50 ms cap bounds the delay before it is
    // noticed; it also means that the limit can be overrun slightly.
    fake_.wait_for_requests(fake_.request_count() + 1, std::chrono::milliseconds(50));
  }
  return true;
}

std::string NodeControlPlane::node_path(std::string_view tail) {
  return "/v1/nodes/" + std::string(kNodeId) + "/" + std::string(tail);
}

std::string NodeControlPlane::job_report_path(const Uuid& request_id, std::string_view operation) {
  return node_path("jobs/" + request_id.to_string() + "/" + std::string(operation));
}

models::NodeJob NodeControlPlane::job(Uuid request_id, std::string model) {
  return {.request_id = request_id,
          .claim_id = Uuid::random_v4(),
          .user_id = "user-1",
          .model = std::move(model),
          .prompt = "Say hello.",
          .parameters = {.temperature = 0.2f, .max_tokens = 16}};
}

}  // namespace zarn::test_support
