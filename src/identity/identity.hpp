#pragma once
// src/identity: the node's identity and session: the installation id and wallet address, the
// Ed25519 enrollment key file and token, the session file, registration, enrollment-key
// recovery, the recovery of a session the control plane refuses, the start-up choice of session
// and the rotation of the node secret. The values every task holds (the session, the shared
// session, the enrollment identity) live in src/context.

#include "src/identity/enrollment_identity.hpp"
#include "src/identity/enrollment_recovery.hpp"
#include "src/identity/enrollment_token.hpp"
#include "src/identity/installation_id.hpp"
#include "src/identity/registration.hpp"
#include "src/identity/secret_rotation.hpp"
#include "src/identity/session_file.hpp"
#include "src/identity/session_recovery.hpp"
#include "src/identity/session_resolution.hpp"
