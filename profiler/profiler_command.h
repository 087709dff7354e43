#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

/// Command ids. Only list, video, fmon and vgpu are in the shipped command table.
enum PROFILER_CMD_ID : int
{
    PROFILER_CMD_LIST = 2,
    PROFILER_CMD_VIDEO = 3,
    PROFILER_CMD_FMON = 4,
    PROFILER_CMD_BW = 5,
    PROFILER_CMD_TIMELINE = 6,
    PROFILER_CMD_QUERY = 7,
    PROFILER_CMD_ENABLE = 8,
    PROFILER_CMD_DISABLE = 9,
    PROFILER_CMD_VGPU = 10,
};

constexpr uint32_t CMD_FLAG_REPEAT = 1u << 0;           // runs in every pass of the main loop
constexpr uint32_t CMD_FLAG_VALUE_OPTIONAL = 1u << 1;   // the sub-command may come without a value

/// Option masks of the shipped table: ids 0-9 and 18-20; fmon also refuses -n (id 5).
constexpr uint32_t CMD_OPTIONS_COMMON = 0xfffc03ff;
constexpr uint32_t CMD_OPTIONS_FMON = 0xfffc03df;

struct T_PROFILER_CMD_FLAGS
{
    uint32_t nFlags = 0;
    uint32_t nBoardMask = 0xffffffff;   // bit b: supported on board type b
    uint32_t nOptionMask = CMD_OPTIONS_FMON;   // bit i: option id i may be given
};

struct T_PROFILER_SUBCMD
{
    std::string strCmd;
    std::vector<std::string> vecPath;
    std::vector<std::string> vecValue;
    std::vector<std::string> vecValueDesc;
    int nCmdId = -1;
    int nSubIndex = -1;
    int nHelpKey = -1;
    std::string strDesc;
    T_PROFILER_CMD_FLAGS tFlags;
    std::string strValue;
    int nValueIndex = -1;
    std::string strFullCmd;
    std::map<int, T_PROFILER_CMD_FLAGS> mapValueFlags;

    /// The flags that rule the selected value: its own entry when it has one.
    const T_PROFILER_CMD_FLAGS& Flags() const
    {
        const auto it = mapValueFlags.find(nValueIndex);
        return it != mapValueFlags.end() ? it->second : tFlags;
    }
};

/// Sub-commands keyed by command name, then path.
using SubCmdKey = std::pair<std::string, std::vector<std::string>>;

struct T_PROFILER_CMD
{
    std::string strName;
    int nId = -1;
    int nHelpKey = -1;
    std::string strDesc;
    std::map<SubCmdKey, T_PROFILER_SUBCMD> mapSubCmd;
};

constexpr uint32_t PARAM_TYPE_INT = 0;
constexpr uint32_t PARAM_TYPE_TEXT = 1;

/// One key=value parameter. The value holds the text bytes, or a signed 32-bit integer at its start.
struct T_PROFILER_PARAM
{
    uint32_t nType = PARAM_TYPE_TEXT;
    int32_t nMax = INT_MIN;   // INT_MIN: no maximum
    int32_t nMin = INT_MAX;   // INT_MAX: no minimum
    uint8_t bGiven = 0;
    std::array<char, 256> acValue{};
    std::vector<std::string> vecText;
    std::vector<int32_t> vecInt;
};
using ParamMap = std::map<std::string, T_PROFILER_PARAM>;

constexpr int HelpKey(int nCmdId, int nSubIndex = 0) { return nCmdId << 16 | nSubIndex; }

/// The shipped command table: list, video, fmon, vgpu.
std::map<std::string, T_PROFILER_CMD> ShippedCommandTable();
/// The commands the shipped table leaves out: bw, timeline, query, enable, disable (registered by
/// the test-only program).
std::vector<T_PROFILER_CMD> HiddenCommands();
/// Parameter table: help key to the parameters of that sub-command.
std::map<int, ParamMap> ParamTable();
/// Help text per help key.
extern const std::map<int, std::string> g_mapCmdHelp;

/// The non-empty strings joined with the separator.
std::string JoinToString(const std::vector<std::string>& vecText, const std::string& strSep);
std::string JoinIntToString(const std::vector<int>& vecValue, const std::string& strSep);
