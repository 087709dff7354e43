#pragma once

#include <memory>
#include <mutex>

namespace qktools {

class CSMI;

/// Root of the host / device / die tree.
class CHardware
{
public:
    CHardware();
    virtual ~CHardware();
    CHardware(const CHardware&) = delete;
    CHardware& operator=(const CHardware&) = delete;

    virtual void DeInit() {}

    int SetBelong(CHardware* ptBelong);
    CHardware* GetBelong() const { return m_pBelong; }

protected:
    CHardware* m_pBelong = nullptr;
};

/// The host: built by its constructor, with a management channel of its own that carries
/// no ids, parent or links.
class CHost : public CHardware
{
public:
    CHost();
    ~CHost() override;

    /// Refused on a built host (every constructed host is built).
    int Init();
    int ReleaseSmi();
    int SetBelong(const std::shared_ptr<void>& ptBelong);
    std::shared_ptr<void> GetBelong() const { return m_wpBelong.lock(); }

    uint8_t m_bInited = 0;
    std::mutex m_tMutex;
    std::shared_ptr<CSMI> m_pSmi;
    std::weak_ptr<void> m_wpBelong;

private:
    int BuildSmi();
};

/// An MCU of a die; declared for the die's MCU list, which stays empty.
class CMcu : public CHardware
{
public:
    CMcu();
    ~CMcu() override;

    std::mutex m_tMutex;
};

} // namespace qktools
