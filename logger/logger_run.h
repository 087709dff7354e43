#pragma once

#include "logger_param.h"

/// True when the run is supervised: hot-plug mode, and neither a dump nor a file to translate.
bool need_supervisor(const T_LOGGER_PARAM* pParam);

/// Started in the background of an interactive shell, the program gives up its terminal: those
/// of descriptors 0, 1 and 2 that are on a terminal (or closed) are reopened on /dev/null, so
/// that later files never take those numbers and no print lands in a log. A descriptor
/// redirected to a file or a pipe is kept: loss reports still reach a redirected standard error.
void DetachStdioIfBackground();

/// The worker run: setters, Init, Start, Loop, then Stop and DeInit.
/// @return the process's exit status: 0 after the loop (also after a change of cards) or a stop
/// request; 1 when a setter, the start or the loop fails; 99 when the application cannot be
/// initialised (also for a driver newer than these tools) or a QK1M card is present without
/// --sn_as_pathname.
int run_logger(T_LOGGER_PARAM* pParam, int nPrompt);
