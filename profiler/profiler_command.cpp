/*
 * Builds the fixed data of the command line: which commands exist, the values each accepts, the
 * flags and masks that limit them, and the help text shown for them. Rows in a compact form go
 * through one helper that turns each into a command entry with one sub-command, and the finished
 * table is returned by value. Help texts, sub-commands and parameters are tied together by the
 * same integer key, command id in the high bits and sub-command index in the low 16, so a changed
 * id or index must change in all of them. Two small join helpers for messages stand apart from the
 * tables.
 */
#include "profiler_command.h"

#include <cstdio>
#include <exception>

namespace {

// The position of a pair in this list equals the number in its text ("3" is at index 3), so new
// values belong at the end.
const std::vector<std::pair<std::string, std::string>> kaVideoValues = {
    {"0", "Monitor basic params"},  {"1", "Monitor encode params"}, {"2", "Monitor decode params"},
    {"3", "Monitor rc params"},     {"4", "Monitor all params"},    {"5", "Monitor video utilization"},
};

// One line of a command table, flattened: the command's own fields and those of its single
// sub-command. The text pointers are copied into std::string, so none may be null.
struct T_CMD_ROW
{
    const char* pcName;
    int nId;
    const char* pcDesc;
    // Words between the command name and the value, as "video" in "vgpu video 1"; empty when the
    // value follows the command directly.
    std::vector<std::string> vecPath;
    int nSubIndex;
    const char* pcSubDesc;
    std::vector<std::pair<std::string, std::string>> vecValues;
    T_PROFILER_CMD_FLAGS tFlags;
};

// Creates the command on its first row. A further row with the same name and another path would
// add a sub-command but also overwrite the command's id and description; with the same path it
// would replace the sub-command.
void AddRow(std::map<std::string, T_PROFILER_CMD>& mapCmd, const T_CMD_ROW& tRow)
{
    T_PROFILER_CMD& tCmd = mapCmd[tRow.pcName];
    tCmd.strName = tRow.pcName;
    tCmd.nId = tRow.nId;
    tCmd.nHelpKey = HelpKey(tRow.nId);
    tCmd.strDesc = tRow.pcDesc;
    T_PROFILER_SUBCMD tSub;
    tSub.strCmd = tRow.pcName;
    tSub.vecPath = tRow.vecPath;
    // Both vectors grow together, so index i of the descriptions belongs to index i of the values.
    for (const auto& [strValue, strDesc] : tRow.vecValues)
    {
        tSub.vecValue.push_back(strValue);
        tSub.vecValueDesc.push_back(strDesc);
    }
    tSub.nCmdId = tRow.nId;
    tSub.nSubIndex = tRow.nSubIndex;
    tSub.nHelpKey = HelpKey(tRow.nId, tRow.nSubIndex);
    tSub.strDesc = tRow.pcSubDesc;
    tSub.tFlags = tRow.tFlags;
    // The key is built from copies before the move assignment runs, so the moved sub-command does
    // not leave an empty key behind.
    tCmd.mapSubCmd[{tSub.strCmd, tSub.vecPath}] = std::move(tSub);
}

} // namespace

// Keys are HelpKey results written out: id 3 gives 3 << 16 = 0x30000, and vgpu (id 10) with
// sub-index 1 gives 0xa0001. The commands outside the shipped table have their texts here too.
const std::map<int, std::string> g_mapCmdHelp = {
    {0x20000, "[List device info]\nUsage:\n    list\n"},
    {0x30000, "[Monitor video params]\nUsage:\n    video <opt>\n"
              "          <opt>=0, monitor video basic params\n"
              "          <opt>=1, monitor video encode params\n"
              "          <opt>=2, monitor video decode params\n"
              "          <opt>=3, monitor video rc params\n"
              "          <opt>=4, monitor video all params\n"
              "          <opt>=5, monitor video utilization\n"},
    {0x40000, "[Monitor performance]\nUsage:\n    fmon\n"},
    {0x50000, "[Monitor bandwidth]\nUsage:\n    bw <opt>\n       <opt>=ddr, monitor ddr bandwidth\n"},
    {0x60000, "[Monitor timeline]\nUsage:\n    timeline\n"},
    {0x70000, "[Query function status]\nUsage:\n    query <function>\n"
              "          <function>=timeline, query timeline status\n"},
    {0x80000, "[Enable function]\nUsage:\n    enable <function>\n"
              "           <function>=timeline, enable timeline monitor\n"},
    {0x90000, "[Disable function]\nUsage:\n    disable <function>\n"
              "            <function>=timeline, disable timeline monitor\n"},
    {0xa0000, "[Monitor vgpu]\nUsage:\n    vgpu video <opt>   - Monitor vgpu video params\n"
              "         <opt>=0, monitor vgpu video basic params\n"
              "         <opt>=1, monitor vgpu video encode params\n"
              "         <opt>=2, monitor vgpu video decode params\n"
              "         <opt>=3, monitor vgpu video rc params\n"
              "         <opt>=4, monitor vgpu video all params\n"
              "         <opt>=5, monitor vgpu video utilization\n"},
    {0xa0001, "[Monitor vgpu video params]\nUsage:\n    vgpu video <opt>\n"
              "         <opt>=0, monitor vgpu video basic params\n"
              "         <opt>=1, monitor vgpu video encode params\n"
              "         <opt>=2, monitor vgpu video decode params\n"
              "         <opt>=3, monitor vgpu video rc params\n"
              "         <opt>=4, monitor vgpu video all params\n"
              "         <opt>=5, monitor vgpu video utilization\n"},
};

std::map<std::string, T_PROFILER_CMD> ShippedCommandTable()
{
    std::map<std::string, T_PROFILER_CMD> mapCmd;
    // A copy, so that "list" is added for vgpu alone and lands at index 6, after the six shared
    // values.
    auto vecVgpuValues = kaVideoValues;
    vecVgpuValues.emplace_back("list", "List vf status");
    // The second number of the flags is the board mask: 0xfffffffe has bit 0 clear, so vgpu is
    // refused on board type 0 while the others accept all types. Only fmon carries the repeat
    // flag.
    const T_CMD_ROW aRows[] = {
        {"list", PROFILER_CMD_LIST, "List device info", {}, 0, "List device info", {},
         {0, 0xffffffff, CMD_OPTIONS_COMMON}},
        {"video", PROFILER_CMD_VIDEO, "Monitor video params", {}, 0, "Monitor video params", kaVideoValues,
         {0, 0xffffffff, CMD_OPTIONS_COMMON}},
        {"fmon", PROFILER_CMD_FMON, "Monitor performance", {}, 0, "Monitor performance", {},
         {CMD_FLAG_REPEAT, 0xffffffff, CMD_OPTIONS_FMON}},
        {"vgpu", PROFILER_CMD_VGPU, "Monitor vgpu", {"video"}, 1, "Monitor vgpu video params", vecVgpuValues,
         {0, 0xfffffffe, CMD_OPTIONS_COMMON}},
    };
    for (const T_CMD_ROW& tRow : aRows)
        AddRow(mapCmd, tRow);
    return mapCmd;
}

std::vector<T_PROFILER_CMD> HiddenCommands()
{
    // Not part of the shipped program. These commands exist for the test-only program, which
    // takes every option with them, so that their execution paths can be run.
    std::map<std::string, T_PROFILER_CMD> mapCmd;
    const T_PROFILER_CMD_FLAGS tOnce{0, 0xffffffff, 0xffffffff};
    const T_PROFILER_CMD_FLAGS tRepeat{CMD_FLAG_REPEAT, 0xffffffff, 0xffffffff};
    const T_CMD_ROW aRows[] = {
        {"bw", PROFILER_CMD_BW, "Monitor bandwidth", {}, 0, "Monitor bandwidth", {{"ddr", "Monitor ddr bandwidth"}},
         tOnce},
        {"timeline", PROFILER_CMD_TIMELINE, "Monitor timeline", {}, 0, "Monitor timeline", {}, tRepeat},
        {"query", PROFILER_CMD_QUERY, "Query function status", {}, 0, "Query function status",
         {{"timeline", "query timeline status"}}, tOnce},
        {"enable", PROFILER_CMD_ENABLE, "Enable function", {}, 0, "Enable function",
         {{"timeline", "enable timeline monitor"}}, tOnce},
        {"disable", PROFILER_CMD_DISABLE, "Disable function", {}, 0, "Disable function",
         {{"timeline", "disable timeline monitor"}}, tOnce},
    };
    for (const T_CMD_ROW& tRow : aRows)
        AddRow(mapCmd, tRow);
    std::vector<T_PROFILER_CMD> vecCmd;
    // The map hands the commands out sorted by name (bw, disable, enable, query, timeline), not in
    // the order of the rows. Moving out of it is fine because it ends with this function.
    for (auto& [strName, tCmd] : mapCmd)
        vecCmd.push_back(std::move(tCmd));
    return vecCmd;
}

std::map<int, ParamMap> ParamTable()
{
    T_PROFILER_PARAM tType;
    tType.nType = PARAM_TYPE_TEXT;
    tType.vecText = {"busy", "idle"};
    std::map<int, ParamMap> mapSpec;
    // The key is 0xa0001, the "vgpu video" sub-command, so the parameter belongs to that one
    // alone. Its limits keep their defaults, which mean no minimum and no maximum.
    mapSpec[HelpKey(PROFILER_CMD_VGPU, 1)]["type"] = tType;
    return mapSpec;
}

std::string JoinToString(const std::vector<std::string>& vecText, const std::string& strSep)
{
    try
    {
        std::string strOut;
        for (const std::string& str : vecText)
        {
            if (str.empty())
                continue;
            // Tests the result and not the index, so skipped empty strings leave no stray
            // separator: "a", "", "b" joined with "," gives "a,b".
            if (!strOut.empty())
                strOut += strSep;
            strOut += str;
        }
        return strOut;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "[ERROR]: join to string error (%s)\n", e.what());
    }
    // After an exception the caller gets an empty string, the same as for an empty list; only the
    // line on standard error tells them apart.
    return {};
}

std::string JoinIntToString(const std::vector<int>& vecValue, const std::string& strSep)
{
    try
    {
        std::string strOut;
        // No number is skipped here, so the index decides on the separator: 1, 2, 3 with "," gives
        // "1,2,3".
        for (size_t i = 0; i < vecValue.size(); ++i)
            strOut += (i ? strSep : std::string()) + std::to_string(vecValue[i]);
        return strOut;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "[ERROR]: join to string error (%s)\n", e.what());
    }
    return {};
}
