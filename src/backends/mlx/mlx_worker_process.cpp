#include "src/backends/mlx/mlx_worker_process.hpp"

#include <exception>

#include "src/async/task.hpp"

namespace zarn::backends {

boost::asio::awaitable<void> MlxWorkerProcess::kill() {
  child_.kill();
  const std::exception_ptr failure = co_await async::failure_of(child_.wait());
  // A failed wait is of no interest here, but an abort of the calling task still ends it.
  if (failure) co_await async::throw_if_cancelled();
}

}  // namespace zarn::backends
