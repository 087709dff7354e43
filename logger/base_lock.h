#pragma once

// One collector per log base: two collectors on one base would rotate each other's files and lose
// half of both in silence. A collecting run holds an flock on a file in its base for its life.

#define LOG_BASE_LOCK_NAME ".qklogger.lock"
#define LOG_BASE_LOCK_REFUSED (-99)   // CLoggerApp::Start: the base is not ours (said); the run ends with 99

/// Takes the lock of the base pcBase (made when missing), or finds it held already by this process
/// or by the supervisor that forked it. The lock file is opened without following a link and must
/// be a regular file; it holds the process id of the collector that holds it (the supervisor's
/// under --hotplug, which keeps the lock across its workers' restarts).
/// @return 0 when held; -1 otherwise, said on standard error: "[ERROR] log base [PATH] is in use by
/// qklogger (pid N)" or "[ERROR] log base [PATH] cannot be locked: reason".
int LockLogBase(const char* pcBase);

/// Supervisor: before the first fork, a channel through which each worker hands up the lock it
/// takes, so that the lock outlives the worker and the next worker finds it as its own.
/// @return 0, or -errno (the workers then lock for themselves).
int StartBaseLockKeeper();

/// Supervisor: takes every lock a worker handed up (call after the worker ended, before the next
/// fork); the newest replaces the one held before.
void CollectBaseLock();
