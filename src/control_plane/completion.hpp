#pragma once
// Hands a result from the HTTP engine thread to an awaiting coroutine: a one-shot completion
// handler behind a virtual call (any handler type), always run on the handler's own executor,
// which is kept busy (outstanding work) until then.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace zarn::control_plane::detail {

template <class... Args>
class Completion {
 public:
  virtual ~Completion() = default;
  // Posts the handler with `args`; called at most once.
  virtual void post(Args... args) = 0;
};

template <class Handler, class... Args>
class HandlerCompletion final : public Completion<Args...> {
 public:
  explicit HandlerCompletion(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void post(Args... args) override {
    boost::asio::post(work_, [handler = std::move(handler_), ... values = std::move(args)]() mutable {
      // The slot belongs to the handler's executor; clearing it there keeps it unshared.
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(values)...);
    });
  }

 private:
  Handler handler_;
  std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                            boost::asio::execution::outstanding_work.tracked))>
      work_;
};

// Holds one completion until the first of its completers (engine thread, cancellation hook)
// takes it. Thread-safe.
template <class... Args>
class PendingCompletion {
 public:
  template <class Handler>
  void emplace(Handler handler) {
    std::lock_guard lock(mutex_);
    completion_ = std::make_unique<HandlerCompletion<Handler, Args...>>(std::move(handler));
  }

  // Completes with `args` unless already completed; true when this call completed it.
  bool complete(Args... args) {
    std::unique_ptr<Completion<Args...>> taken;
    {
      std::lock_guard lock(mutex_);
      taken = std::move(completion_);
    }
    if (!taken) return false;
    taken->post(std::move(args)...);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Completion<Args...>> completion_;
};

}  // namespace zarn::control_plane::detail
