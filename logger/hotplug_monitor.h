#pragma once

/// The card watch of a worker run, on a thread of its own. Every second it runs the device
/// model's card-change test; after a change it clears the running flag and records the stop
/// request (logger_signal.h), so that the thread that owns the run stops and de-initialises it
/// and the worker ends for its supervisor to start a new one. The watch never tears the
/// application down itself: that would race the run's own thread.

/// Starts the watch; pvArg is ignored.
/// @return 0; -1 when a watch already runs or its thread cannot be started.
int start_hotplug_monitor(void* pvArg);

/// Ends the watch and joins its thread; idempotent. CLoggerApp::DeInit runs it first, so the
/// watch never tests while the device model is torn down or built again; also run at exit.
void stop_hotplug_monitor();

/// The watch's body; pvArg is ignored. Returns once stop_hotplug_monitor is called. @return null.
void* hotplug_monitor_thread(void* pvArg);
