// Text that comes from outside (the configuration's name and values, a dictionary's name, an MCU
// name) reaches standard output and error with every control byte escaped: a name cannot clear the
// terminal or forge a line of its own. A path value cut at a NUL byte is refused, naming its key, and
// a dictionary that cannot be reached says why.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "QkloggerHostSupport.h"

namespace fs = std::filesystem;
using qktools::sim::T_SIM_HOST_DESC;

namespace {

/// The hostile tail every name below carries: a terminal clear, a line break and a forged line.
const std::string kstrForged = "\x1b[2J\n[ERROR] forged";
/// The same as it must be shown.
const std::string kstrShown = "\\x1b[2J\\x0a[ERROR] forged";

struct T_TEXT_CASE
{
    const char* pcName;
    std::function<std::string(const std::string& strDir)> fnConfig;   // the configuration file's text; empty: none
    std::function<std::string(const std::string& strDir)> fnCfgName;  // QKLOG_CFG_NAME
    std::vector<std::string> vArgs;   // "DIR" stands for the host directory
    int nStatus;
    std::string strErr;               // standard error, whole ("DIR" as above)
    std::string strOutHas;            // a piece of standard output ("DIR" as above), or empty
};

void PrintTo(const T_TEXT_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

std::string CfgFile(const std::string& strDir) { return strDir + "/qklog.json"; }

const T_TEXT_CASE kaCases[] = {
    // A dump of no MCU ends the run before it collects, the defaults' log base untouched.
    {"ConfigurationNameMissing", nullptr,
     [](const std::string& strDir) { return strDir + "/x" + kstrForged; }, {"--dump", "nosuchmcu"}, 1,
     "[WARNING] configuration file [DIR/x" + kstrShown + "] (QKLOG_CFG_NAME) not found: the defaults are used\n", ""},
    // A name that cannot be reached is said with its cause: the other line that quotes it.
    {"ConfigurationNameUnreachable", nullptr,
     [](const std::string& strDir) {
         std::ofstream(strDir + "/f" + kstrForged) << "a file, no directory\n";
         return strDir + "/f" + kstrForged + "/qklog.json";
     },
     {"--dump", "nosuchmcu"}, 1,
     "[WARNING] configuration file [DIR/f" + kstrShown + "/qklog.json] (QKLOG_CFG_NAME) cannot be reached (Not a "
     "directory): the defaults are used\n",
     ""},
    {"KeyFileNamed",
     [](const std::string& strDir) {
         return "{\"log_base_path\": \"" + strDir + "/logs\", \"log_key_file\": \"" + strDir +
                "/k\\u001b[2J\\n[ERROR] forged\"}";
     },
     CfgFile, {}, 99,
     "[ERROR] log key file [DIR/k" + kstrShown + "] cannot be used: No such file or directory\n", ""},
    {"LogBaseNamed",
     [](const std::string& strDir) {
         std::ofstream(strDir + "/f" + kstrForged) << "a file, no directory\n";
         return "{\"log_base_path\": \"" + strDir + "/f\\u001b[2J\\n[ERROR] forged/logs\"}";
     },
     CfgFile, {}, 99, "[ERROR] log base [DIR/f" + kstrShown + "/logs] cannot be written: Not a directory\n", ""},
    {"DictionaryNamed",
     [](const std::string& strDir) { return "{\"log_base_path\": \"" + strDir + "/logs\"}"; }, CfgFile,
     {"--dict", "DIR/d" + kstrForged}, 1, "[ERROR] dictionary file [DIR/d" + kstrShown + "] does not exist\n", ""},
    {"DictionaryLinkLoop",
     [](const std::string& strDir) {
         fs::create_symlink(strDir + "/loop.txt", strDir + "/loop.txt");
         return "{\"log_base_path\": \"" + strDir + "/logs\"}";
     },
     CfgFile, {"--dict", "DIR/loop.txt"}, 1,
     "[ERROR] dictionary file [DIR/loop.txt] cannot be opened: Too many levels of symbolic links\n", ""},
    // A path through a file is no missing file either.
    {"DictionaryThroughAFile",
     [](const std::string& strDir) {
         std::ofstream(strDir + "/plain.txt") << "a file, no directory\n";
         return "{\"log_base_path\": \"" + strDir + "/logs\"}";
     },
     CfgFile, {"--dict", "DIR/plain.txt/d.txt"}, 1,
     "[ERROR] dictionary file [DIR/plain.txt/d.txt] cannot be opened: Not a directory\n", ""},
    {"DumpMcuNamed",
     [](const std::string& strDir) { return "{\"log_base_path\": \"" + strDir + "/logs\"}"; }, CfgFile,
     {"--dump", "c\x1b[2J\nforged"}, 1, "", "mcu  : c\\x1b[2J\\x0aforged is not find in die(0) dev(0)"},
    // The dump file's name is quoted on both outputs: where it is saved, and why it was not.
    {"DumpFileNamed",
     [](const std::string& strDir) { return "{\"log_base_path\": \"" + strDir + "/logs\"}"; }, CfgFile,
     {"--dump", "cmcu", "--outfile", "DIR/o" + kstrForged + "/x.bin"}, 1,
     "[ERROR] dump file [DIR/o" + kstrShown + "/x.bin] not written: No such file or directory\n",
     "Save log fileName    : DIR/o" + kstrShown + "/x.bin \n"},
    // A path value cut at a NUL byte would name another place than the one written.
    {"NulInLogBase",
     [](const std::string& strDir) { return "{\"log_base_path\": \"" + strDir + "/logs\\u0000evil\"}"; }, CfgFile, {},
     99, "[ERROR] configuration file [DIR/qklog.json] (QKLOG_CFG_NAME) refused: it holds a NUL byte in the value of "
         "log_base_path\n",
     ""},
    {"NulInDictionary",
     [](const std::string& strDir) {
         return "{\"log_base_path\": \"" + strDir + "/logs\", \"dict_file\": \"" + strDir + "/dict.txt\\u0000x\"}";
     },
     CfgFile, {}, 99,
     "[ERROR] configuration file [DIR/qklog.json] (QKLOG_CFG_NAME) refused: it holds a NUL byte in the value of "
     "dict_file\n",
     ""},
    {"NulInKeyFile",
     [](const std::string& strDir) {
         return "{\"log_base_path\": \"" + strDir + "/logs\", \"log_key_file\": \"\\u0000\"}";
     },
     CfgFile, {}, 99,
     "[ERROR] configuration file [DIR/qklog.json] (QKLOG_CFG_NAME) refused: it holds a NUL byte in the value of "
     "log_key_file\n",
     ""},
};

std::string Replaced(std::string str, const std::string& strDir)
{
    for (size_t nAt; (nAt = str.find("DIR")) != std::string::npos;)
        str.replace(nAt, 3, strDir);
    return str;
}

class CQkloggerOutsideText : public qktools::sim::CSimFixture, public ::testing::WithParamInterface<T_TEXT_CASE>
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
};

} // namespace

TEST_P(CQkloggerOutsideText, IsShownEscapedOrRefused)
{
    const T_TEXT_CASE& t = GetParam();
    const std::string strWork = Dir() + "/work";
    fs::create_directory(strWork);
    if (t.fnConfig)
        std::ofstream(CfgFile(Dir())) << t.fnConfig(Dir());
    qktest::T_CHILD_RUN stLaunch;
    stLaunch.strProgram = qktest::QkloggerPath();
    stLaunch.vArgv = {"qklogger"};
    for (const std::string& str : t.vArgs)
        stLaunch.vArgv.push_back(Replaced(str, Dir()));
    stLaunch.ovEnv = std::vector<std::string>{"QKTOOLS_SIM=" + Dir(), "QKLOG_CFG_NAME=" + t.fnCfgName(Dir()),
                                            "PATH=/usr/bin:/bin"};
    stLaunch.strDir = strWork;
    stLaunch.eStderr = qktest::EStderr::Apart;
    const qktest::CChildResult tRun = qktest::RunProgram(stLaunch);
    EXPECT_EQ(tRun.nStatus, t.nStatus) << tRun.strOut << tRun.strErr;
    EXPECT_EQ(tRun.strErr, Replaced(t.strErr, Dir()));
    EXPECT_EQ(tRun.strOut.find("\x1b"), std::string::npos) << tRun.strOut;
    EXPECT_EQ(tRun.strOut.find("\n[ERROR] forged"), std::string::npos) << tRun.strOut;
    if (!t.strOutHas.empty())
    {
        EXPECT_NE(tRun.strOut.find(Replaced(t.strOutHas, Dir())), std::string::npos) << tRun.strOut;
    }
    if (t.nStatus == 99)
    {
        EXPECT_FALSE(fs::exists(Dir() + "/logs")) << "a refused start writes no tree";
    }
    EXPECT_TRUE(fs::is_empty(strWork));
}
INSTANTIATE_TEST_SUITE_P(Qklogger, CQkloggerOutsideText, ::testing::ValuesIn(kaCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
