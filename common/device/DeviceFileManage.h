#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "device/AicTable.h"
#include "device/DevParam.h"
#include "device/ExtDevInfo.h"
#include "driver/BaseInfo.h"
#include "driver/DevInfoLayout.h"
#include "log/Owners.h"
#include "log/Singleton.h"

namespace qktools {

class CDevice;
class CDie;
class CHost;
class CSMI;

/// One die's node name with its sequence number (bits 24-31 of its die_index).
struct __attribute__((packed)) T_DIE_NODE_ITEM   // 36 B
{
    uint32_t seq_num;
    char name[32];
};
QK_RECORD_SIZE(T_DIE_NODE_ITEM, 36);

/// The driver's records in one block from calloc. The reader's own slots are kept, cut to the records
/// it delivered, rather than copied into a block of their size; the container's names are std::vector's.
class CDriverRecords
{
public:
    CDriverRecords() = default;
    /// A copy of records made elsewhere (by hand, in tests).
    CDriverRecords& operator=(const std::vector<qktools_dev_info_t>& vRecords);
    /// Takes over calloc'd slots whose first nKept hold records; the slots behind them are given back.
    void Adopt(MallocPtr<qktools_dev_info_t> pSlots, size_t nKept);
    void clear() noexcept
    {
        m_p.reset();
        m_n = 0;
    }
    qktools_dev_info_t* data() const noexcept { return m_p.get(); }
    size_t size() const noexcept { return m_n; }
    size_t capacity() const noexcept { return m_n; }
    bool empty() const noexcept { return m_n == 0; }

private:
    MallocPtr<qktools_dev_info_t> m_p;
    size_t m_n = 0;
};

/// The process-wide owner of the device model: the driver's records, the cards made of them,
/// the devices, dies and host, and every lookup of a device or die.
///
/// Init and UnInit run while no other thread uses the model. The lookups that take the manager
/// mutex may run from any thread; GetHost, HasQK1MCard, GetDieBySeqNum, the node lists and
/// LoadDevice read without it and belong to the thread that started the model. The manager
/// mutex is taken before a device's mutex, never after.
class CDeviceFileManage : public CSingleton<CDeviceFileManage>
{
public:
    CDeviceFileManage();
    ~CDeviceFileManage() override;

    /// 1 on success and when already initialised, 0 on failure. ptParam may be null.
    int Init(const T_DEV_PARAM* ptParam);
    /// 1 when it took an initialised model down, else 0.
    int UnInit();
    /// The last Init failed because the driver is newer than these tools (the library has already
    /// printed "[System error] Please update tools version"): the programs' cannot-initialise case.
    bool IsDriverTooNew() const noexcept { return m_nLastReadResult == QKTOOLS_ERR_DRIVER_TOO_NEW; }
    /// The base information the last Init read (zeros when it had none): the driver's version.
    const qktools_base_info_t& LastBaseInfo() const noexcept { return m_tBaseInfo; }
    int ClearDeviceList();
    int AddDevice(const std::shared_ptr<CDevice>& ptDevice);

    std::shared_ptr<CDevice> GetDeviceByIndex(int nIndex);
    int GetDeviceCount();
    std::shared_ptr<CDevice> GetDeviceByDieIndex(int nDieIndex);
    std::shared_ptr<CDie> GetDieByDieIndex(int nDieIndex);
    std::shared_ptr<CDevice> GetDeviceByKey(int nKey);
    std::shared_ptr<CDevice> GetDeviceByDeviceId(int nId);
    int GetDeviceIndexByDevId(int nId);
    std::shared_ptr<CDevice> GetDeviceByDevId(int nId);
    std::shared_ptr<CDevice> GetDeviceByPcieSlot(const char* pcSlot);
    std::shared_ptr<CDie> GetDieByIndex(int nIndex, int nDiePos);
    int GetDieNumberByDevId(int nId);
    uint32_t GetDieIndexByDevId(int nId, int nDiePos);
    std::shared_ptr<CDie> GetDieBySeqNum(int nSeqNum);
    std::shared_ptr<CHost> GetHost();
    bool HasQK1MCard();
    int DelDevice(int nIndex);
    std::vector<T_DIE_NODE_ITEM> GetVideoNodeList();
    std::vector<T_DIE_NODE_ITEM> GetQkccNodeList();

    /// Turns the device choices of an init block into the devices, first dies and channels a
    /// command works on. 0; -1 on a rejected choice; -20000 when only KW100-family cards were chosen.
    int LoadDevice(const T_DEV_PARAM* ptParam, std::vector<std::shared_ptr<CSMI>>& m_pSmiList__,
                   std::vector<std::shared_ptr<CDevice>>& m_pDevList__, std::vector<std::shared_ptr<CDie>>& m_pDieList__,
                   std::vector<std::shared_ptr<CDevice>>& m_pDevListDevParam, uint8_t* pbPkgIdSet, uint8_t* pbDevIdSet,
                   uint8_t* pbFnIdSet);

    /// The driver's records as the reader delivered them; as many as it kept.
    CDriverRecords m_tDrvDevInfo;
    /// One converted record per physical card (m_nExtDevInfo of them), shared with the devices.
    std::shared_ptr<T_EXT_DEV_INFO[]> m_tExtDevInfo;
    size_t m_nExtDevInfo = 0;
    uint8_t m_bInited = 0;
    std::vector<std::shared_ptr<CDevice>> m_vDevice;
    std::mutex m_tMutex;
    std::shared_ptr<CHost> m_pHost;
    T_AIC_TABLE m_tAicTable;
    uint32_t m_nDieNum = 0;
    /// Written (by Init with a block, by LoadDevice) before it is read; left uncleared, so that
    /// a process that never selects devices does not touch its 593,099 bytes.
    T_DEV_PARAM m_tDevParam;
    qktools_base_info_t m_tBaseInfo{};
    /// The last base-information read (by Init or the hot-plug test) succeeded. Only then does a
    /// failed read mean that the driver went away.
    bool m_bBaseInfoValid = false;
    /// Result of the last device-record read by Init (0 or a negative code).
    int m_nLastReadResult = 0;

    /// Builds cards, devices, dies and host from the records in m_tDrvDevInfo and sets m_bInited.
    /// 1, or 0 after its ERROR line; exceptions pass to the caller.
    int BuildModel();

private:
    // LoadDevice's steps, in their order.
    struct T_LOAD_STATE;
    int SelectLoadDevices(T_LOAD_STATE& st);
    int FilterLoadPackages(T_LOAD_STATE& st);
    int FilterLoadFunctions(T_LOAD_STATE& st);
    int TakeFirstDies(T_LOAD_STATE& st, std::vector<std::shared_ptr<CDie>>& vDies, std::vector<std::shared_ptr<CSMI>>& vSmis);

    int ReadDeviceRecords(const T_DEV_PARAM* ptParam, int nDriverCount);
    std::shared_ptr<CDevice> MakeFunctionDevice(T_FN_DEV_INFO& tEntry);
    int FindDevIdPosLocked(int nId);
};

/// Whether the set of cards changed since the model last looked: 1 once per change of the
/// driver's card change count, and once when the driver stops answering after it had answered.
/// Safe for two testing threads (each change goes to one of them), not beside Init or UnInit.
int IsCardChanged();
/// Whether the driver's card change count moved (or the driver went away) since IsCardChanged last
/// looked, without taking the change from its next caller.
bool IsCardChangePending();

// C-style access to the manager's singleton, which each creates on first use.
int qktools_devmgr_init(const T_DEV_PARAM* ptParam);
void qktools_devmgr_release();
void qktools_devmgr_destroy();
int qktools_devmgr_get_device_count();
uint32_t qktools_devmgr_get_die_index(int nId, int nDiePos);
int qktools_devmgr_get_die_number(int nId);
std::vector<T_DIE_NODE_ITEM> qktools_devmgr_video_node_list();
std::vector<T_DIE_NODE_ITEM> qktools_devmgr_qkcc_node_list();
/// Starts the model when needed, copies up to nCapacity video nodes and takes the model down.
int qktools_devmgr_get_video_nodes(T_DIE_NODE_ITEM* ptItems, uint32_t nCapacity);

} // namespace qktools
