#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

/// Option ids: the index of an option's given flag and the key of its name.
enum PROFILER_OPTION_ID : int
{
    OPT_HELP = 0,
    OPT_LOGLEVEL = 1,
    OPT_LOOP = 2,
    OPT_DEVICEID = 3,
    OPT_DIEID = 4,
    OPT_PFNID = 5,
    OPT_COMMAND = 6,
    OPT_POSITIONAL = 7,
    OPT_YES = 8,
    OPT_DEBUG = 9,
    OPT_UDP = 10,
    OPT_MSGQ = 11,
    OPT_UI = 12,
    OPT_PORT = 13,
    OPT_TIMEOUT = 14,
    OPT_JSON = 15,
    OPT_SCRIPT = 16,
    OPT_ONEFILE = 17,
    OPT_VIDEO = 18,
    OPT_UTILIZE = 19,
    OPT_HOTPLUG = 20,
};
constexpr int PROFILER_OPTION_COUNT = 21;

/// The parsed command line. A field bound to an option that was not given holds the option's
/// declared default; it is read only when the option's given flag is set. (A program record, not
/// a wire record: its strings and vectors keep their natural alignment.)
struct T_PROFILER_OPTIONS
{
    uint8_t nLogLevel = 4;
    std::string strCommand;
    std::vector<uint8_t> vecDieId;
    std::vector<uint8_t> vecDevId;
    std::vector<uint8_t> vecPfnId;
    std::vector<uint64_t> vecLoop;   // loop count, then interval in ms
    std::vector<std::string> vecArgs;
    int64_t nPort = 0;   // as given: a number past 32 bits is still refused as a port, not as text
    int32_t nTimeout = 0;
    std::array<uint8_t, PROFILER_OPTION_COUNT> bGiven{};
    std::map<int, std::string> mapOptName;   // id -> "--" and the long name
    std::string strScript;
    uint32_t nVideo = 0;
};

constexpr const char* PROFILER_VERSION_TEXT = "qkprofiler 3.3.1_sp2";

/// The usage text (without the newline puts adds).
extern const char* const g_pcProfilerUsage;

/// Parses the command line into the record. bHiddenOptions also declares the options that the
/// shipped parser rejects (--loglevel, --udp, --msgq, --port, --timeout, --json, --onefile, --script).
/// @return -1 after a command-line error (printed), 1 after printing a version text, 0 to go on.
int ParseCommandLine(T_PROFILER_OPTIONS& tOptions, int argc, char* argv[], bool bHiddenOptions = false);

/// puts of the usage text: the output ends with a blank line.
void PrintUsage();
