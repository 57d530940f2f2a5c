#pragma once
// Hands a result from the HTTP engine thread to an awaiting coroutine: a one-shot completion
// handler behind a virtual call (any handler type), always run on the handler's own executor,
// which is kept busy (outstanding work) until then.
//
// A waiting handler ends with its execution context, as the context's own waits do: the
// context's shutdown destroys it (and the coroutine awaiting it) on the thread that ends the
// context, and a result that arrives later is dropped. Left to the engine, a coroutine would
// outlive its runtime and be destroyed on the engine thread, with the context's memory gone and,
// when it held the last handle to its HTTP client, with that thread joining itself.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zarn::control_plane::detail {

// What a waiting completion holds of its handler; destroyed apart from the completion.
struct HeldHandler {
  virtual ~HeldHandler() = default;
};

// The waiting completions of one execution context. Thread-safe.
class PendingWaits final : public boost::asio::execution_context::service {
 public:
  // Outlives the service: completions the engine still holds refer to it after the context.
  struct Shared {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t posting = 0;  // handlers being posted outside the lock
    bool ended = false;
    std::unordered_set<std::unique_ptr<HeldHandler>*> waiting;
  };

  static inline boost::asio::execution_context::id id;

  explicit PendingWaits(boost::asio::execution_context& context)
      : service(context), shared_(std::make_shared<Shared>()) {}

  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

  // Called while the context ends, before its strands and scheduler (created before this service)
  // drop their queued work.
  void shutdown() override {
    std::vector<std::unique_ptr<HeldHandler>> taken;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->ended = true;
      // A handler being posted lands in the queues the context is about to drop.
      shared_->idle.wait(lock, [&] { return shared_->posting == 0; });
      for (auto* held : shared_->waiting) taken.push_back(std::move(*held));
      shared_->waiting.clear();
    }
    // Outside the lock: a destroyed coroutine may end an HTTP client, whose engine then drops
    // the rest of its results here.
    taken.clear();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

template <class... Args>
class Completion {
 public:
  virtual ~Completion() = default;
  // Posts the handler with `args`; called at most once. Does nothing once the handler's
  // context has ended.
  virtual void post(Args... args) = 0;
};

template <class Handler, class... Args>
class HandlerCompletion final : public Completion<Args...> {
 public:
  explicit HandlerCompletion(Handler handler) {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    auto& context = boost::asio::query(work, boost::asio::execution::context);
    shared_ = boost::asio::use_service<PendingWaits>(context).shared();
    held_ = std::make_unique<Held>(std::move(handler), std::move(work));
    std::lock_guard lock(shared_->mutex);
    shared_->waiting.insert(&held_);
  }

  ~HandlerCompletion() override {
    std::unique_ptr<HeldHandler> left;
    std::lock_guard lock(shared_->mutex);
    shared_->waiting.erase(&held_);
    left = std::move(held_);
  }

  HandlerCompletion(const HandlerCompletion&) = delete;
  HandlerCompletion& operator=(const HandlerCompletion&) = delete;

  void post(Args... args) override {
    std::unique_ptr<Held> held;
    {
      std::lock_guard lock(shared_->mutex);
      if (!held_ || shared_->ended) return;
      shared_->waiting.erase(&held_);
      held.reset(static_cast<Held*>(held_.release()));
      ++shared_->posting;
    }
    boost::asio::post(held->work, [handler = std::move(held->handler), ... values = std::move(args)]() mutable {
      // The slot belongs to the handler's executor; clearing it there keeps it unshared.
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(values)...);
    });
    held.reset();  // the work guard, while the context surely lives
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->posting;
    }
    shared_->idle.notify_all();
  }

 private:
  using Work = std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                                         boost::asio::execution::outstanding_work.tracked))>;
  struct Held final : HeldHandler {
    Held(Handler h, Work w) : handler(std::move(h)), work(std::move(w)) {}
    Handler handler;
    Work work;
  };

  std::shared_ptr<PendingWaits::Shared> shared_;
  std::unique_ptr<HeldHandler> held_;  // guarded by shared_->mutex; empty once posted or ended
};

// Holds one completion until the first of its completers (engine thread, cancellation hook)
// takes it. Thread-safe.
template <class... Args>
class PendingCompletion {
 public:
  template <class Handler>
  void emplace(Handler handler) {
    auto completion = std::make_unique<HandlerCompletion<Handler, Args...>>(std::move(handler));
    std::lock_guard lock(mutex_);
    completion_ = std::move(completion);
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
