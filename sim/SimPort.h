#pragma once

// The simulator's kernel port and how a program puts it in force.

#include "driver/SysPort.h"

namespace qktools::sim {

/// The simulated host directory QKTOOLS_SIM names now, or null.
const char* SimHostDir() noexcept;

/// The simulator's port. While QKTOOLS_SIM names a host directory (read at every Stat, Open and
/// ListDevNodes, so a process may switch hosts between calls) the driver's nodes, paths under
/// /dev/, are that host's, and every descriptor it handed out keeps going to it until closed.
/// Everything else, and everything while the variable is unset, goes to the C library.
CKernelPort& SimPort() noexcept;

/// Puts the simulator's port in force: tests and benchmarks, which point QKTOOLS_SIM at hosts
/// as they go.
void InstallSimPort() noexcept;
/// A program's wiring: puts the simulator's port in force when QKTOOLS_SIM is set at start, and says
/// on standard error when it names no simulated host. pbHostFound (may be null) receives whether the
/// host was found; a program that can do nothing without one ends on it.
/// @return whether it put the port in force.
bool InstallSimPortIfSet(bool* pbHostFound = nullptr) noexcept;

} // namespace qktools::sim
