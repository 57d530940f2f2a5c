#pragma once
// src/telemetry: host telemetry (CPU, memory, disk, network, GPU and pressure levels) sampled
// from Linux's own files and nvidia-smi. What the runtime adds to a sample it hands in through
// `TelemetryRuntime`, so this folder sits below the runtime.

#include "src/telemetry/disk_capacity.hpp"
#include "src/telemetry/host_sampler.hpp"
#include "src/telemetry/host_telemetry.hpp"
#include "src/telemetry/process_usage.hpp"
#include "src/telemetry/telemetry_assembly.hpp"
