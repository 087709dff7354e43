// The option table the parser reads: each option's letter, argument, checks, hooks and help lines.
// Shared by the table (RdmaOptionTable.cpp) and the parser (RdmaParse.cpp) alone.
#pragma once

#include "rdmatest/RdmaParams.h"

#include <cstdint>
#include <string>

namespace rdma_options
{
// How an option takes its argument, and when it acts.
enum class EArg : uint8_t
{
    None,     // no argument, acts at once
    Flag,     // no argument, copied into the record once every option is read
    Text,     // an argument its hook reads
    Number,   // an integer under the number rule, range-checked, stored, then its hook
};

// The type an integer argument must fit, named in the number rule's message.
enum class EType : uint8_t { Int, U8, U16, U32, U64, ULong };

// The option's own range on top of its type, each with its message.
enum class ECheck : uint8_t { None, Between, NonNegative, Positive };

using StoreFn = void (*)(test_params*, long long);
using HookFn = int (*)(test_params*, const char*);   // 0 to go on, else the parser's result

// The test whose help is printed: an option's help line shows only for the tests it serves.
struct T_USAGE_FOR
{
    int nVerb;   // -1 for the raw Ethernet section, which no verb changes
    int nKind;
    bool bRaw;
};
using ShowFn = bool (*)(const T_USAGE_FOR&);
using HelpTextFn = std::string (*)(const T_USAGE_FOR&);

// Orders from here on belong to the raw Ethernet section of the help.
constexpr int RAW_ETH_HELP = 1000;

// One help line of an option, with the lines it carries. The help groups options unlike the table,
// so each line holds its place in it.
struct T_HELP
{
    int nOrder = 0;                  // 0: no line
    ShowFn pfnShow = nullptr;        // every test when null
    const char* pcName = nullptr;    // the long name printed when it is not the table's; taken as well
    const char* pcArg = nullptr;     // printed after '='
    const char* pcText = nullptr;
    HelpTextFn pfnArg = nullptr;     // instead of pcArg/pcText where the test changes them
    HelpTextFn pfnText = nullptr;
    const char* pcBefore = nullptr;  // lines printed before the entry
    const char* pcAfter = nullptr;   // further lines of the entry
};

struct T_OPTION
{
    const char* pcName;
    int nLetter;            // the short form, 0 for an option reached by its long name only
    EArg eArg;
    const char* pcLabel;    // for numbers: the name the messages give
    EType eType;
    ECheck eCheck;
    long long nLow;
    long long nHigh;
    StoreFn pfnStore;       // numbers: where the value goes
    HookFn pfnBefore;       // conditions tested before the argument is read
    HookFn pfnAfter;        // effects and checks once the value is stored, or the whole handling
    T_HELP astHelp[2] = {};  // --flow_label is in both sections of the help
};

constexpr T_OPTION operator+(T_OPTION o, const T_HELP& stHelp)
{
    (o.astHelp[0].nOrder == 0 ? o.astHelp[0] : o.astHelp[1]) = stHelp;
    return o;
}

constexpr int LETTER_SLOTS = 52;
constexpr int OPTION_COUNT = 126;
// Reached by their long names only: their letters are not in the short-option string.
constexpr const char* LONG_ONLY_LETTERS = "YG";

// Every option, in the order the parser counts them (RdmaOptionTable.cpp).
extern const T_OPTION g_astOptions[OPTION_COUNT];

// The parse's own state, kept by the parser and set by the options' hooks.
extern const char* g_pcArgv0;
extern bool g_bActiveDciGiven;
extern bool g_bRawIpv6;

// Prints the help of the test being parsed (to standard output), for the program named g_pcArgv0.
void Usage(const test_params* p);

// Reads an option's number under the number rule, checks it and stores it: 0, or the parser's result.
int ReadNumberOption(test_params* p, const T_OPTION& o, const char* pcText);
}  // namespace rdma_options
