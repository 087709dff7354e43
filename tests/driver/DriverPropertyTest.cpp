/*
 * Takes the driver property singleton through load, refused second load, unload, refused second
 * unload and reload. The steps check the ready flag, the copied capability value and the log text,
 * with the threshold at INFO so that the refusal message appears.
 */
#include <gtest/gtest.h>

#include "ModelsTestSupport.h"
#include "driver/DriverProperty.h"

using namespace qktools;

TEST(DriverProperty, LoadRefuseUnloadKeepsBytes)
{
    CDriverProperty* p = CDriverProperty::GetInstance();
    qktest::CLogLevelGuard oLevel(INFO);
    // The instance is shared by the whole process, so one left loaded would make the first Init
    // return -1.
    if (p->m_bReady)
        p->UnInit();
    qktools_base_info_t tFirst{}, tSecond{};
    tFirst.tools_capability = 3;
    tSecond.tools_capability = 1;
    EXPECT_EQ(p->Init(&tFirst), 0);
    EXPECT_TRUE(p->m_bReady);
    EXPECT_EQ(qktest::CaptureStdout([&] { EXPECT_EQ(p->Init(&tSecond), -1); }), "[INFO:] initialize is  ready. \n");
    EXPECT_EQ(p->m_tBaseInfo.tools_capability, 3u);
    p->UnInit();
    EXPECT_FALSE(p->m_bReady);
    EXPECT_EQ(p->m_tBaseInfo.tools_capability, 3u);   // kept until the next load
    EXPECT_EQ(qktest::CaptureStdout([&] { p->UnInit(); }), "[ERROR:] initialize is not  ready. \n");
    EXPECT_EQ(p->Init(&tSecond), 0);
    EXPECT_EQ(p->m_tBaseInfo.tools_capability, 1u);
    p->UnInit();
}
