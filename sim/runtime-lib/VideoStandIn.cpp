// Stand-in for the video driver library "xxx_vcodec_drv_video.so": its version text from the
// simulated host.

#include <string>

#include "StandInHost.h"

#define QK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

__attribute__((constructor)) void OnLoad()
{
    qktools::sim::standin::Journal(std::string("load ") + qktools::QK_VIDEO_DRIVER_LIB_NAME);
}

__attribute__((destructor)) void OnUnload()
{
    qktools::sim::standin::Journal(std::string("unload ") + qktools::QK_VIDEO_DRIVER_LIB_NAME);
}

} // namespace

QK_EXPORT const char* get_version()
{
    static std::string s_strVersion;
    const auto onRt = qktools::sim::standin::ReadRuntime();
    s_strVersion = onRt ? onRt->strVideoVersion : std::string();
    return s_strVersion.c_str();
}
