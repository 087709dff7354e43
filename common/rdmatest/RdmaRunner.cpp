// The test runner: one request record to the engine's write test or to the host/device test.
#include "rdmatest/RdmaRunner.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "log/LogManager.h"
#include "rdmatest/RdmaWriteBw.h"

using namespace qktools;

namespace
{
// The engine that RunEngine calls. It is never null: it starts as write_bw_test_main, and
// rdma_set_engine_function turns a null argument back into that default.
rdma_engine_fn g_pfnEngine = write_bw_test_main;

struct CFree
{
    void operator()(void* pv) const noexcept { std::free(pv); }
};

// strnlen returns nSize when it meets no terminator, so equality means failure: in a 4-byte field
// "abc" gives 3 and passes, while four letters with no zero give 4 and fail.
bool EndsWithin(const char* pc, size_t nSize) { return ::strnlen(pc, nSize) < nSize; }

// Both tests read the names as texts: one without its terminator would be read past its field.
bool NamesEndWithinFields(const T_RDMA_TEST_PARAM* param)
{
    if (EndsWithin(param->dev_name, sizeof(param->dev_name)) &&
        EndsWithin(param->server_name, sizeof(param->server_name)))
        return true;
    LOG_PRINT(ERROR, "rdma_test_run: dev_name or server_name does not end within its field\n");
    return false;
}

// The device to use: the one named when it exists, else the first; empty when there is none.
std::string ChooseDevice(const char* pcWanted)
{
    const std::vector<std::string> vNames = get_ibv_device_list_names();
    // Only an empty name falls back to the first device. A name that matches nothing in the list
    // gives an empty string, which RunHostDevice turns into -1.
    if (pcWanted[0] == '\0') return vNames.empty() ? std::string() : vNames.front();
    for (const std::string& s : vNames)
        if (s == pcWanted) return s;
    return std::string();
}

int RunEngine(T_RDMA_TEST_PARAM* param)
{
    std::vector<std::string> vArgs;
    if (rdma_build_engine_args(param, vArgs) != 0) return -1;
    // Zero-filled slots, all allocated before the run and freed after it whatever the result.
    std::vector<std::array<char, RDMA_ARG_SLOT_SIZE>> vSlots(RDMA_ARG_SLOTS);
    for (auto& a : vSlots) a.fill('\0');
    // One entry more than there are slots, so the array still ends in a null pointer when every
    // slot is used.
    std::array<char*, RDMA_ARG_SLOTS + 1> apArgv{};
    for (size_t i = 0; i < vArgs.size(); ++i)
    {
        // Copies no terminator. The zero fill supplies it, because rdma_build_engine_args has
        // rejected any argument as long as a slot or longer, and also more arguments than slots.
        std::memcpy(vSlots[i].data(), vArgs[i].c_str(), vArgs[i].size());
        apArgv[i] = vSlots[i].data();
    }
    return g_pfnEngine(static_cast<int>(vArgs.size()), apArgv.data());
}

int RunHostDevice(T_RDMA_TEST_PARAM* param, T_RDMA_LOOP_RESULT* result)
{
    load_ibverbs();
    const uint64_t nSize = param->size;
    // The upper bound keeps 2 * nSize + 4095 from wrapping around in the allocation below, which
    // would yield a buffer far too small.
    if (nSize == 0 || nSize > (UINT64_MAX - 4095) / 2)
    {
        LOG_PRINT(ERROR, "rdma_test_run: size %llu is out of range\n", static_cast<unsigned long long>(nSize));
        return -1;
    }
    void* pvBuf = nullptr;
    // Room for twice the size, rounded up to whole 4096-byte blocks: 5000 gives 14095 / 4096 = 3
    // blocks, or 12288 bytes for the 10000 needed.
    if (::posix_memalign(&pvBuf, 4096, (2 * nSize + 4095) / 4096 * 4096) != 0 || pvBuf == nullptr)
    {
        LOG_PRINT(ERROR, "malloc failed!\n");
        return -1;
    }
    // Takes ownership here so that each later return, and an exception too, frees the buffer. The
    // address put into stPara is therefore valid only until this function returns.
    std::unique_ptr<void, CFree> oBuf(pvBuf);
    const std::string strDev = ChooseDevice(param->dev_name);
    if (strDev.empty())
    {
        printf("[ERROR] Can not find ifname %s.\n", param->dev_name);
        return -1;
    }
    // The first device's name is written back into the request: it has to fit the field.
    if (strDev.size() >= sizeof(param->dev_name))
    {
        LOG_PRINT(ERROR, "rdma_test_run: device name %s does not fit %zu bytes\n", strDev.c_str(), sizeof(param->dev_name));
        return -1;
    }
    if (param->dev_name[0] == '\0') std::memcpy(param->dev_name, strDev.c_str(), strDev.size() + 1);

    T_RDMA_USER_PARA stPara{};
    stPara.type = param->type;
    stPara.iters = param->iters;
    std::memcpy(stPara.dev_name, strDev.c_str(), strDev.size() + 1);
    stPara.host_addr = pvBuf;
    // The length passed on is a single size, although the buffer holds at least two.
    stPara.host_len = nSize;
    stPara.die_index = param->die_index;
    stPara.card_addr = param->card_addr;
    stPara.buf_size_byte = nSize;
    stPara.ib_port = 1;
    stPara.is_client = param->is_client;
    std::memcpy(stPara.server_name, param->server_name, sizeof(param->server_name));
    stPara.tcp_port = param->tcp_port;
    return rdma_h2d_write_test(&stPara, result);
}
}  // namespace

// Turns the request into the engine's argument list. Returns 0, or -1 with args left empty; the
// request is changed only on success, when an empty dev_name receives the chosen device.
int rdma_build_engine_args(T_RDMA_TEST_PARAM* param, std::vector<std::string>& args)
{
    args.clear();
    if (!NamesEndWithinFields(param)) return -1;
    // Seven entries are always present, and the two optional ones must match the conditions
    // further down. An endless client run has 9, leaving RDMA_ARG_SLOTS - 9 for extras.
    const int nFixed = 7 + (param->run_infinitely != 0 ? 1 : 0) + (param->is_client == 1 ? 1 : 0);
    const int nExtra = param->extra_argc;
    if (nExtra < 0 || nExtra > RDMA_ARG_SLOTS - nFixed)
    {
        LOG_PRINT(ERROR, "rdma_test_run: %d extra arguments do not fit %d slots\n", nExtra, RDMA_ARG_SLOTS - nFixed);
        return -1;
    }
    // A named device is passed on without being looked up in the device list, unlike in
    // RunHostDevice.
    std::string strDev = param->dev_name;
    if (strDev.empty())
    {
        load_ibverbs();
        strDev = ChooseDevice("");
        if (strDev.empty())
        {
            printf("[ERROR] Can not find an RDMA device.\n");
            return -1;
        }
    }
    // The empty first entry stands in argv[0], the place of the program name, so the options start
    // at index 1.
    args = {"", "-s", std::to_string(param->size), "-F", "-d", strDev, "--report_gbits"};
    if (param->run_infinitely != 0) args.emplace_back("--run_infinitely");
    if (param->is_client == 1) args.emplace_back(param->server_name);
    for (int i = 0; i < nExtra; ++i)
    {
        // Checked before the string is built, since emplace_back reads up to the terminator.
        if (!EndsWithin(param->extra_argv[i], RDMA_EXTRA_ARG_SIZE))
        {
            LOG_PRINT(ERROR, "rdma_test_run: extra argument %d does not end within its field\n", i);
            args.clear();
            return -1;
        }
        args.emplace_back(param->extra_argv[i]);
    }
    for (const std::string& s : args)
    {
        // A length equal to the slot size is refused as well, because the terminator needs the
        // last byte.
        if (s.size() >= RDMA_ARG_SLOT_SIZE)
        {
            LOG_PRINT(ERROR, "rdma_test_run: argument \"%s\" does not fit a %d-byte slot\n", s.c_str(),
                      RDMA_ARG_SLOT_SIZE);
            args.clear();
            return -1;
        }
    }
    if (param->dev_name[0] == '\0') std::memcpy(param->dev_name, strDev.c_str(), strDev.size() + 1);
    return 0;
}

// Type 1 runs the engine and neither needs nor fills result; every other type requires a non-null
// result. Returns the chosen test's own value, or -1 when the request is rejected or an exception
// is caught.
int rdma_test_run(uint64_t /*unused*/, T_RDMA_TEST_PARAM* param, T_RDMA_LOOP_RESULT* result)
{
    if (param == nullptr || !NamesEndWithinFields(param)) return -1;
    try
    {
        if (param->type == 1) return RunEngine(param);
        if (result == nullptr) return -1;
        return RunHostDevice(param, result);
    }
    catch (const std::exception& e)
    {
        LOG_PRINT(ERROR, "rdma_test_run: %s\n", e.what());
    }
    catch (...)
    {
        // Not a standard exception (an engine's, its callback's): it must not cross the C interface; -1.
        LOG_PRINT(ERROR, "rdma_test_run: unknown exception\n");
    }
    return -1;
}

// Returns the previous engine so that a caller can put it back later. Call it only while no other
// thread is in a run, as the pointer has no lock.
rdma_engine_fn rdma_set_engine_function(rdma_engine_fn pfn)
{
    const rdma_engine_fn pfnOld = g_pfnEngine;
    g_pfnEngine = pfn != nullptr ? pfn : write_bw_test_main;
    return pfnOld;
}
