#include "src/async/runtime.hpp"

#include "src/async/task.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zarn::async {

namespace asio = boost::asio;

namespace {

// Registered in the runtime's io_context so that offload() finds the blocking pool from any
// executor of that context, without every caller carrying the pool around.
class BlockingPoolRef : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingPoolRef(asio::execution_context& context) : service(context) {}
  BlockingPoolRef(asio::execution_context& context, asio::thread_pool& pool) : service(context), pool(&pool) {}
  void shutdown() override {}

  asio::thread_pool* pool = nullptr;
};

std::size_t io_thread_count(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// The end of a runtime's tasks and blocking work, run by a thread of its own: the runtime hands
// the pool and its context over when it leaves them behind, and that thread destroys them once
// all has ended (should the process still run then).
struct PoolEnd {
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;  // guarded by mutex
  // Guarded by mutex; handed over when left behind. (Owners that keep the right deleter.)
  std::shared_ptr<void> pool;
  std::shared_ptr<void> context;
};

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_(std::make_unique<IoContext>()),
      blocking_(std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, options.blocking_threads))),
      keep_running_(io_->get_executor()) {
  asio::make_service<BlockingPoolRef>(*io_, *blocking_);
  const std::size_t count = io_thread_count(options.io_threads);
  threads_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { io_->run(); });
  } catch (...) {
    io_->stop();
    for (auto& thread : threads_) thread.join();
    blocking_->stop();
    blocking_->join();
    throw;
  }
}

Runtime::~Runtime() { end(); }

bool Runtime::end(std::chrono::nanoseconds patience) noexcept {
  if (ended_cleanly_) return *ended_cleanly_;
  keep_running_.reset();
  io_->stop();
  for (auto& thread : threads_) thread.join();
  bool ended = false;
  try {
    auto end = std::make_shared<PoolEnd>();
    // On a thread of its own, which the patience bounds: a task's frame may hold something whose
    // destruction waits for the disk (a folder removed), as a blocking call may.
    std::thread ending([end, context = io_.get(), pool = blocking_.get()] {
      // Every task goes, with what it holds (children are killed); then the blocking work not
      // yet started is dropped, and the work already running is waited for.
      context->shutdown();
      pool->stop();
      pool->join();
      std::shared_ptr<void> left_pool;
      std::shared_ptr<void> left_context;
      {
        const std::lock_guard lock(end->mutex);
        end->ended = true;
        left_pool = std::move(end->pool);
        left_context = std::move(end->context);
      }
      end->ended_signal.notify_all();
      // The pool goes before the context, as in a clean end.
      left_pool.reset();
      left_context.reset();
    });
    std::unique_lock lock(end->mutex);
    ended = end->ended_signal.wait_for(lock, patience, [&end] { return end->ended; });
    if (!ended) {
      // What never returns keeps its thread, and the pool and context it may still touch.
      end->pool = std::shared_ptr<asio::thread_pool>(std::move(blocking_));
      end->context = std::shared_ptr<IoContext>(std::move(io_));
    }
    lock.unlock();
    if (ended) {
      ending.join();
    } else {
      ending.detach();
    }
  } catch (...) {
    // No thread to wait with: what runs is left as it is, to the process end.
    static_cast<void>(blocking_.release());
    static_cast<void>(io_.release());
  }
  ended_cleanly_ = ended;
  return ended;
}

asio::any_io_executor Runtime::task_executor() { return detail::fresh_strand(executor()); }

asio::thread_pool& blocking_pool_of(const asio::any_io_executor& executor) {
  asio::thread_pool* pool = find_blocking_pool(executor);
  if (pool == nullptr) throw std::logic_error("offload() needs a task running on a zarn::async::Runtime");
  return *pool;
}

asio::thread_pool* find_blocking_pool(const asio::any_io_executor& executor) noexcept {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<BlockingPoolRef>(context)) return nullptr;
  return asio::use_service<BlockingPoolRef>(context).pool;
}

}  // namespace zarn::async
