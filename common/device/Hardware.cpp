/*
 * Implements the base of the hardware tree, the host with its own channel, and the MCU node. A
 * host builds its channel in the constructor and shuts it down in the destructor, with m_bInited
 * guarding both paths. Parent links never own the parent: the base keeps a plain pointer, the host
 * a weak one.
 */
#include "device/Hardware.h"

#include <unistd.h>

#include <exception>

#include "device/SMI.h"
#include "log/LogManager.h"

namespace qktools {

namespace {
int Pid() { return static_cast<int>(::getpid()); }
} // namespace

CHardware::CHardware()
{
    LOG_PRINT(DEBUG, "CHardware construction.  pid= %d \n", Pid());
}

CHardware::~CHardware()
{
    LOG_PRINT(DEBUG, "~CHardware destruction.  pid= %d \n", Pid());
}

// The parent must outlive this object or be replaced first, since only its address is kept. Null
// is refused and the former parent stays.
int CHardware::SetBelong(CHardware* ptBelong)
{
    if (!ptBelong)
    {
        LOG_PRINT(ERROR, "ptBelong buf is null.\n");
        return 0;
    }
    m_pBelong = ptBelong;
    return 1;
}

CHost::CHost()
{
    LOG_PRINT(DEBUG, "CHost construction.  pid= %d \n", Pid());
    BuildSmi();
}

CHost::~CHost()
{
    LOG_PRINT(DEBUG, "~CHost destruction.  pid= %d \n", Pid());
    ReleaseSmi();
}

int CHost::BuildSmi()
{
    auto pSmi = std::make_shared<CSMI>();
    pSmi->Init();   // a channel without work buffers still serves; only bandwidth runs need them
    m_pSmi = std::move(pSmi);
    if (!m_pSmi)
    {
        LOG_PRINT(ERROR, "m_pSmi is null\n");
        return 0;
    }
    m_bInited = 1;
    return 1;
}

int CHost::Init()
{
    if (m_bInited)
    {
        LOG_PRINT(ERROR, "the class is  ready inited\n");
        return 0;
    }
    return BuildSmi();
}

// The channel object and m_bInited both stay, so Init is still refused afterwards and the
// destructor runs DeInit once more.
int CHost::ReleaseSmi()
{
    if (!m_bInited)
    {
        LOG_PRINT(ERROR, "the CHost class is not ready inited\n");
        return 0;
    }
    if (m_pSmi)
        m_pSmi->DeInit();
    return 1;
}

// Hides the base method of the same name and fills a separate link; the base's m_pBelong is not
// touched.
int CHost::SetBelong(const std::shared_ptr<void>& ptBelong)
{
    if (!ptBelong)
    {
        LOG_PRINT(ERROR, "ptBelong buf is null.\n");
        return 0;
    }
    m_wpBelong = ptBelong;
    return 1;
}

CMcu::CMcu()
{
    LOG_PRINT(DEBUG, "CMcu construction.  pid= %d \n", Pid());
}

CMcu::~CMcu()
{
    LOG_PRINT(DEBUG, "~CMcu destruction.  pid= %d \n", Pid());
}

} // namespace qktools
