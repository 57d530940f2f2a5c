#pragma once
// A control plane that keeps node state, for tests and benchmarks that run the whole agent: it
// registers one node, recovers it by enrollment-key challenge, checks every signed request's
// node secret, rotates secrets, holds claim long polls (answered at once when a job is queued
// meanwhile), hands out queued jobs, lists cancellations and model actions in heartbeat answers,
// takes the reports on each job it hands out (prepare answered with its deadlines, the others
// accepted) and usage receipts, keeps Rust audit artifacts per job and takes startup-diagnostics
// reports. Plain HTTP on the loopback interface, or HTTPS with a certificate of test_pki.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/models/heartbeat_answer.hpp"
#include "core/models/job_claim.hpp"
#include "core/types/utc_time.hpp"
#include "core/types/uuid.hpp"
#include "tests/support/fake_control_plane.hpp"

namespace zarn::test_support {

// Thread-safe: the fake's server threads and the test use it at once.
class NodeControlPlane {
 public:
  static constexpr std::string_view kNodeId = "5b0c2f9e-8d41-4a36-9c27-1e6f3a8b7d40";

  // An empty claim is held for the wait it asks for, at most `longest_poll`. HTTPS with `tls`.
  explicit NodeControlPlane(std::chrono::milliseconds longest_poll = std::chrono::seconds(30),
                            const TestCertificate* tls = nullptr);
  // Ends the claims still held, before the server stops.
  ~NodeControlPlane();

  std::string base_url() const { return fake_.base_url(); }
  FakeControlPlane& fake() noexcept { return fake_; }

  // Registration answers `status` and `body` instead of a session.
  void refuse_registration(int status, std::string body);
  // Every node secret issued so far is refused from now on with 401 "invalid node secret";
  // the node gets a new one by enrollment-key recovery.
  void revoke_secrets();
  // The next claim answers with this job; its reports are answered from then on.
  void queue_job(models::NodeJob job);
  // Answers to the jobs' `prepare` reports are held this long, and carry this runtime deadline.
  void hold_prepare(std::chrono::milliseconds delay);
  void set_runtime_deadline(std::optional<UtcTime> deadline);
  // Heartbeat answers list these request ids to cancel.
  void cancel_in_heartbeats(std::vector<Uuid> request_ids);
  // Heartbeat answers carry these model actions (offered again in every answer, as the
  // control plane does until the node has taken them).
  void model_actions_in_heartbeats(std::vector<models::NodeModelAction> actions);
  // A Rust audit artifact of the job, served on GET (an unknown id answers 404); uploads
  // (POST) are stored the same way.
  void store_rust_artifact(const Uuid& request_id, const std::string& artifact_id, std::string content);
  // The job's artifacts by id: those stored by the test and those the node uploaded.
  std::map<std::string, std::string> rust_artifacts(const Uuid& request_id) const;

  // The node secrets issued, in order.
  std::vector<std::string> issued_secrets() const;
  // The requests to `path` (without query), in order.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // When the claim that carried the job was answered; none while it was not handed out.
  std::optional<std::chrono::steady_clock::time_point> handed_out_at(const Uuid& request_id) const;
  // Waits until at least `count` requests to `path` arrived.
  bool wait_for(std::string_view path, std::size_t count, std::chrono::milliseconds limit) const;

  static std::string node_path(std::string_view tail);
  // The path of one report ("prepare", "progress", "complete", "fail", "cancel") on a job.
  static std::string job_report_path(const Uuid& request_id, std::string_view operation);
  // A minimal claimed job.
  static models::NodeJob job(Uuid request_id, std::string model);

 private:
  ScriptedResponse issue_session();
  ScriptedResponse answer_claim(const RecordedRequest& request, std::chrono::milliseconds longest_poll);
  // The answer for a signed request, or a 401 when its secret is not one in force.
  std::optional<ScriptedResponse> refused(const RecordedRequest& request) const;
  ScriptedResponse answer_rust_artifact(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::condition_variable job_queued_;
  std::optional<ScriptedResponse> registration_refusal_;  // guarded by mutex_
  std::vector<std::string> issued_;                        // guarded by mutex_
  std::set<std::string> valid_;                            // guarded by mutex_
  std::vector<models::NodeJob> jobs_;                      // guarded by mutex_
  std::map<std::string, std::chrono::steady_clock::time_point> handed_out_;  // by request id; guarded by mutex_
  std::vector<Uuid> cancellations_;                        // guarded by mutex_
  std::chrono::milliseconds prepare_delay_{0};             // guarded by mutex_
  std::optional<UtcTime> runtime_deadline_;                // guarded by mutex_
  std::vector<models::NodeModelAction> model_actions_;      // guarded by mutex_
  // By request id, then artifact id.
  std::map<std::string, std::map<std::string, std::string>> rust_artifacts_;  // guarded by mutex_
  bool registered_ = false;                                // guarded by mutex_
  bool stopping_ = false;                                  // guarded by mutex_
  FakeControlPlane fake_;  // last: its server threads stop before the state goes
};

}  // namespace zarn::test_support
