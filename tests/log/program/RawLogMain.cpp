// qktest_rawlog: one raw per-core log writer driven from the command line, so that a test can run
// it under a preloaded library that makes file calls fail. Built with the tests, never installed.
//
//   qktest_rawlog FILE MAX_SIZE MAX_FILES OP...
//
// OP: "wK" writes 60 copies of the letter 'a' + K - 1 (K from 1), "f" flushes, "c" closes. Each
// prints one line "OP RESULT LAST_ERROR". The writer is ended (and its file closed) at the end.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/BrelinLog4Cxx.h"

int main(int argc, char* argv[])
{
    if (argc < 4)
    {
        std::fprintf(stderr, "usage: qktest_rawlog FILE MAX_SIZE MAX_FILES OP...\n");
        return 2;
    }
    qktools::CBrelinLog4Cxx oLog;
    oLog.InitRaw(argv[1], std::atoi(argv[2]), std::atoi(argv[3]));
    for (int i = 4; i < argc; ++i)
    {
        const std::string strOp = argv[i];
        int nRet = 0;
        if (strOp.size() > 1 && strOp[0] == 'w')
        {
            const int nChunk = std::atoi(strOp.c_str() + 1);
            const std::string strData(60, static_cast<char>('a' + nChunk - 1));
            nRet = oLog.WriteRaw(strData.data(), static_cast<int>(strData.size()));
        }
        else if (strOp == "f")
        {
            nRet = oLog.Flush();
        }
        else if (strOp == "c")
        {
            nRet = oLog.CloseRaw();
        }
        else
        {
            std::fprintf(stderr, "qktest_rawlog: unknown op %s\n", strOp.c_str());
            return 2;
        }
        std::printf("%s %d %d\n", strOp.c_str(), nRet, oLog.LastError());
        std::fflush(stdout);
    }
    return 0;
}
