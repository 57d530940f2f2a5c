/*
 * Each function takes the handle by value, so its coroutine frame keeps the session and its mutex
 * alive while it is suspended.
 */
#include "src/context/shared_session.hpp"

namespace zarn::context {

boost::asio::awaitable<AgentSession> snapshot_session(SharedSessionHandle shared) {
  const async::AsyncLock lock = co_await shared->mutex_.lock();
  co_return shared->session_;
}

boost::asio::awaitable<bool> update_session_if_unchanged(SharedSessionHandle shared, AgentSession expected,
                                                         AgentSession replacement) {
  const async::AsyncLock lock = co_await shared->mutex_.lock();
  // Comparison and assignment share one hold of the lock, so no other update can slip in between.
  if (shared->session_ != expected) co_return false;
  shared->session_ = std::move(replacement);
  co_return true;
}

boost::asio::awaitable<AgentSession> resolve_job_session(SharedSessionHandle shared, AgentSession claimed) {
  // The lock is already released here; the ids are compared on a copy.
  AgentSession current = co_await snapshot_session(std::move(shared));
  if (current.node_id == claimed.node_id) co_return current;
  co_return claimed;
}

}  // namespace zarn::context
