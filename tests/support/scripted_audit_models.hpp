#pragma once
// The audit's models played from a script: each generation takes the next scripted step (a reply,
// or an error), and every call is recorded with its model and prompt.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/error/error.hpp"
#include "src/rust_audit/model_calls.hpp"

namespace zarn::test_support {

class ScriptedModels final : public rust_audit::AuditModelGenerator {
 public:
  struct Call {
    std::string model;
    std::string prompt;
  };

  // The next generation returns `text`.
  ScriptedModels& reply(std::string text) {
    steps_.push_back(Step{std::move(text), {}, {}});
    return *this;
  }
  // The next generation fails with Error `message`.
  ScriptedModels& fail(std::string message) {
    steps_.push_back(Step{{}, std::move(message), {}});
    return *this;
  }
  // The next generation runs `action` first (to change the world while the model "thinks"), then replies.
  ScriptedModels& reply_after(std::function<void()> action, std::string text) {
    steps_.push_back(Step{std::move(text), {}, std::move(action)});
    return *this;
  }

  boost::asio::awaitable<std::string> generate(std::string model_id, std::string prompt) override {
    calls_.push_back(Call{std::move(model_id), std::move(prompt)});
    if (steps_.empty()) throw std::logic_error("the script has no step left for this generation");
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.action) step.action();
    if (!step.error.empty()) throw Error(step.error);
    co_return step.text;
  }

  const std::vector<Call>& calls() const { return calls_; }
  std::size_t unused_steps() const { return steps_.size(); }

 private:
  struct Step {
    std::string text;
    std::string error;
    std::function<void()> action;
  };
  std::deque<Step> steps_;
  std::vector<Call> calls_;
};

}  // namespace zarn::test_support
