#pragma once
// Session recovery after the control plane refuses the node's session. The claim loop, the
// heartbeat and the secret rotation each test their failed request with the one rejection rule
// and, on a rejection, call recover_session with the session they sent. Recoveries run one at
// a time under the session-recovery lock, so callers that notice the same rejection together
// cause a single recovery; the later ones find the session already replaced.
//
//   lock recovery ── shared session still the rejected one? ── no ──> false, nothing sent
//                                   │ yes
//                    enrollment-key recovery ── fails ──> registration ── fails ──> its error
//                                   │ session                 │ session
//                    replace the shared session if unchanged ── changed meanwhile ──> false
//                                   │ replaced
//                    status file node id, session file ──> true (also when saving failed)

#include <boost/asio/awaitable.hpp>

#include <exception>

#include "src/context/agent_context.hpp"
#include "src/context/agent_session.hpp"

namespace zarn::identity {

// Whether `error` is, or wraps, a control-plane answer refusing the node's session: 404 with
// "node not found" in the body, or 401 with "invalid node secret" or "node not found"
// (case-sensitive substrings of the raw body). Transport failures and every other answer are
// not rejections.
bool is_node_session_rejection_error(const std::exception& error);
bool is_node_session_rejection_error(const std::exception_ptr& error);

// Replaces the shared session by a recovered or, failing that, newly registered one, mirrors
// the node id into the status file and saves the session file (a failed save is logged and
// the session stays in use). True when the shared session was replaced; false when it no
// longer equalled `rejected`, before or after the requests. Throws the registration's error
// when both ways fail, leaving the session, the status file and the session file unchanged.
// Once the recovery lock is stopped (the agent stops), it throws at once, also while waiting
// for the lock or for a request; a file write under way still finishes first.
boost::asio::awaitable<bool> recover_session(context::AgentRuntimeContext context, context::AgentSession rejected);

}  // namespace zarn::identity
