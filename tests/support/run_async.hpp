#pragma once
// Runs one coroutine to its end on a private io_context for a test, rethrowing its failure.
// One thread runs it, so everything it starts shares one implicit strand.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace zarn::test_support {

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  context.run();
  return result.get();
}

}  // namespace zarn::test_support
