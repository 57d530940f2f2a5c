#pragma once
// src/control_plane: the client side of all control-plane traffic: the HTTPS client with its
// trust anchors and leaf pins, the endpoint pool with failure cooldowns, requests with
// failover and node signatures, the control-plane HTTP error, and replica discovery.

#include "src/control_plane/agent_error.hpp"
#include "src/control_plane/cooldown.hpp"
#include "src/control_plane/discovery.hpp"
#include "src/control_plane/http_client.hpp"
#include "src/control_plane/node_paths.hpp"
#include "src/control_plane/pool.hpp"
#include "src/control_plane/requests.hpp"
#include "src/control_plane/signing.hpp"
#include "src/control_plane/transport.hpp"
