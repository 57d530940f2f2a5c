#pragma once
// Ids of the tool calls the agent builds itself from model output. An id the model wrote is
// never trusted (the tagged forms' marker id is the one exception, kept by their own rule).

#include <functional>
#include <string>

namespace zarn::tool_protocol {

// Where new call ids come from. The default draws "call_" followed by a random version-4 UUID
// as 32 lower-case hex digits; tests inject a deterministic generator. Thread-safe when the
// generator is (the default is).
class CallIdSource {
 public:
  using Generator = std::function<std::string()>;

  CallIdSource();  // random ids
  explicit CallIdSource(Generator generator);

  std::string next() const { return generator_(); }

 private:
  Generator generator_;
};

// One shared random source for callers that do not inject their own.
const CallIdSource& random_call_ids();

}  // namespace zarn::tool_protocol
