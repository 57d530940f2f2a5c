/*
 * Keeps the stop senders of running jobs in one map under one asynchronous lock. The ticket from
 * insert must be kept and passed to remove, while the two send operations leave the map as it is.
 */
#include "src/context/job_state.hpp"

#include <optional>
#include <utility>

namespace zarn::context {

boost::asio::awaitable<std::uint64_t> RunningJobs::insert(Uuid request_id, execution::JobStopSender sender) {
  // The replaced sender closes its channel when it goes, after the lock is released.
  std::optional<execution::JobStopSender> replaced;
  const async::AsyncLock lock = co_await mutex_.lock();
  const std::uint64_t ticket = next_ticket_++;
  if (const auto entry = entries_.find(request_id); entry != entries_.end()) {
    replaced.emplace(std::exchange(entry->second.sender, std::move(sender)));
    // The new ticket disowns the older job: if it held 0 and this one gets 1, its later remove
    // with 0 finds 1 and erases nothing.
    entry->second.ticket = ticket;
  } else {
    entries_.emplace(request_id, Entry{ticket, std::move(sender)});
  }
  co_return ticket;
}

boost::asio::awaitable<void> RunningJobs::remove(Uuid request_id, std::uint64_t ticket) {
  const async::AsyncLock lock = co_await mutex_.lock();
  const auto entry = entries_.find(request_id);
  if (entry != entries_.end() && entry->second.ticket == ticket) entries_.erase(entry);
}

boost::asio::awaitable<std::vector<Uuid>> RunningJobs::send_to(const std::vector<Uuid>& request_ids,
                                                                execution::JobStopSignal signal) {
  std::vector<Uuid> reached;
  const async::AsyncLock lock = co_await mutex_.lock();
  for (const Uuid& id : request_ids) {
    const auto entry = entries_.find(id);
    // A job that no longer listens is left out of the result, but its entry stays until remove or
    // a new insert under the same id.
    if (entry != entries_.end() && entry->second.sender.send(signal)) reached.push_back(id);
  }
  co_return reached;
}

boost::asio::awaitable<std::vector<Uuid>> RunningJobs::send_to_all(execution::JobStopSignal signal) {
  std::vector<Uuid> reached;
  const async::AsyncLock lock = co_await mutex_.lock();
  for (auto& [id, entry] : entries_) {
    if (entry.sender.send(signal)) reached.push_back(id);
  }
  co_return reached;
}

}  // namespace zarn::context
