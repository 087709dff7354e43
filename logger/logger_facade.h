#pragma once

#include "logger_param.h"
#include "tools_logger_cores.h"

// C-style access to the collector application; each creates it on first use and passes the
// application's result through (0 is success).

int logger_setloglevel(int nLevel);
int logger_init(T_LOGGER_PARAM* pParam);
int logger_setfiletype(int nType);
int logger_setvemcustatus(int nEnable);
int load_dict(const char* pcPath);
int parse_file(const char* pcPath, int nType);
int logger_dump_file(const char* pcMcu, const char* pcOutFile, int nDevice, int nDie);
int logger_setprompt(int nFlag);
int logger_start();
int logger_loop();
/// Clears the running flag only. @return 0.
int logger_stop();
int logger_deinit();
int logger_translate(const char* pcDict, const char* pcFile, int nType);
int logger_getpcieinfo(T_LOG_DIE_INFO* ptDies, int nCount);
