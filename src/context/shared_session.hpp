#pragma once
// The shared session: the one current node session in memory that every task of the agent
// signs with. It is only ever copied out or replaced whole, under an asynchronous lock held
// for that copy or compare-and-replace and never across a request or a file operation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "src/async/async_mutex.hpp"
#include "src/context/agent_session.hpp"

namespace zarn::context {

// Thread-safe: every task may use it at once through the functions below.
class SharedSession {
 public:
  SharedSession(const boost::asio::any_io_executor& executor, AgentSession initial)
      : mutex_(executor), session_(std::move(initial)) {}

 private:
  friend boost::asio::awaitable<AgentSession> snapshot_session(std::shared_ptr<SharedSession> shared);
  friend boost::asio::awaitable<bool> update_session_if_unchanged(std::shared_ptr<SharedSession> shared,
                                                                  AgentSession expected, AgentSession replacement);
  async::AsyncMutex mutex_;
  AgentSession session_;  // guarded by mutex_
};

using SharedSessionHandle = std::shared_ptr<SharedSession>;

// A copy of the current session.
boost::asio::awaitable<AgentSession> snapshot_session(SharedSessionHandle shared);

// Replaces the current session by `replacement` only while it still equals `expected` in both
// fields, byte for byte; true when it did. A replacement worked out from a session that has
// since been replaced (a rotation racing a recovery, two recoveries) is dropped this way.
boost::asio::awaitable<bool> update_session_if_unchanged(SharedSessionHandle shared, AgentSession expected,
                                                         AgentSession replacement);

// The session a job reports with: the current one while it still has the id the job was
// claimed under (its secret may have been rotated since), else the claim's own session, so
// the job goes on reporting as the node that claimed it.
boost::asio::awaitable<AgentSession> resolve_job_session(SharedSessionHandle shared, AgentSession claimed);

}  // namespace zarn::context
