#pragma once

// One collector per log base: two collectors on one base would rotate each other's files and lose
// half of both in silence. A collecting run holds an flock on a file in its base for its life.

#define LOG_BASE_LOCK_NAME ".qklogger.lock"
#define LOG_BASE_LOCK_REFUSED (-99)   // CLoggerApp::Start: the base is not ours (said); the run ends with 99

/// Takes the lock of the base open at nBaseFd (pcShown names it), or finds it held already by this
/// process or by the supervisor that forked it; called again on each pass, it finds the lock file
/// still the one held, or takes the file that now has its name (the base made again, the file
/// removed). The lock file is opened without following a link, must be a regular file of one name
/// owned by this user, and is made 0600 (a lock others may open, others may hold). It holds the
/// process id of the collector that holds it (the supervisor's under --hotplug, which keeps the
/// lock across its workers' restarts).
/// @return 0 when held; -1 otherwise, said on standard error: "[ERROR] log base [PATH] is in use by
/// qklogger (pid N)" (N only when that process is seen to have the lock file open, else "is in use:
/// its lock is held by a process not known"), or "[ERROR] log base [PATH] cannot be locked: reason".
int LockLogBase(int nBaseFd, const char* pcShown);

/// Supervisor: before the first fork, a channel through which each worker hands up the lock it
/// takes, so that the lock outlives the worker and the next worker finds it as its own.
/// @return 0, or -errno (the workers then lock for themselves).
int StartBaseLockKeeper();

/// Supervisor: takes every lock a worker handed up (call after the worker ended, before the next
/// fork); the newest replaces the one held before.
void CollectBaseLock();
