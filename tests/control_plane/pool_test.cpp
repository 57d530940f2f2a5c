/*
 * Exercises ControlPlanePool: which endpoint holds the active role, in what order endpoints are
 * tried, how long a failed one cools, which further URLs are merged in and what reaches the status
 * file. PoolFixture runs each coroutine to its end on the test runtime, so a test reads as a plain
 * sequence of failures and successes, with the state of the pool carried from one call to the
 * next. Status checks read the file back from disk, and the TLS checks hand the pool a prepared
 * response instead of opening a connection.
 */
#include <gtest/gtest.h>


#include "src/control_plane/pool.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace zarn::control_plane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_async;

const std::string kA = "https://a.example";
const std::string kB = "https://b.example";
const std::string kC = "https://c.example";

// A pool on the test runtime; each call runs to its end there.
struct PoolFixture {
  std::shared_ptr<ControlPlanePool> pool;

  explicit PoolFixture(std::vector<std::string> urls, Duration base = 2s, bool require_https = false,
                       std::shared_ptr<status::AgentStatusWriter> writer = nullptr,
                       std::vector<std::string> pins = {})
      : pool(std::make_shared<ControlPlanePool>(test_support::test_runtime().executor(), std::move(urls), base, 30s, require_https,
                                                std::move(pins), std::move(writer))) {}

  std::vector<std::string> order() {
    std::vector<std::string> urls;
    for (const auto& e : run_async(pool->endpoints_in_failover_order())) urls.push_back(e.base_url);
    return urls;
  }
  // The index is the position in the URL list given to the constructor, not in the current
  // failover order: after A has lost the role to B, index 0 still means A.
  std::optional<FailureMark> fail(std::size_t i) { return run_async(pool->mark_failure(i)); }
  std::optional<std::string> succeed(std::size_t i) { return run_async(pool->mark_success(i)); }
  std::string active() { return run_async(pool->active_base_url()); }
};

using Order = std::vector<std::string>;

TEST(ControlPlanePool, SingleEndpointCoolsButStaysListedAndActive) {
  PoolFixture f({kA});
  const auto mark = f.fail(0);
  ASSERT_TRUE(mark);
  // There is no peer to take the role, so the mark names no new active URL. The endpoint also
  // stays listed while it cools, or a caller would have nothing left to try.
  EXPECT_FALSE(mark->new_active_base_url);
  // The bounds leave 20% either side of the 2 s base.
  EXPECT_GE(mark->cooldown, 1600ms);
  EXPECT_LE(mark->cooldown, 2400ms);
  EXPECT_EQ(f.order(), Order{kA});
  EXPECT_EQ(f.active(), kA);
  // The second failure doubles the cooldown.
  const auto second = f.fail(0);
  // Twice the base is 4 s, again with 20% either side. The lowest value allowed here lies above
  // the 2.4 s ceiling of the first mark, so a cooldown that did not grow would fail.
  EXPECT_GE(second->cooldown, 3200ms);
  EXPECT_LE(second->cooldown, 4800ms);
}

TEST(ControlPlanePool, FailureOfTheActiveMovesTheRoleAlongTheRing) {
  PoolFixture f({kA, kB, kC});
  EXPECT_EQ(f.order(), (Order{kA, kB, kC}));
  EXPECT_EQ(f.fail(0)->new_active_base_url, kB);
  // The ring is now read from B and wraps round after C, which puts A at the end.
  EXPECT_EQ(f.order(), (Order{kB, kC, kA}));
  // mark_success returns a URL only when the role moves, so a success of the active endpoint gives
  // nothing.
  EXPECT_EQ(f.succeed(1), std::nullopt);  // already active
  // A non-active endpoint failing changes nothing about the role.
  EXPECT_FALSE(f.fail(2)->new_active_base_url);
  EXPECT_EQ(f.active(), kB);
  EXPECT_EQ(f.order(), (Order{kB, kC, kA}));  // cooling ones last, in ring order
  // Index 7 lies past the three endpoints: the call returns no mark at all, unlike a mark without
  // a new active URL.
  EXPECT_EQ(f.fail(7), std::nullopt);
}

TEST(ControlPlanePool, SuccessOfAFallbackPromotesIt) {
  PoolFixture f({kA, kB});
  f.fail(1);                  // B cools (not active)
  f.fail(0);                  // A fails: B is cooling too, so B takes the role as the next in ring order
  EXPECT_EQ(f.active(), kB);
  EXPECT_EQ(f.succeed(0), kA);  // A answered while B was active
  EXPECT_EQ(f.order(), (Order{kA, kB}));
}

TEST(ControlPlanePool, CoolingPeersDoNotSkipTheRingOrder) {
  PoolFixture f({kA, kB, kC});
  // With B and C already cooling, no ready peer is left when A fails. The role still leaves A, and
  // goes to its direct successor.
  f.fail(1);
  f.fail(2);
  EXPECT_EQ(f.fail(0)->new_active_base_url, kB);
}

TEST(ControlPlanePool, ACooldownEndingNowIsReady) {
  PoolFixture f({kA, kB}, 0s);
  // A base of zero stays zero whatever spread is applied to it, so this value can be compared
  // exactly.
  EXPECT_EQ(f.fail(0)->cooldown, Duration::zero());
  EXPECT_EQ(f.order(), (Order{kB, kA}));  // both ready, ring order from the new active B
}

TEST(ControlPlanePool, MergeAppendsNewSafeUrlsAndMirrorsTheList) {
  test_support::TempDir dir;
  auto writer = status::AgentStatusWriter::create(dir / "status.json", {});
  PoolFixture f({kA, kB}, 2s, false, writer);
  f.fail(0);  // B active, A cooling
  // URLs are compared as written: kA and the repeated new.example drop out, but kA with a trailing
  // slash counts as new. Plain http gets in for localhost and not for remote.example, the empty
  // string is dropped, and an uppercase scheme is accepted and kept as it was spelled.
  const auto appended = run_async(f.pool->merge_base_urls(
      {kA, kA + "/", "https://new.example", "https://new.example", "http://localhost:8080", "http://remote.example",
       "", "HTTPS://caps.example"}));
  EXPECT_EQ(appended, (Order{kA + "/", "https://new.example", "http://localhost:8080", "HTTPS://caps.example"}));
  EXPECT_EQ(run_async(f.pool->base_urls()),
            (Order{kA, kB, kA + "/", "https://new.example", "http://localhost:8080", "HTTPS://caps.example"}));
  EXPECT_EQ(f.order().back(), kA);  // the known A kept its cooldown
  const auto status = wire::from_json<models::AgentStatusSnapshot>(test_support::read_file(dir / "status.json"));
  // Two known endpoints plus the four appended. No request outcome was recorded here, so the merge
  // itself has to bring the file up to date.
  EXPECT_EQ(status.control_planes.size(), 6u);
  EXPECT_EQ(status.active_control_plane, kB);
}

TEST(ControlPlanePool, PinnedPoolsOnlyTakeHttpsReplicas) {
  PoolFixture f({kA}, 2s, true);
  // Requiring https removes the localhost exception. It also makes the scheme check stricter than
  // in the test above, since the uppercase spelling is now refused.
  EXPECT_EQ(run_async(f.pool->merge_base_urls({"http://localhost:1", "HTTPS://x.example", "https://y.example"})),
            Order{"https://y.example"});
}

TEST(ControlPlanePool, RecordsTransportOutcomesInTheStatusFile) {
  test_support::TempDir dir;
  const auto path = dir / "status.json";
  auto writer = status::AgentStatusWriter::create(path, {});
  PoolFixture f({kA, kB}, 2s, false, writer);
  auto status = [&] { return wire::from_json<models::AgentStatusSnapshot>(test_support::read_file(path)); };

  // The last argument names the endpoint that takes over. Without one, as in the second call, the
  // endpoint that failed is written as the active one.
  f.pool->record_transport_error(kA, 503, "request to https://a.example/x failed with 503 Service Unavailable: ", kB);
  EXPECT_EQ(status().last_control_plane_http_status, 503);
  EXPECT_EQ(status().active_control_plane, kB);
  f.pool->record_transport_error(kA, std::nullopt, "request to https://a.example/x failed", std::nullopt);
  EXPECT_FALSE(status().last_control_plane_http_status);  // no stale 503
  EXPECT_EQ(status().active_control_plane, kA);

  const models::ControlPlaneTlsObservation seen{.base_url = kB, .sha256 = "ab"};
  f.pool->record_transport_success(kB, 200, seen);
  auto s = status();
  EXPECT_FALSE(s.last_control_plane_error);
  EXPECT_FALSE(s.last_control_plane_error_at);
  EXPECT_TRUE(s.last_control_plane_success_at);
  EXPECT_EQ(s.last_control_plane_http_status, 200);
  EXPECT_EQ(s.last_observed_control_plane_tls, seen);
  // A success without an observation erases the earlier one, so a certificate seen on a previous
  // answer is not shown as belonging to this one.
  f.pool->record_transport_success(kB, 204, std::nullopt);
  EXPECT_FALSE(status().last_observed_control_plane_tls);

  PoolFixture silent({kA});  // no status writer: nothing to record, nothing fails
  silent.pool->record_transport_error(kA, 500, "x", std::nullopt);
  silent.pool->record_transport_success(kA, 200, std::nullopt);
}

TEST(ControlPlanePool, ObservationOfTheLeaf) {
  const auto& leaf = test_support::test_pki().leaf;
  HttpResponse response{.status = 200, .peer_certificate = leaf.der};
  PoolFixture unpinned({kA});
  const auto plain = unpinned.pool->observed_tls_from_response(kA, response);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->subject, leaf.subject);
  EXPECT_EQ(plain->sha256, leaf.sha256);
  EXPECT_TRUE(plain->not_after);
  EXPECT_FALSE(plain->pin_matched);
  // The same leaf again is found among those already read, and says the same.
  EXPECT_EQ(unpinned.pool->observed_tls_from_response(kA, response), plain);

  PoolFixture pinned({kA}, 2s, true, nullptr, {leaf.sha256});
  EXPECT_EQ(pinned.pool->observed_tls_from_response(kA, response)->pin_matched, true);
  PoolFixture other({kA}, 2s, true, nullptr, {std::string(64, 'f')});
  EXPECT_EQ(other.pool->observed_tls_from_response(kA, response)->pin_matched, false);

  response.peer_certificate = "not a certificate";
  const auto unreadable = pinned.pool->observed_tls_from_response(kA, response);
  // Bytes that do not parse as a certificate still give an observation. The digest needs no
  // parsing and is present with its 64 characters, while the subject and the expiry stay empty.
  EXPECT_FALSE(unreadable->subject);
  EXPECT_FALSE(unreadable->not_after);
  EXPECT_EQ(unreadable->pin_matched, false);
  EXPECT_EQ(unreadable->sha256->size(), 64u);
  EXPECT_EQ(pinned.pool->observed_tls_from_response(kA, response), unreadable);

  // With no peer certificate there is nothing to observe, so the result is empty rather than an
  // observation with empty fields.
  response.peer_certificate.reset();
  EXPECT_FALSE(pinned.pool->observed_tls_from_response(kA, response));
}

}  // namespace
}  // namespace zarn::control_plane
