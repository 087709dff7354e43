#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "SimPort.h"
#include "device/DeviceFileManage.h"
#include "program/CheckedStdout.h"
#include "program/StopSignals.h"
#include "log/LogManager.h"
#include "log/TextUtil.h"
#include "logger_facade.h"
#include "logger_options.h"
#include "logger_run.h"
#include "logger_signal.h"
#include "supervisor.h"

namespace {

int LoggerMain(int argc, char* argv[])
{
    try
    {
        (void)install_signal_handlers();   // before anything can change a card
        qktools::sim::InstallSimPortIfSet();   // QKTOOLS_SIM: the cards are a simulated host's
        if (qktools::CLogConfig* pCfg = qktools::CLogManager::GetInstance()->GetConfig())
            pCfg->SetLevel(qktools::LOG_OFF);

        static T_LOGGER_PARAM s_tParam;   // ~580 KiB: static storage, not the stack
        if (init_options(&s_tParam) != 0)
        {
            std::puts("init  argv error,please query information.");
            return 1;
        }
        const int nRet = parse_cmdline(&s_tParam, argc, argv);
        if (nRet == -1)
        {
            // The words as given, with every byte that could drive a terminal escaped.
            for (int i = 0; i < argc; ++i)
                std::printf("%s ", qktools::ShownBytes(argv[i] ? argv[i] : "").c_str());
            std::puts("  execute failed.");
            std::puts("parse command error,please query information using --help.");
            return 1;
        }
        if (nRet == 1)
            return 0;

        if (!need_supervisor(&s_tParam))
        {
            DetachStdioIfBackground();
            return run_logger(&s_tParam, 1);
        }

        if (::getuid() != 0)
        {
            std::puts("[ERROR] Permission denied.");
            return LOGGER_STATUS_NO_RESTART;
        }
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        T_SUPERVISOR_OPS tOps;
        tOps.fnWorker = [] {
            DetachStdioIfBackground();
            return run_logger(&s_tParam, 1);
        };
        tOps.fnCardChanged = [] { return qktools::IsCardChanged() != 0; };
        const int nStatus = RunSupervisor(tOps);
        if (IsStopRequested())
        {
            logger_stop();
            logger_deinit();
        }
        return nStatus;
    }
    catch (...)
    {
        // The program's boundary: a throw out of main would abort; status 1 and a line instead.
        std::puts("[ERROR] the application is abnormal stoped  !");
        return 1;
    }
}

} // namespace

// The stop signals are taken from the program's first static initialiser on, before the others run.
QKTOOLS_STOP_SIGNALS_AT_LOAD;

int main(int argc, char* argv[])
{
    (void)qktools::InstallStopSignals();   // first: a signal from here on is a stop
    qktools::WatchStdout("[ERROR] ");
    qktools::SetStopBound("[ERROR] ", 0, nullptr);   // a stop's status: the run's data is filed as it goes
    const int nStatus = LoggerMain(argc, argv);
    // A stop by a signal ends as that signal would, once the run has stopped and filed its data.
    return qktools::EndStatus(qktools::StdoutFailed() ? 1 : nStatus);
}
