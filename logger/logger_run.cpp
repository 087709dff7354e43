#include "logger_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base_lock.h"
#include "device/DeviceFileManage.h"
#include "program/CheckedStdout.h"
#include "log/FileUtil.h"
#include "log/Owners.h"
#include "logger_facade.h"
#include "logger_signal.h"
#include "supervisor.h"
#include "tools_logger.h"

namespace {

/// A failure that meets a stop request ends the run as the stop does.
int EndWith(int nStatus)
{
    if (!IsStopRequested())
        return nStatus;
    logger_stop();
    logger_deinit();
    return 0;
}

/// A step cut short by a stop request is no failure to report.
int Fail(const char* pcMessage, int nStatus)
{
    if (!IsStopRequested())
        std::puts(pcMessage);
    return EndWith(nStatus);
}

} // namespace

bool need_supervisor(const T_LOGGER_PARAM* pParam)
{
    return pParam && pParam->tDevParam.nHotplug == 1 && pParam->szDumpMcu[0] == '\0'
           && pParam->tDevParam.szDecodeFile[0] == '\0';
}

void DetachStdioIfBackground()
{
    if (qktools::CheckForeground() != -1)
        return;
    std::fflush(nullptr);
    qktools::CUniqueFd oNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!oNull.IsOpen())
        return;
    // Only the terminal is given up: a redirected standard error still receives the loss reports.
    // A closed one is filled too, so that no later file takes its number.
    for (int nFd = STDIN_FILENO; nFd <= STDERR_FILENO; ++nFd)
        if (::isatty(nFd) || ::fcntl(nFd, F_GETFD) < 0)
            (void)::dup2(oNull.Get(), nFd);   // dup2 leaves the copies open across exec, as 0-2 should be
    if (oNull.Get() <= STDERR_FILENO)
        (void)oNull.Release();   // it is one of 0-2 itself now: kept open
}

int run_logger(T_LOGGER_PARAM* pParam, int nPrompt)
{
    if (!pParam)
        return 1;
    if (logger_setloglevel(pParam->tDevParam.nLogLevel) != 0)
        return Fail("[ERROR] Init error .please check permissions and paths. ", 1);
    if (logger_init(pParam) != 0)
    {
        // A driver newer than the tools was said with its cause; permissions and paths are not it.
        if (qktools::CDeviceFileManage::GetInstance()->IsDriverTooNew())
            return EndWith(LOGGER_STATUS_NO_RESTART);
        return Fail("init error .please check permissions and paths. ", LOGGER_STATUS_NO_RESTART);
    }
    if (qktools::CDeviceFileManage::GetInstance()->HasQK1MCard() && pParam->nSnAsPathname == 0)
        return Fail("Hot-plug device is found in this environment. Add parameters '--sn_as_pathname' to restart the "
                    "qklogger.",
                    LOGGER_STATUS_NO_RESTART);
    if (pParam->nFileType == 2)
        pParam->nFileType = 0;
    if (logger_setfiletype(pParam->nFileType) != 0)
        return Fail("[ERROR] invalid filetype value. ", 1);
    if (logger_setvemcustatus(pParam->nVemcuEnable) != 0)
        return Fail("[ERROR] logger_setvemcustatus error . ", 1);
    if (pParam->szDictFile[0] != '\0' && load_dict(pParam->szDictFile) != 0)
        return Fail("[ERROR] load_dict error .please check permissions and paths. ", 1);
    if (pParam->tDevParam.szDecodeFile[0] != '\0' && parse_file(pParam->tDevParam.szDecodeFile, pParam->nFileType) != 0)
        return Fail("[ERROR] parse_file error .please check permissions and paths. ", 1);
    if (pParam->szDumpMcu[0] != '\0'
        && logger_dump_file(pParam->szDumpMcu, pParam->szOutFile, pParam->nDevId, pParam->nDieId) != 0)
        return Fail("[ERROR] logger_dump_file error .please check permissions and paths. ", 1);
    logger_setprompt(nPrompt != 0 ? 1 : 0);
    if (const int nStart = logger_start(); nStart == LOG_BASE_LOCK_REFUSED)
        return EndWith(LOGGER_STATUS_NO_RESTART);   // said on standard error; a restart cannot help
    else if (nStart != 0)
        return Fail("[ERROR] start logger error. ", 1);
    if (qktools::StdoutFailed())
    {
        // The banner reached no one: a collection nobody is told of is not started.
        logger_set_stop_status(1);
        logger_stop();
        logger_deinit();
        return 1;
    }
    const int nLoop = logger_loop();
    if (nLoop == LOG_BASE_LOCK_REFUSED)
    {
        // Another collector holds the base now (said): the files are its own, and a restart cannot help.
        logger_set_stop_status(LOGGER_STATUS_NO_RESTART);
        logger_stop();
        logger_deinit();
        return LOGGER_STATUS_NO_RESTART;
    }
    if (nLoop < 0)
        return EndWith(1);
    // Restarted as it was, the run would number the cards anew: a service manager must see that
    // collection stopped, and the user how to follow such changes. Said before the stop, which
    // ends the process at once when a thread is held in the driver.
    const bool bCardsChanged = nLoop == LOGGER_CARD_CHANGED && !need_supervisor(pParam) && !IsStopRequested();
    if (bCardsChanged)
    {
        logger_set_stop_status(LOGGER_STATUS_CARDS_CHANGED);
        std::fputs("the cards changed; collection ended: run with --hotplug to follow changes of cards\n", stderr);
    }
    logger_stop();
    logger_deinit();
    return bCardsChanged ? LOGGER_STATUS_CARDS_CHANGED : 0;
}
