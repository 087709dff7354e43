#pragma once

// libvirt's built-in test driver serving domains a test writes, and the log lines of a call.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "log/LogManager.h"
#include "telemetry/VirtLib.h"

namespace qktest {

/// One domain of the test driver's node description.
struct T_TEST_DOMAIN
{
    std::string strName;
    std::string strUuid;
    bool bRunning = true;
    std::string strDevices;   // the inside of <devices>
};

/// A PCI host device at the given address attributes.
inline std::string PciHostdev(const std::string& strDomain, const std::string& strBus, const std::string& strSlot,
                              const std::string& strFunction, const char* pcType = "pci")
{
    return std::string("<hostdev mode='subsystem' type='") + pcType + "' managed='yes'><source><address domain='" +
           strDomain + "' bus='" + strBus + "' slot='" + strSlot + "' function='" + strFunction +
           "'/></source></hostdev>";
}

/// Writes the node description into strPath; the test driver's URI for it.
inline std::string WriteTestNode(const std::string& strPath, const std::vector<T_TEST_DOMAIN>& vDomains)
{
    std::ofstream o(strPath);
    o << "<node>\n";
    for (const T_TEST_DOMAIN& t : vDomains)
    {
        o << "<domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>"
          << "<name>" << t.strName << "</name><uuid>" << t.strUuid << "</uuid>"
          << "<memory>1048576</memory><os><type>hvm</type></os><devices>" << t.strDevices << "</devices>";
        if (!t.bRunning)
            o << "<test:runstate>5</test:runstate>";   // shut off
        o << "</domain>\n";
    }
    o << "</node>\n";
    return "test://" + strPath;
}

/// Points VM discovery at a connection for the scope; restores the previous setting.
class CVirtUriScope
{
public:
    explicit CVirtUriScope(const std::string& strUri)
    {
        if (const char* pc = std::getenv(qktools::QK_VIRT_URI_ENV))
            m_strSaved = pc, m_bSaved = true;
        ::setenv(qktools::QK_VIRT_URI_ENV, strUri.c_str(), 1);
    }
    ~CVirtUriScope()
    {
        if (m_bSaved)
            ::setenv(qktools::QK_VIRT_URI_ENV, m_strSaved.c_str(), 1);
        else
            ::unsetenv(qktools::QK_VIRT_URI_ENV);
    }
    CVirtUriScope(const CVirtUriScope&) = delete;
    CVirtUriScope& operator=(const CVirtUriScope&) = delete;

private:
    std::string m_strSaved;
    bool m_bSaved = false;
};

/// What fn writes to standard output (the log's stream) with the log at nLevel.
inline std::string LogOf(int nLevel, const std::function<void()>& fn)
{
    auto* pCfg = qktools::CLogManager::GetInstance()->GetConfig();
    const int nSaved = pCfg->GetLevel();
    pCfg->SetLevel(nLevel);
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    const std::string str = ::testing::internal::GetCapturedStdout();
    pCfg->SetLevel(nSaved);
    return str;
}

} // namespace qktest
