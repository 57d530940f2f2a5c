/*
 * Drives the control plane request functions against fake servers and checks signing, failover,
 * the limit on error bodies, certificate pins and the texts that reach callers, the log and the
 * status file. A test scripts answers on its fakes, builds a RequestRig from their URLs, makes the
 * call and then looks at both sides: what the fakes received, and what the pool and the status
 * file kept. The fakes have to exist before the rig, which takes their base URLs. A 503 or a
 * failed connection moves a call on to the next endpoint, while other error statuses end it with
 * an AgentError that carries the status and body.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/crypto/digest.hpp"
#include "core/models/control_plane_records.hpp"
#include "src/control_plane/requests.hpp"
#include "tests/support/control_plane_rig.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::control_plane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeControlPlane;
using test_support::RecordedRequest;
using test_support::run_async;
using test_support::test_pki;

const std::string kPath = "/v1/nodes/7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10/heartbeat";

// The shared rig with the calls these tests repeat.
struct RequestRig : test_support::ControlPlaneRig {
  using ControlPlaneRig::ControlPlaneRig;

  // The default secret signs the request; std::nullopt sends it without the node headers.
  HttpResponse post(const std::string& body, std::optional<std::string> secret = "s3cret") {
    return run_async(post_with_failover(client, pool, kPath, body, std::move(secret)));
  }
  std::string post_failure(const std::string& body = "{}") {
    return test_support::error_text([&] { post(body); });
  }
  std::vector<std::string> order() const { return failover_order(); }
};

// The signature the control plane would compute for what it received.
void expect_signed(const RecordedRequest& r, const std::string& secret) {
  // A failed ASSERT leaves only this helper, not the calling test. It has to come first because
  // the timestamp is dereferenced below.
  ASSERT_TRUE(r.header("x-node-timestamp"));
  EXPECT_EQ(r.header("x-node-secret"), secret);
  // The signed text is four parts joined by newlines, with none at the end: method, path,
  // timestamp and the hex SHA-256 of the body. The path is the one received, query included, for
  // example /prefix/v1/artifact?part=1. An empty body still adds a digest, that of zero bytes.
  // Client and control plane must agree on every byte of this layout, or the signatures differ.
  const auto text = r.method + "\n" + r.path + "\n" + *r.header("x-node-timestamp") + "\n" + crypto::sha256_hex(r.body);
  EXPECT_EQ(r.header("x-node-signature"), crypto::hmac_sha256_hex(secret, text));
}

TEST(FormatControlPlaneUrl, Table) {
  // However many slashes end the base, and whether or not the path starts with one, exactly one
  // slash stands at the joint. An empty path still gets it.
  EXPECT_EQ(format_control_plane_url("https://a.example//", "/v1/x"), "https://a.example/v1/x");
  EXPECT_EQ(format_control_plane_url("https://a.example/base", "v1/x?y=1"), "https://a.example/base/v1/x?y=1");
  EXPECT_EQ(format_control_plane_url("https://a.example", ""), "https://a.example/");
}

TEST(Requests, SignedHeadersVerifyAtTheControlPlane) {
  FakeControlPlane fake(&test_pki().leaf);
  fake.respond("POST", "/prefix" + kPath, {.body = "{}"});
  // The byte FF is never valid in UTF-8. The text getter must replace it with U+FFFD, which is EF
  // BF BD in UTF-8, instead of failing.
  fake.respond("GET", "/prefix/v1/artifact", {.body = "artifact \xff bytes"});
  // The base URL has a path of its own and a trailing slash. The prefix must be part of the signed
  // path, because the control plane computes its signature over the path it receives.
  RequestRig s({fake.base_url() + "/prefix/"});
  s.post(R"({"hello":"world"})");
  EXPECT_EQ(run_async(get_text_with_node_auth(s.client, s.pool, "/v1/artifact?part=1", "s3cret")),
            "artifact \xEF\xBF\xBD bytes");
  // The body is sent as given: text that is not JSON is neither refused nor changed, and still
  // carries the JSON content type.
  s.post("not json at all", std::nullopt);

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/prefix" + kPath);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  expect_signed(requests[0], "s3cret");
  EXPECT_EQ(requests[1].path, "/prefix/v1/artifact?part=1");
  EXPECT_EQ(requests[1].body, "");
  expect_signed(requests[1], "s3cret");
  // Unsigned: none of the node headers, still labelled JSON.
  EXPECT_EQ(requests[2].header("content-type"), "application/json");
  for (const auto* name : {"x-node-secret", "x-node-timestamp", "x-node-signature"}) {
    EXPECT_FALSE(requests[2].header(name)) << name;
  }
}

TEST(Requests, FailsOverOn503AndRecordsTheOutcome) {
  // The two fakes present different leaf certificates, so the digest recorded at the end tells
  // which endpoint it came from.
  FakeControlPlane first(&test_pki().leaf);
  FakeControlPlane second(&test_pki().second_leaf);
  first.respond("POST", kPath, {.status = 503, .body = "busy"});
  second.respond("POST", kPath, {.body = R"({"ok":true})"});
  RequestRig s({first.base_url(), second.base_url()});
  const auto response = s.post("{}");
  EXPECT_EQ(response.read_body(), R"({"ok":true})");
  // One request only: a 503 moves the call on to the next endpoint instead of trying the same one
  // again.
  EXPECT_EQ(first.request_count(), 1u);
  expect_signed(second.requests().at(0), "s3cret");
  EXPECT_EQ(s.order(), (std::vector<std::string>{second.base_url(), first.base_url()}));  // first cooling

  const auto status = s.status();
  EXPECT_EQ(status.active_control_plane, second.base_url());
  EXPECT_EQ(status.last_control_plane_http_status, 200);
  // The success that ended the call leaves no trace of the 503 in the error field.
  EXPECT_FALSE(status.last_control_plane_error);
  ASSERT_TRUE(status.last_observed_control_plane_tls);
  const auto& tls = *status.last_observed_control_plane_tls;
  EXPECT_EQ(tls.base_url, second.base_url());
  EXPECT_EQ(tls.sha256, test_pki().second_leaf.sha256);
  EXPECT_EQ(tls.subject, test_pki().second_leaf.subject);
  EXPECT_TRUE(tls.not_after);
  EXPECT_FALSE(tls.pin_matched);  // no pins configured
}

TEST(Requests, StreamedGetFailsOverAndLeavesTheBodyToTheCaller) {
  FakeControlPlane first(&test_pki().leaf);
  FakeControlPlane second(&test_pki().second_leaf);
  first.respond("GET", "/v1/blob", {.status = 503, .body = "busy"});
  second.respond("GET", "/v1/blob", {.chunks = {"one ", "two"}});
  RequestRig s({first.base_url(), second.base_url()});
  // The lambda captures by reference and its closure is a temporary. Both stay valid while the
  // coroutine is suspended, because run_async returns only when the coroutine has ended and the
  // closure lives until the end of this full expression.
  const std::string body = run_async([&]() -> asio::awaitable<std::string> {
    HttpStream stream = co_await get_stream_with_failover_signed(s.client, s.pool, "/v1/blob", "s3cret");
    std::string text;
    while (auto chunk = co_await stream.next_chunk()) text += *chunk;
    co_return text;
  }());
  EXPECT_EQ(body, "one two");
  expect_signed(second.requests().at(0), "s3cret");
  EXPECT_EQ(s.order().front(), second.base_url());
  // The observation is recorded for a streamed answer as well, although its body is read by the
  // caller.
  EXPECT_EQ(s.status().last_observed_control_plane_tls->sha256, test_pki().second_leaf.sha256);

  // A failing answer's body travels in the error, read only so far.
  second.respond("GET", "/v1/blob", {.status = 404, .body = std::string(100 * 1024, 'n')});
  try {
    run_async(get_stream_with_failover_signed(s.client, s.pool, "/v1/blob", "s3cret"));
    ADD_FAILURE() << "404 succeeded";
  } catch (const Error& e) {
    // The AgentError may sit below other errors that add context, so it is looked up in the chain
    // of causes instead of being caught directly.
    const auto* error = find_cause<AgentError>(e);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->status(), 404);
    // The fake sent 100 KiB; only the first kMaxErrorBodyBytes of it are kept.
    EXPECT_EQ(error->body(), std::string(kMaxErrorBodyBytes, 'n'));
  }
}

TEST(Requests, FailsOverOnAClosedPortWithACooldown) {
  FakeControlPlane fake;
  fake.respond("POST", kPath, {.body = "{}"});
  // Nothing listens on this port, so here the failover starts from a refused connection and not
  // from an HTTP status.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  RequestRig s({closed, fake.base_url()});
  EXPECT_EQ(s.post("{}").status, 200);
  const auto mark = run_async(s.pool->mark_failure(0));  // the second failure in a row: 2 x base
  // The rig's base is 1 s, doubled to 2 s, with 20% either side. A first failure would cool for at
  // most 1.2 s, so these bounds also prove that the call above counted one against the closed
  // endpoint.
  EXPECT_GE(mark->cooldown, 1600ms);
  EXPECT_LE(mark->cooldown, 2400ms);
  EXPECT_EQ(s.status().active_control_plane, fake.base_url());
}

TEST(Requests, NonRetryableStatusesEndTheCallAtOnce) {
  // 501 shows that not every 5xx moves the call on as 503 does, and 429 is not taken to another
  // endpoint either.
  for (const int code : {404, 401, 409, 429, 501}) {
    FakeControlPlane first;
    FakeControlPlane second;
    first.respond("POST", kPath, {.status = code, .body = "node not found"});
    RequestRig s({first.base_url(), second.base_url()});
    try {
      s.post("{}");
      ADD_FAILURE() << code << " succeeded";
    } catch (const Error& e) {
      const auto* error = find_cause<AgentError>(e);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->status(), code);
      EXPECT_EQ(error->body(), "node not found");
      // The error names the full URL that was asked, base and path, not just the endpoint.
      EXPECT_EQ(error->url(), first.base_url() + kPath);
    }
    EXPECT_EQ(second.request_count(), 0u) << code;
    // The endpoint did answer, so it keeps both its place and the active role.
    EXPECT_EQ(s.order().front(), first.base_url()) << "no cooldown after " << code;
    EXPECT_EQ(s.status().last_control_plane_http_status, code);
  }
}

TEST(Requests, AHugeErrorBodyIsReadAndKeptOnlyInPart) {
  // 32 MiB of two-byte characters after one ASCII letter, so that a cut at 4 KiB falls inside
  // a character; chunked, so the fake can tell how much of it went out.
  std::string piece;
  // 8192 characters of two bytes make a piece of 16 KiB, and 2048 such pieces make the 32 MiB.
  for (int i = 0; i < 8192; ++i) piece += "\u00fc";
  std::vector<std::string> chunks(2048, piece);
  // One ASCII letter takes the place of the first two-byte character, which moves all later
  // characters to odd offsets. Without this shift a cut at 4096 would fall between two characters
  // and test nothing.
  chunks.front() = "x" + piece.substr(2);
  FakeControlPlane fake;
  fake.respond("POST", kPath, {.status = 400, .chunks = chunks});
  RequestRig s({fake.base_url()});
  std::string kept;
  try {
    s.post("{}");
    ADD_FAILURE() << "a 400 answer succeeded";
  } catch (const Error& e) {
    const auto* error = find_cause<AgentError>(e);
    ASSERT_NE(error, nullptr);
    kept = error->body();
  }
  // The x is byte 0 and the pairs start at 1, 3, 5 and so on, so the pair at bytes 4095 and 4096
  // straddles the limit. Dropping its first half leaves 4095 bytes of valid UTF-8.
  EXPECT_EQ(kept, chunks.front().substr(0, 4095)) << "4 KiB less the half character";
  EXPECT_EQ(s.status().last_control_plane_error,
            "request to " + fake.base_url() + kPath + " failed with 400 Bad Request: " + kept);
  // The client stopped reading: what the fake wrote is bounded by the socket buffers.
  EXPECT_LT(fake.chunks_sent(), chunks.size() / 2);

  // The connection it dropped is replaced for the next request.
  fake.respond("POST", kPath, {.body = "{}"});
  EXPECT_EQ(s.post("{}").status, 200);
}

TEST(Requests, TheLastEndpointsFailureReachesTheCallerWithoutCooldown) {
  FakeControlPlane only;
  only.respond("POST", kPath, {.status = 503, .body = "down for maintenance"});
  RequestRig s({only.base_url()});
  // A 503 would normally move the call on. With no endpoint left, this answer itself becomes the
  // error the caller sees.
  EXPECT_EQ(s.post_failure(),
            "request to " + only.base_url() + kPath + " failed with 503 Service Unavailable: down for maintenance");
  EXPECT_EQ(s.status().last_control_plane_error,
            "request to " + only.base_url() + kPath + " failed with 503 Service Unavailable: down for maintenance");
  // The walk counted no failure: the next one is the first, cooled for the base (1 s) alone.
  EXPECT_LE(run_async(s.pool->mark_failure(0))->cooldown, 1200ms);

  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  RequestRig refused({closed});
  const auto failure = refused.post_failure();
  EXPECT_TRUE(failure.starts_with("request to " + closed + kPath + " failed: ")) << failure;
  // No answer arrived, so there is no HTTP status to record, only the error text.
  EXPECT_FALSE(refused.status().last_control_plane_http_status);

  // With an empty list there is no URL to name, and the call must fail with a text of its own
  // instead of returning an empty response.
  RequestRig empty(std::vector<std::string>{});
  EXPECT_EQ(empty.post_failure(), "no control plane endpoints are configured");
}

TEST(Requests, PinMismatchIsATransportFailureWithThePinText) {
  FakeControlPlane fake(&test_pki().leaf);
  // The fake presents one leaf while the pin is the digest of the other. The mismatch has to
  // surface before the request is written, so that neither the secret nor the body goes out; the
  // request count of zero below checks this.
  RequestRig s({fake.base_url()}, {test_pki().second_leaf.sha256});
  const auto failure = s.post_failure();
  EXPECT_EQ(failure, "request to " + fake.base_url() + kPath + " failed: control plane leaf certificate sha256 " +
                         test_pki().leaf.sha256 + " does not match any configured pin");
  EXPECT_EQ(fake.request_count(), 0u);

  RequestRig matched({fake.base_url()}, {test_pki().leaf.sha256});
  fake.respond("POST", kPath, {.body = "{}"});
  matched.post("{}");
  EXPECT_EQ(matched.status().last_observed_control_plane_tls->pin_matched, true);
}

TEST(Requests, UndecodableAnswersFailTheWrapperButNotTheEndpoint) {
  FakeControlPlane fake;
  // Well-formed JSON of the wrong shape: an object where the caller decodes a list.
  fake.respond("GET", "/v1/control-plane/replicas", {.body = R"({"replicas":[]})"});
  RequestRig s({fake.base_url()});
  const auto failure = test_support::error_text([&] {
    run_async(get_json_with_failover<std::vector<models::ControlPlaneReplicaDiscoveryView>>(
        s.client, s.pool, "/v1/control-plane/replicas", std::nullopt));
  });
  EXPECT_TRUE(failure.starts_with("failed to decode JSON response from " + fake.base_url() +
                                  "/v1/control-plane/replicas: "))
      << failure;
  // The endpoint answered properly as far as transport goes, so the status file shows a plain 200.
  // A decoding failure concerns the caller and must not count against the endpoint.
  EXPECT_EQ(s.status().last_control_plane_http_status, 200);
  EXPECT_FALSE(s.status().last_control_plane_error);
}

// A base URL carrying a user and password: the password, with a character that quoting or
// escaping would change, reaches no error text, log line or status record; its head and its
// tail each stand for it. The host stays, so the operator still sees which endpoint failed.
TEST(Requests, ErrorTextsAndLogLinesMaskTheUrlPassword) {
  const auto with_password = [](const std::string& base_url, const std::string& quote) {
    return "http://ops:Head5ecret" + quote + "TailPw9@" + base_url.substr(std::string("http://").size());
  };
  for (const std::string quote : {"\"", "\\", "'"}) {
    FakeControlPlane refusing;
    refusing.respond("POST", kPath, {.status = 404, .body = "node not found"});
    refusing.respond("GET", "/v1/control-plane/replicas", {.body = R"({"replicas":[]})"});
    const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
    test_support::LogCapture log;
    // The closed endpoint comes first and the one answering 404 second, so a single call yields
    // both a failover log line and an error text, each with a password in its URL.
    RequestRig s({with_password(closed, quote), with_password(refusing.base_url(), quote)});
    const std::string refused = s.post_failure();
    // One request at the second endpoint proves that the call got past the closed port. Otherwise
    // the texts checked below would come from a different failure.
    ASSERT_EQ(refusing.request_count(), 1u) << refused;
    const std::string recorded = s.status().last_control_plane_error.value_or("");
    const std::string undecodable = test_support::error_text([&] {
      run_async(get_json_with_failover<std::vector<models::ControlPlaneReplicaDiscoveryView>>(
          s.client, s.pool, "/v1/control-plane/replicas", std::nullopt));
    });
    RequestRig unreachable({with_password(closed, quote)});
    const std::string transport = unreachable.post_failure();

    const std::string masked_refusing = "http://[redacted]@" + refusing.base_url().substr(7);
    EXPECT_TRUE(refused.starts_with("request to " + masked_refusing + kPath + " failed with 404 Not Found")) << refused;
    EXPECT_TRUE(undecodable.starts_with("failed to decode JSON response from " + masked_refusing)) << undecodable;
    EXPECT_TRUE(transport.starts_with("request to http://[redacted]@" + closed.substr(7) + kPath + " failed: ")) << transport;
    EXPECT_EQ(recorded, refused);
    const std::string texts[] = {refused, undecodable, transport, log.text(),
                                 unreachable.status().last_control_plane_error.value_or("")};
    for (const auto& text : texts) {
      for (const std::string_view part : {"Head5ecret", "TailPw9"}) {
        EXPECT_EQ(text.find(part), std::string::npos) << quote << ": " << text;
      }
    }
    // This also shows that the failover was logged at all: an empty log would pass the search
    // above without proving anything.
    EXPECT_NE(log.text().find("failed_control_plane=http://[redacted]@" + closed.substr(7) + kPath), std::string::npos)
        << log.text();
  }
}

TEST(Requests, AnAbandonedLongPollRecordsNothing) {
  FakeControlPlane fake;
  fake.respond("POST", kPath, {.body = "{}", .delay = 60s});
  RequestRig s({fake.base_url()});
  const auto before = s.status();
  auto raced = run_async([&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    // The timer fires after 1 ms while the fake holds its answer back for 60 s, so the poll is
    // still waiting when the race is decided.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto poll = post_with_failover(s.client, s.pool, kPath, "{}", "s3cret");
    auto wait = timer.async_wait(asio::use_awaitable);
    // The || operator cancels the side that loses and resumes only once both have finished, so the
    // poll is fully unwound before the status is read. Index 1 stands for the timer.
    auto result = co_await (std::move(poll) || std::move(wait));
    co_return result.index();
  }());
  EXPECT_EQ(raced, 1u);
  // A call given up by its caller says nothing about the endpoint. Cancellation must therefore be
  // recorded neither as a success nor as a failure, and the whole snapshot stays equal.
  EXPECT_EQ(s.status(), before);
  EXPECT_EQ(s.order().size(), 1u);
}

}  // namespace
}  // namespace zarn::control_plane
