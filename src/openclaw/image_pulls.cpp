#include "src/openclaw/image_pulls.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/error/error.hpp"
#include "src/async/offload.hpp"
#include "src/async/runtime.hpp"
#include "src/async/watch.hpp"
#include "src/openclaw/pull_downloads.hpp"
#include "src/openclaw/stop_handoff.hpp"

namespace zarn::openclaw {
namespace {

// A pull's end as its sessions see it: none when the image arrived, else the failure's text.
using ImagePullFailure = std::optional<std::string>;
using ImagePullEndWatch = async::Watch<ImagePullFailure>;
// Turns true (or closes) once no session waits for the pull any more: the pull's stop, handed
// over as a job's stop is to blocking work.
using ImagePullLeftWatch = OpenClawStopHandoff;

// The pull's sender outlives every session that waits for it, so its end always comes; should
// the channel close without it, the session fails with this rather than wait for ever.
constexpr std::string_view kNoEnd = "the OpenClaw image pull ended without a result";

// The end of a pull, or OpenClawStopped thrown when `stop` asks for a stop first.
boost::asio::awaitable<ImagePullFailure> image_pull_end(ImagePullEndWatch::Receiver end, OpenClawStopWait stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (stop) {
    std::variant<std::optional<ImagePullFailure>, bool> first = co_await (end.changed() || stop());
    if (first.index() == 0) co_return std::get<0>(first).value_or(ImagePullFailure(std::in_place, kNoEnd));
    if (std::get<1>(first)) throw OpenClawStopped{};
    // No stop can come any more: only the pull's end is left to wait for.
  }
  const std::optional<ImagePullFailure> ended = co_await end.changed();
  co_return ended.value_or(ImagePullFailure(std::in_place, kNoEnd));
}

}  // namespace

// One running pull. Its end is sent once, to every session that waits for it.
struct OpenClawImagePulls::Pull {
  Pull() : Pull(ImagePullEndWatch::channel(std::nullopt), ImagePullLeftWatch::channel(false)) {}
  Pull(std::pair<ImagePullEndWatch::Sender, ImagePullEndWatch::Receiver> end_channel,
       std::pair<ImagePullLeftWatch::Sender, ImagePullLeftWatch::Receiver> left_channel)
      : end_sender(std::move(end_channel.first)),
        end(std::move(end_channel.second)),
        left_sender(std::move(left_channel.first)),
        left(std::move(left_channel.second)) {}

  ImagePullEndWatch::Sender end_sender;
  ImagePullEndWatch::Receiver end;  // copied for each waiting session
  ImagePullLeftWatch::Sender left_sender;
  ImagePullLeftWatch::Receiver left;  // copied for the pull's stop
  std::size_t waiters = 0;            // guarded by State::mutex
};

struct OpenClawImagePulls::State {
  std::string podman_path;
  std::string image;
  std::filesystem::path runtime_root;
  std::mutex mutex;
  std::shared_ptr<Pull> running;  // the pull that sessions join; guarded by mutex
};

// One session's place at a pull: joins the running pull or starts one, and leaves it when it goes.
class OpenClawImagePulls::Waiter {
 public:
  Waiter(std::shared_ptr<State> state, boost::asio::thread_pool& pool) : state_(std::move(state)) {
    bool first = false;
    {
      const std::lock_guard lock(state_->mutex);
      if (!state_->running) {
        state_->running = std::make_shared<Pull>();
        first = true;
      }
      pull_ = state_->running;
      ++pull_->waiters;
    }
    if (first) boost::asio::post(pool, [state = state_, pull = pull_] { run(*state, pull); });
  }
  ~Waiter() {
    bool last = false;
    {
      const std::lock_guard lock(state_->mutex);
      last = --pull_->waiters == 0;
      // A session that comes after this starts a pull of its own rather than join one being killed.
      if (last && state_->running == pull_) state_->running.reset();
    }
    if (last) pull_->left_sender.send(true);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  ImagePullEndWatch::Receiver end() const { return pull_->end; }

 private:
  // The pull itself, on the blocking pool: into a download folder of its own, until it ends or the
  // last session waiting for it leaves.
  static void run(State& state, const std::shared_ptr<Pull>& pull) {
    ImagePullFailure failure;
    try {
      const OpenClawPullDownload download(state.runtime_root);
      pull_openclaw_image(state.podman_path, state.image, download.path(),
                          handed_openclaw_stop(pull->left));
    } catch (const OpenClawStopped&) {
      failure = "the OpenClaw image pull was stopped: no session waits for it";
    } catch (const std::exception& error) {
      failure = format_error_chain(error);
    }
    {
      const std::lock_guard lock(state.mutex);
      if (state.running == pull) state.running.reset();
    }
    pull->end_sender.send(std::move(failure));
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Pull> pull_;
};

OpenClawImagePulls::OpenClawImagePulls(std::string podman_path, std::string image, std::filesystem::path runtime_root)
    : state_(std::make_shared<State>()) {
  state_->podman_path = std::move(podman_path);
  state_->image = std::move(image);
  state_->runtime_root = std::move(runtime_root);
}

boost::asio::awaitable<void> OpenClawImagePulls::ensure_image(const OpenClawCommandBounds& bounds) const {
  // podman itself may lie on a mount that stopped answering: its start then never ends.
  auto exists = [state = state_](const OpenClawCommandBounds& own) {
    return openclaw_image_exists(state->podman_path, state->image, own);
  };
  const std::optional<bool> present = co_await offload_until_openclaw_stop(bounds, std::move(exists));
  if (!present) throw OpenClawStopped{};
  if (*present) co_return;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const Waiter waiter(state_, async::blocking_pool_of(executor));
  const ImagePullFailure failure = co_await image_pull_end(waiter.end(), bounds.stop);
  if (failure) throw Error(*failure);
}

}  // namespace zarn::openclaw
