#include <cstdio>

#include "log/LogManager.h"
#include "logger_options.h"

int main(int argc, char* argv[])
{
    try
    {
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
            for (int i = 0; i < argc; ++i)
                std::printf("%s ", argv[i] ? argv[i] : "");
            std::puts("  excute failed.");
            std::puts("parse command error,please query information using --help.");
            return 1;
        }
        if (nRet == 1)
            return 0;

        // The supervisor and the worker run take the record from here; until the collector
        // application exists the program stops after the command line.
        return 0;
    }
    catch (...)
    {
        std::puts("[ERROR] the application is abnormal stoped  !");
        return 1;
    }
}
