/*
 * Starts the qklogger program as a child process and compares its exit status and its joined
 * output, byte for byte, with fixed text. A table holds the command lines with what they must
 * give, and one parameterised test runs each row as a test of its own. The help text is handled
 * apart, because just its first line and its end are compared.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"

namespace {

using T_RUN = qktest::CChildResult;

/// Runs the program with exactly these words (the first is argv[0]), standard output and
/// error joined.
T_RUN RunQklogger(std::vector<std::string> vecArgs)
{
    qktest::T_CHILD_RUN stLaunch;
    stLaunch.vArgv = std::move(vecArgs);
    // The program to start is set apart from argv[0], so a case can pass "./qklogger" or
    // "/usr/bin/qklogger" and still run the same binary.
    stLaunch.strProgram = qktest::QkloggerPath();
    return qktest::RunProgram(stLaunch);
}

// The echoed command line already ends with a space after its last word, so three spaces stand
// before "execute failed". This must stay defined above kaCliCases, whose rows are built from it
// during start-up.
const std::string kstrFailTail = "  execute failed.\nparse command error,please query information using --help.\n";

struct T_CLI_CASE
{
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* pcName;
    std::vector<std::string> vecArgs;
    int nStatus;
    std::string strOut;
};

// GoogleTest finds this by the argument's namespace and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const T_CLI_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

// Lengths sit just past a limit where possible: 17 letters against 16, 4097 bytes against 4096.
// Argument numbers count from argv[0] as 0, so the value after --cardtype is argument 2.
const T_CLI_CASE kaCliCases[] = {
    {"Version", {"qklogger", "--version"}, 0, "version: qklogger 3.3.1_sp2\n"},
    {"VersionWinsOverHelp", {"qklogger", "--version", "--help"}, 0, "version: qklogger 3.3.1_sp2\n"},
    {"StrayWord", {"qklogger", "start"}, 1,
     "unknown command,exit \n[ERROR] a word that is no option: start\nqklogger start " + kstrFailTail},
    {"DevidNotInteger", {"./qklogger", "-d", "x"}, 1,
     "unknown command,exit \n[ERROR] -d takes a whole number from -2147483648 to 2147483647, not x\n./qklogger -d x "
         + kstrFailTail},
    // A slip is named; the words are echoed with every control byte escaped, never a forged line.
    {"UnknownOptionNamed", {"qklogger", "--hotplg"}, 1,
     "unknown command,exit \n[ERROR] unknown option --hotplg\nqklogger --hotplg " + kstrFailTail},
    {"UnknownOptionEscaped", {"qklogger", "--x\n[ERROR] forged\x1b[2J"}, 1,
     "unknown command,exit \n[ERROR] unknown option --x\\x0a[ERROR] forged\\x1b[2J\nqklogger --x\\x0a[ERROR] forged\\x1b[2J "
         + kstrFailTail},
    {"DevidTooLarge", {"qklogger", "--dump", "cmcu", "-d", "99999999999"}, 1,
     "unknown command,exit \n[ERROR] -d takes a whole number from -2147483648 to 2147483647, not 99999999999\n"
     "qklogger --dump cmcu -d 99999999999 " + kstrFailTail},
    {"DumpWithoutValue", {"qklogger", "--dump"}, 1,
     "unknown command,exit \n[ERROR] --dump needs a value\nqklogger --dump " + kstrFailTail},
    {"FlagWithAValueItCannotTake", {"qklogger", "--sn_as_pathname=maybe"}, 1,
     "unknown command,exit \n[ERROR] --sn_as_pathname takes no value\nqklogger --sn_as_pathname=maybe " + kstrFailTail},
    {"DumpNameTooLong", {"qklogger", "--dump", std::string(17, 'm')}, 1,
     " mcu name length greater than 16 \nqklogger --dump " + std::string(17, 'm') + " " + kstrFailTail},
    {"VemcuEnableTwo", {"qklogger", "--vemcuenable", "2"}, 1,
     "[ERROR] --vemcuenable takes 0 or 1, not 2\nqklogger --vemcuenable 2 " + kstrFailTail},
    // Arguments too long for the parser are refused before it sees them.
    {"OverlongOption", {"qklogger", "--" + std::string(30000, 'a')}, 1,
     "[ERROR] argument 1 is longer than 4096 bytes\nqklogger --" + std::string(30000, 'a') + " " + kstrFailTail},
    {"OverlongValue", {"qklogger", "--cardtype", std::string(4097, 'c')}, 1,
     "[ERROR] argument 2 is longer than 4096 bytes\nqklogger --cardtype " + std::string(4097, 'c') + " " + kstrFailTail},
};

class CQkloggerCli : public ::testing::TestWithParam<T_CLI_CASE>
{
};

} // namespace

TEST_P(CQkloggerCli, OutputAndStatus)
{
    const T_RUN tRun = RunQklogger(GetParam().vecArgs);
    EXPECT_EQ(tRun.nStatus, GetParam().nStatus);
    EXPECT_EQ(tRun.strOut, GetParam().strOut);
}
INSTANTIATE_TEST_SUITE_P(Qklogger, CQkloggerCli, ::testing::ValuesIn(kaCliCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(QkloggerCli, HelpEndsWithHotplugExample)
{
    const T_RUN tRun = RunQklogger({"/usr/bin/qklogger", "-h"});
    EXPECT_EQ(tRun.nStatus, 0);
    EXPECT_EQ(tRun.strOut.rfind("--help                       print help information\n", 0), 0u);
    const std::string strEnd = "example: [/usr/bin/qklogger --hotplug ]\n\n";
    // Must stop the test on failure: with shorter output the subtraction below would wrap round
    // and substr would throw.
    ASSERT_GE(tRun.strOut.size(), strEnd.size());
    EXPECT_EQ(tRun.strOut.substr(tRun.strOut.size() - strEnd.size()), strEnd);
}
