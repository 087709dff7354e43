#pragma once

// A simulated host with what qklogger needs beside it: a working directory, a log key and a
// configuration naming both, and the deciphering of what a dump wrote.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SimTestData.h"
#include "SimTestFixture.h"

namespace qktest {

const std::string kstrLogKeyHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

/// Runs a program to its end in strDir with exactly the environment vecEnv.
inline CChildResult RunIn(const std::string& strDir, const std::vector<std::string>& vecArgv,
                          const std::vector<std::string>& vecEnv)
{
    T_CHILD_RUN stLaunch;
    stLaunch.vArgv = vecArgv;
    stLaunch.ovEnv = vecEnv;
    stLaunch.strDir = strDir;
    return RunProgram(stLaunch);
}

class CKeyedLogHost : public qktools::sim::CSimFixture
{
protected:
    void SetUp() override
    {
        CSimFixture::SetUp();
        m_strWork = Dir() + "/work";
        std::filesystem::create_directory(m_strWork);
        std::ofstream(Dir() + "/log.key") << kstrLogKeyHex << "\n";
        std::filesystem::permissions(Dir() + "/log.key", std::filesystem::perms::owner_read
                                                              | std::filesystem::perms::owner_write);   // a secret
        std::ofstream(Dir() + "/qklog.json") << "{\"log_base_path\": \"" << Dir() << "/logs\", \"log_key_file\": \""
                                             << Dir() << "/log.key\"}";
    }

    /// The environment of a run on this host with this configuration.
    std::vector<std::string> Env() const
    {
        return {"QKTOOLS_SIM=" + Dir(), "QKLOG_CFG_NAME=" + Dir() + "/qklog.json", "PATH=/usr/bin:/bin", "TZ=UTC"};
    }

    /// A file of the working directory deciphered by openssl with the configured key.
    std::vector<uint8_t> Deciphered(const std::string& strName) const
    {
        const std::string strPlain = Dir() + "/plain.bin";
        const CChildResult tRun = RunIn(m_strWork,
                                        {"/usr/bin/openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-K", kstrLogKeyHex,
                                         "-in", m_strWork + "/" + strName, "-out", strPlain},
                                        {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(tRun.nStatus, 0) << tRun.strOut;
        return qktools::sim::ReadFile(strPlain);
    }

    std::string m_strWork;
};

} // namespace qktest
