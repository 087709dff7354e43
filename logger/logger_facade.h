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
/// The status the process ends with should its stop give up on a thread (CLoggerApp::Stop). @return 0.
int logger_set_stop_status(int nStatus);
int logger_deinit();
int logger_translate(const char* pcDict, const char* pcFile, int nType);
int logger_getpcieinfo(T_LOG_DIE_INFO* ptDies, int nCount);
/// The production version text into pcBuf (CLoggerApp::GetProductionVersion).
int logger_getversion(char* pcBuf, int nLen);
/// Opens the loopback UDP channel on nPort, 54321 for 0. @return 0, -1 when it cannot be opened.
int logger_udpopen(int nPort);
/// One datagram of the channel, waiting up to 1 s. @return its byte count, or -1.
int logger_udprecv(void* pvBuf, int nSize);
