#include "src/backends/mlx/mlx_worker_process.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <array>
#include <exception>
#include <utility>

#include "core/error/error.hpp"
#include "src/backends/mlx/mlx_helper.hpp"

namespace zarn::backends {

namespace {

// Reads the helper's standard error to its end, keeping only the last bytes so a chatty helper
// that lives for days holds a bounded buffer.
boost::asio::awaitable<void> drain_mlx_worker_stderr(async::Pipe pipe, std::shared_ptr<MlxStderrTail> tail) {
  std::array<char, 4096> buffer{};
  for (;;) {
    boost::system::error_code error;
    const std::size_t read = co_await pipe.async_read_some(
        boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, error));
    if (error) co_return;
    const std::lock_guard lock(tail->mutex);
    tail->bytes.append(buffer.data(), read);
    // Cut now and then rather than on every read, so the copying stays linear.
    if (tail->bytes.size() > 2 * kMlxWorkerStderrTailBytes) {
      tail->bytes.erase(0, tail->bytes.size() - kMlxWorkerStderrTailBytes);
    }
  }
}

}  // namespace

MlxWorkerProcess::MlxWorkerProcess(const boost::asio::any_io_executor& executor, async::ChildProcess child)
    : mutex_(executor), child_(std::move(child)) {}

MlxWorkerProcess::~MlxWorkerProcess() {
  if (stderr_drain_) stderr_drain_->abort();
}

boost::asio::awaitable<std::shared_ptr<MlxWorkerProcess>> MlxWorkerProcess::start(std::string python,
                                                                                   std::string model) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  async::Command command = mlx_helper_command(python, "serve", {"--model", model});
  // A helper holds its model in memory for as long as it lives: it must not outlive the agent.
  command.end_with_agent = true;
  std::optional<async::ChildProcess> child;
  try {
    child.emplace(co_await async::ChildProcess::start(
        command, {.input = async::Stdio::Piped, .output = async::Stdio::Piped, .error = async::Stdio::Piped}));
  } catch (const std::exception&) {
    throw Error::wrap(std::current_exception(), fmt::format("failed to start resident MLX helper via {}", python));
  }
  auto pipes = std::move(child->pipes);
  if (!pipes.input) throw Error("failed to capture resident MLX helper stdin");
  if (!pipes.output) throw Error("failed to capture resident MLX helper stdout");
  if (!pipes.error) throw Error("failed to capture resident MLX helper stderr");
  auto worker = std::make_shared<MlxWorkerProcess>(executor, std::move(*child));
  worker->input_.emplace(std::move(*pipes.input));
  worker->events_.emplace(std::move(*pipes.output));
  worker->stderr_tail_ = std::make_shared<MlxStderrTail>();
  worker->stderr_drain_ =
      async::spawn(executor, drain_mlx_worker_stderr(std::move(*pipes.error), worker->stderr_tail_), "mlx-worker-stderr");
  co_return worker;
}

boost::asio::awaitable<std::string> MlxWorkerProcess::take_stderr() {
  if (!stderr_drain_) co_return std::string();
  const async::TaskHandle drain = *std::exchange(stderr_drain_, std::nullopt);
  co_await drain.join();
  std::string bytes;
  {
    const std::lock_guard lock(stderr_tail_->mutex);
    bytes = stderr_tail_->bytes;
  }
  if (bytes.size() > kMlxWorkerStderrTailBytes) bytes.erase(0, bytes.size() - kMlxWorkerStderrTailBytes);
  co_return bytes;
}

boost::asio::awaitable<void> MlxWorkerProcess::kill() {
  child_.kill();
  const std::exception_ptr failure = co_await async::failure_of(child_.wait());
  // A failed wait is of no interest here, but an abort of the calling task still ends it.
  if (failure) co_await async::throw_if_cancelled();
}

}  // namespace zarn::backends
