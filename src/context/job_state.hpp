#pragma once
// What the claim loop shares with the job tasks, the heartbeat and the shutdown: each running
// job's stop signal and its latest-value channel, the job as claimed, and the shared job state
// (the count of running jobs, the drain flag and the running-jobs map).
//
//   claim loop ── insert(request id, sender) ──> RunningJobs <── remove(request id, ticket) ── job task
//                                                  │  send_to(ids, ControlPlaneCancel)   heartbeat answer
//                                                  └  send_to_all(Shutdown)              graceful shutdown

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/models/job_claim.hpp"
#include "core/types/uuid.hpp"
#include "src/async/async_mutex.hpp"
#include "src/async/watch.hpp"
#include "src/context/agent_session.hpp"
#include "src/execution/job_stop.hpp"

namespace zarn::context {

// A job as the claim loop hands it over: the claim answer's job and the session the claim was
// signed with. The session is a copy: a later recovery or rotation does not change it.
struct ClaimedJob {
  models::NodeJob job;
  AgentSession session;
};

// The stop-signal senders of the running jobs by request id, at most one per id.
// Thread-safe: every operation takes an asynchronous lock for one map operation or one pass over
// the map, and nothing else is awaited while it is held.
class RunningJobs {
 public:
  explicit RunningJobs(const boost::asio::any_io_executor& executor) : mutex_(executor) {}

  // Stores `sender` under `request_id`. A sender stored there before is released, which closes
  // its channel. Returns the entry's ticket for `remove`.
  boost::asio::awaitable<std::uint64_t> insert(Uuid request_id, execution::JobStopSender sender);

  // Removes the entry under `request_id` only while it is still the one `ticket` names: a job
  // claimed again under the same id, still running, stays cancellable when the older one ends.
  boost::asio::awaitable<void> remove(Uuid request_id, std::uint64_t ticket);

  // Sends `signal` to the listed jobs, in list order, skipping ids that are not running and jobs
  // that no longer listen. Returns the ids it reached (a job listed twice is reached twice).
  boost::asio::awaitable<std::vector<Uuid>> send_to(const std::vector<Uuid>& request_ids, execution::JobStopSignal signal);

  // Sends `signal` to every job that still listens, in request-id order; returns their ids.
  boost::asio::awaitable<std::vector<Uuid>> send_to_all(execution::JobStopSignal signal);

 private:
  struct Entry {
    std::uint64_t ticket;
    execution::JobStopSender sender;
  };

  async::AsyncMutex mutex_;
  std::map<Uuid, Entry> entries_;   // guarded by mutex_
  std::uint64_t next_ticket_ = 0;  // guarded by mutex_
};

// The job state of one run of the agent, shared by the claim loop, the job tasks, the heartbeat
// and the shutdown. Thread-safe: the counter and the flag are atomics read without a lock.
struct SharedJobState {
  explicit SharedJobState(const boost::asio::any_io_executor& executor) : running_jobs(executor) {}

  // Dispatched jobs whose task has not ended. Only the claim loop increments it, each job task
  // decrements it once; it publishes nothing else, so relaxed order is enough.
  std::atomic<std::uint16_t> active_jobs{0};
  // Set once, when the graceful shutdown begins; never reset.
  std::atomic<bool> draining{false};
  RunningJobs running_jobs;
};

using SharedJobStateHandle = std::shared_ptr<SharedJobState>;

}  // namespace zarn::context
