#pragma once
// src/status: what the node knows about itself, for the operator and for every report it
// sends: the local status file, the diagnostics registry with its rules and operator-action
// tracking, and the description of this agent build. Every long-lived task writes here, so it
// sits below the tasks and takes nothing from them.

#include "src/status/diagnostic_text.hpp"
#include "src/status/diagnostics_registry.hpp"
#include "src/status/software_info.hpp"
#include "src/status/status_writer.hpp"
