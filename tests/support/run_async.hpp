#pragma once
// The task runtime the tests share, and a short way to run one coroutine on it to its end.

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "src/async/runtime.hpp"

namespace zarn::test_support {

// One runtime for the whole test process, made on first use.
async::Runtime& test_runtime();

// Runs `task` on the test runtime and returns its result or rethrows its failure.
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  return test_runtime().block_on(std::move(task));
}

}  // namespace zarn::test_support
