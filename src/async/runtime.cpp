#include "src/async/runtime.hpp"

#include "src/async/task.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <stdexcept>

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

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : blocking_(std::max<std::size_t>(1, options.blocking_threads)), keep_running_(io_.get_executor()) {
  asio::make_service<BlockingPoolRef>(io_, blocking_);
  const std::size_t count = io_thread_count(options.io_threads);
  threads_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (...) {
    io_.stop();
    for (auto& thread : threads_) thread.join();
    blocking_.stop();
    blocking_.join();
    throw;
  }
}

Runtime::~Runtime() {
  keep_running_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
  // Blocking work already running finishes; work not yet started is dropped with the pool.
  blocking_.stop();
  blocking_.join();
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
