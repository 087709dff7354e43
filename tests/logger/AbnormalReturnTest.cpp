#include <gtest/gtest.h>

#include <string>

#include "UtilTestSupport.h"
#include "log/Log4CxxManager.h"
#include "log/LogManager.h"
#include "logger_log.h"

namespace {

// Every operation's boundary shares this text; users and their log readers know it as the tool has always
// written it, misspelling, trailing blank and line break (or none) included.
TEST(AbnormalReturn, EachFormKeepsItsBytes)
{
    struct T_CASE
    {
        EAbnormalReturn eHow;
        const char* pcFile;
        int nLine;
        const char* pcFunc;
        std::string strOut;   // the whole of standard output for a print, the line's end for a log
        bool bLogged;
    };
    const T_CASE atCases[] = {
        {EAbnormalReturn::Log, "dump.cpp", 275, "Dump",
         "error    (dump.cpp:275 Dump) the function is abnomal return. \n", true},
        {EAbnormalReturn::LogBare, "run.cpp", 328, "ThreadPoolDeInit",
         "error    (run.cpp:328 ThreadPoolDeInit) the function is abnomal return.\n", true},
        {EAbnormalReturn::Print, "tree.cpp", 77, "SetPcieInfo", "the function is abnomal return. ", false},
        {EAbnormalReturn::PrintLine, "cores.cpp", 215, "InitCoreInfoList", "the function is abnomal return. \n", false},
    };
    qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger();
    ASSERT_NE(pLog, nullptr);
    for (const T_CASE& tCase : atCases)
    {
        SCOPED_TRACE(static_cast<int>(tCase.eHow));
        pLog->SetLevel(qktools::ERROR);
        const std::string strOut =
            qktest::CaptureStdout([&] { AbnormalReturn(tCase.eHow, tCase.pcFile, tCase.nLine, tCase.pcFunc); });
        pLog->SetLevel(6);
        if (tCase.bLogged)
        {
            ASSERT_GE(strOut.size(), tCase.strOut.size()) << strOut;
            EXPECT_EQ(strOut.substr(strOut.size() - tCase.strOut.size()), tCase.strOut);
            EXPECT_EQ(strOut.find('\n'), strOut.size() - 1) << "one line: " << strOut;
        }
        else
        {
            EXPECT_EQ(strOut, tCase.strOut);
        }
    }
}

} // namespace
