/*
 * Maps the application's key state to a key pointer on each call; a state other than loaded or
 * none yields null, which callers must test before enciphering.
 */
#include "packet/task_cipher_key.h"

#include "tools_logger.h"

namespace {
constexpr uint8_t kaucBuiltInLogKey[LOG_KEY_LEN] = {0x51, 0x4B, 0x2D, 0x46, 0x57, 0x4C, 0x4F, 0x47,
                                                    0x2D, 0x4B, 0x45, 0x59, 0x2D, 0x30, 0x30, 0x31};
} // namespace

const uint8_t* GetLogCipherKey()
{
    const CLoggerApp* pApp = CLoggerApp::GetInstance();
    switch (pApp->GetLogKeyState())
    {
    case LOG_KEY_LOADED:
        return pApp->GetLogKey();
    case LOG_KEY_NONE:
        return kaucBuiltInLogKey;
    default:
        return nullptr;
    }
}
