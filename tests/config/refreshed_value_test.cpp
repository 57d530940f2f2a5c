#include "src/config/refreshed_value.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace zarn::config {
namespace {

TEST(RefreshedValue, FreshGivesWhatGetWouldKeepAndNeverWorks) {
  RefreshedValue<std::string, int> value(std::chrono::hours(1));
  int runs = 0;
  const auto work = [&runs] { return ++runs; };
  EXPECT_EQ(value.fresh("PATH=a"), std::nullopt);  // nothing worked out yet
  EXPECT_EQ(value.get("PATH=a", work), 1);
  EXPECT_EQ(value.fresh("PATH=a"), 1);
  EXPECT_EQ(value.get("PATH=a", work), 1);
  EXPECT_EQ(value.fresh("PATH=b"), std::nullopt);  // another key: get would work again
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(value.get("PATH=b", work), 2);
  EXPECT_EQ(value.fresh("PATH=a"), std::nullopt);  // only the latest key is kept
  EXPECT_EQ(value.fresh("PATH=b"), 2);
}

TEST(RefreshedValue, AValueOutlivedItsLifetimeIsNotFresh) {
  RefreshedValue<std::string, int> value(std::chrono::nanoseconds(0));
  int runs = 0;
  const auto work = [&runs] { return ++runs; };
  EXPECT_EQ(value.get("k", work), 1);
  EXPECT_EQ(value.fresh("k"), std::nullopt);
  EXPECT_EQ(value.get("k", work), 2);
}

TEST(RefreshedValue, FreshDoesNotWaitForARoundBeingWorkedOut) {
  RefreshedValue<std::string, int> value(std::chrono::hours(1));
  EXPECT_EQ(value.get("k", [] { return 1; }), 1);
  std::promise<void> started;
  std::promise<void> release;
  // A round for another key holds the value while it works; fresh() must answer meanwhile (were
  // it to wait, the round would never be released).
  std::thread round([&] {
    value.get("other", [&] {
      started.set_value();
      release.get_future().wait();
      return 2;
    });
  });
  started.get_future().wait();
  EXPECT_EQ(value.fresh("k"), std::nullopt);
  release.set_value();
  round.join();
  EXPECT_EQ(value.fresh("other"), 2);
}

}  // namespace
}  // namespace zarn::config
