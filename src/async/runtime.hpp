#pragma once
// Runtime: the agent's task runtime. A multi-threaded io_context runs every task, timer, signal
// and pipe; a separate pool of threads takes blocking work (see offload.hpp), so that a slow disk
// or a synchronous library call never stalls the tasks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <thread>
#include <vector>

namespace zarn::async {

struct RuntimeOptions {
  // 0: one thread per processor, at least 2.
  std::size_t io_threads = 0;
  // Blocking work waits for a free thread, so leave room for slow calls running side by side.
  std::size_t blocking_threads = 16;
};

// Thread-safety: executor() and block_on() may be called from any thread other than the
// runtime's own. Ending the runtime abandons the tasks still running: their coroutine frames
// are destroyed without resuming, which releases what they hold (child processes are killed).
class Runtime {
 public:
  // How long the end waits for blocking work already running: a healthy call answers in far
  // less, and one on a mount that stopped answering may never answer.
  static constexpr std::chrono::seconds kBlockingWorkPatience{1};

  // Starts the threads; throws std::system_error when they cannot be created.
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // end(), unless it has run.
  ~Runtime();

  // Ends the runtime: stops its I/O threads, destroys every task, drops the blocking work that
  // has not started and waits for the work that runs, all within `patience`. What has not ended
  // then (a call, or a task's destruction, on a mount that stopped answering) is left behind
  // with its threads, and with the pool and context it may still touch (a thread of their own
  // destroys them once it ends); false tells so. A process that ends now must do so
  // without running static destructors (std::_Exit after flushing its output), for that work
  // may still use what they would destroy. True once the runtime ended cleanly; later calls
  // return the first answer. Not from a runtime thread.
  bool end(std::chrono::nanoseconds patience = kBlockingWorkPatience) noexcept;

  boost::asio::any_io_executor executor() noexcept { return io_->get_executor(); }

  // Runs `main` as a task of its own and blocks the calling thread until it ends; returns its
  // result or rethrows its exception. Never call it from one of the runtime's threads.
  template <class T>
  T block_on(boost::asio::awaitable<T> main) {
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(task_executor(), std::move(main), boost::asio::use_future).get();
    } else {
      // use_future needs a default-constructible result; T need not be one.
      auto boxed = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
        T value = co_await std::move(inner);
        co_return std::optional<T>(std::move(value));
      };
      return std::move(*boost::asio::co_spawn(task_executor(), boxed(std::move(main)), boost::asio::use_future).get());
    }
  }

 private:
  // An io_context whose handlers can be destroyed (shut down) before the object itself.
  class IoContext : public boost::asio::io_context {
   public:
    using boost::asio::io_context::shutdown;
  };

  // A fresh strand, as every task gets (see task.hpp).
  boost::asio::any_io_executor task_executor();

  // On the heap, so that end() can leave them to blocking work that never returns.
  std::unique_ptr<IoContext> io_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;
  std::optional<bool> ended_cleanly_;
};

// The blocking pool of the runtime whose io_context `executor` belongs to (a strand on it is fine).
// Throws std::logic_error when the executor does not belong to a Runtime.
boost::asio::thread_pool& blocking_pool_of(const boost::asio::any_io_executor& executor);
// The same pool, or null when the executor belongs to no Runtime (a private io_context that a
// blocking call runs, whose thread may block anyway).
boost::asio::thread_pool* find_blocking_pool(const boost::asio::any_io_executor& executor) noexcept;

}  // namespace zarn::async
