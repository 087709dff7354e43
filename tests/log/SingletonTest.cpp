/*
 * Checks the lazy construction done by CSingleton and the text, code and stack trace carried by
 * CTextException. The helper singletons count constructions in static atomics that live as long as
 * the process, so each helper type serves one test only; a second test would find its instance
 * already built. The exception tests throw through either constructor and catch by the standard
 * base, as general handlers do.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/Singleton.h"
#include "log/TextException.h"

using namespace qktools;

namespace {

class CCountedSingleton : public CSingleton<CCountedSingleton>
{
public:
    CCountedSingleton() { s_nConstructed.fetch_add(1); }
    static inline std::atomic<int> s_nConstructed{0};
};

class CThrowOnceSingleton : public CSingleton<CThrowOnceSingleton>
{
public:
    CThrowOnceSingleton()
    {
        s_nTries.fetch_add(1);
        // The exchange reads true and stores false in one step, so only the first construction
        // throws. The try is counted before that, so the failed one shows in s_nTries.
        if (s_bFail.exchange(false))
            throw std::runtime_error("first construction fails");
    }
    static inline std::atomic<bool> s_bFail{true};
    static inline std::atomic<int> s_nTries{0};
};

class CInnerSingleton : public CSingleton<CInnerSingleton>
{
};

// Built while its own type's mutex is held: a mutex shared between types would deadlock.
class COuterSingleton : public CSingleton<COuterSingleton>
{
public:
    COuterSingleton() : m_pInner(CInnerSingleton::GetInstance()) {}
    CInnerSingleton* m_pInner;
};

} // namespace

TEST(Singleton, ConcurrentFirstCallsBuildOneInstance)
{
    constexpr int kThreads = 8;
    // Holds every thread until all eight have arrived, so the first calls collide. Without it an
    // early thread could finish the construction before the last one starts.
    std::latch oStart(kThreads);
    std::vector<CCountedSingleton*> vecGot(kThreads, nullptr);
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < kThreads; ++i)
        vecThreads.emplace_back([&, i] {
            oStart.arrive_and_wait();
            // Each thread writes its own element of a vector sized beforehand, so no lock is
            // needed; the joins below make the results visible.
            vecGot[i] = CCountedSingleton::GetInstance();
        });
    for (auto& oThread : vecThreads)
        oThread.join();
    EXPECT_EQ(CCountedSingleton::s_nConstructed.load(), 1);
    for (CCountedSingleton* p : vecGot)
        EXPECT_EQ(p, vecGot[0]);
    // Eight null pointers would pass the equality loop, hence this check.
    EXPECT_NE(vecGot[0], nullptr);
}

TEST(Singleton, ThrowingConstructorPublishesNothingAndNextCallRetries)
{
    EXPECT_THROW(CThrowOnceSingleton::GetInstance(), std::runtime_error);
    CThrowOnceSingleton* p = CThrowOnceSingleton::GetInstance();
    ASSERT_NE(p, nullptr);
    // One failed try plus one successful; the third call below must not add another.
    EXPECT_EQ(CThrowOnceSingleton::s_nTries.load(), 2);
    EXPECT_EQ(CThrowOnceSingleton::GetInstance(), p);
    EXPECT_EQ(CThrowOnceSingleton::s_nTries.load(), 2);
}

TEST(Singleton, TypesDoNotShareALock)
{
    // If the types shared a mutex, this line would hang instead of failing an expectation.
    COuterSingleton* pOuter = COuterSingleton::GetInstance();
    EXPECT_EQ(pOuter->m_pInner, CInnerSingleton::GetInstance());
}

struct T_TEXT_CASE
{
    const char* pcName;
    bool bStdString;
    const char* pcText;
};

const T_TEXT_CASE kaTexts[] = {
    {"CString", false, "Out of memory."},
    {"StdString", true, "Current firmware is busy, please wait!"},
    {"Empty", false, ""},
};

class CTextExceptionTest : public ::testing::TestWithParam<T_TEXT_CASE>
{
};

TEST_P(CTextExceptionTest, CarriesTextCodeZeroAndStack)
{
    try
    {
        if (GetParam().bStdString)
            throw CTextException(std::string(GetParam().pcText));
        throw CTextException(GetParam().pcText);
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), GetParam().pcText);
        const auto* pText = dynamic_cast<const CTextException*>(&e);
        ASSERT_NE(pText, nullptr);
        EXPECT_EQ(pText->GetCode(), 0);
        EXPECT_EQ(pText->GetMessage(), GetParam().pcText);
        const std::string& strTrace = pText->StackTrace();
        // Fatal on failure, because back() on an empty string is undefined.
        ASSERT_FALSE(strTrace.empty());
        EXPECT_EQ(strTrace.back(), '\n');
        EXPECT_EQ(strTrace.find("\n\n"), std::string::npos);   // one non-empty line per frame
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, CTextExceptionTest, ::testing::ValuesIn(kaTexts),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(TextException, NullCStringIsEmptyMessage)
{
    const CTextException oEx(static_cast<const char*>(nullptr));
    EXPECT_STREQ(oEx.what(), "");
}
