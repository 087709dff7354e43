#pragma once

#include "logger_param.h"

#define LOGGER_VERSION_TEXT "qklogger 3.3.1_sp2"

/// Zeroes the record and sets the defaults (binary log, VEMCU collection on, log level 6).
/// @return 0; -1 for a null record.
int init_options(T_LOGGER_PARAM* pParam);

/// Fills the record from the command line.
/// @return 0 run with the record; 1 an informational option was handled (end with status 0);
///         -1 error, one message already printed.
int parse_cmdline(T_LOGGER_PARAM* pParam, int argc, char* argv[]);

/// Writes the help text, with the program path as typed, to standard output; returns 0.
int print_help(const char* pcProgram);
