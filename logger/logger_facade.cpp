/*
 * Gives callers plain functions over the one CLoggerApp that GetInstance returns, so they all act
 * on the same application state, and passes most results back unchanged.
 */
#include "logger_facade.h"

#include "tools_logger.h"

namespace {
CLoggerApp* App()
{
    return CLoggerApp::GetInstance();
}
} // namespace

int logger_setloglevel(int nLevel)
{
    return App()->SetLogLevel(nLevel);
}

int logger_init(T_LOGGER_PARAM* pParam)
{
    return App()->Init(pParam);
}

int logger_setfiletype(int nType)
{
    return App()->SetFileType(nType);
}

int logger_setvemcustatus(int nEnable)
{
    return App()->SetVemcuStatus(nEnable);
}

int load_dict(const char* pcPath)
{
    return App()->LoadDictFile(pcPath);
}

int parse_file(const char* pcPath, int nType)
{
    return App()->SetParseFile(pcPath, static_cast<uint32_t>(nType));
}

int logger_dump_file(const char* pcMcu, const char* pcOutFile, int nDevice, int nDie)
{
    return App()->SetDumpFile(pcMcu, pcOutFile, nDevice, nDie);
}

int logger_setprompt(int nFlag)
{
    // Only the low byte of nFlag counts: 1 and -1 turn the prompt on, 0 and 256 turn it off.
    App()->SetPrompt(static_cast<uint8_t>(nFlag) != 0);
    return 0;
}

int logger_start()
{
    return App()->Start();
}

int logger_loop()
{
    return App()->Loop();
}

int logger_stop()
{
    // The hotplug watch calls this from its own thread, so it must only request the stop: DeInit
    // joins that thread, which cannot join itself.
    App()->RequestStop();
    return 0;
}

int logger_set_stop_status(int nStatus)
{
    App()->SetStopStatus(nStatus);
    return 0;
}

int logger_deinit()
{
    return App()->DeInit();
}

int logger_translate(const char* pcDict, const char* pcFile, int nType)
{
    // The dictionary goes first; if loading it fails, its code is returned and the parse file is
    // never set.
    if (const int nRet = App()->LoadDictFile(pcDict); nRet != 0)
        return nRet;
    return App()->SetParseFile(pcFile, static_cast<uint32_t>(nType));
}

int logger_getpcieinfo(T_LOG_DIE_INFO* ptDies, int nCount)
{
    return App()->GetPcieInfo(ptDies, nCount);
}

int logger_getversion(char* pcBuf, int nLen)
{
    return App()->GetProductionVersion(pcBuf, nLen);
}

int logger_udpopen(int nPort)
{
    // Port 0 selects the default port; any other value, even a negative one, is passed on as
    // given.
    return App()->UdpOpen(nPort == 0 ? qktools::QK_UDP_DEFAULT_PORT : nPort);
}

int logger_udprecv(void* pvBuf, int nSize)
{
    return App()->UdpRecv(pvBuf, nSize);
}
