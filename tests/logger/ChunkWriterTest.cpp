/*
 * Checks how spans of a core's log become chunks in its file: a 16-byte head, the payload and zero
 * padding, enciphered with AES-128 in ECB mode. The chunk tests register a logger for one core,
 * run a decode task over known bytes, then read the file back, decipher it with openssl and split
 * it for comparison. Other tests cover rotation, the swap lock, the text form and the reporting of
 * lost bytes. The application, the logger manager and the loss report are singletons, so
 * registrations, keys and counts must be undone before the next test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FileSizeLimit.h"
#include "LoggerTestUtil.h"
#include "log/Log4CxxManager.h"
#include "loss_report.h"
#include "packet/task_cipher_key.h"
#include "packet/task_decode_ddr.h"
#include "threads/logger_swap.h"
#include "threads/worker_thread.h"
#include "tools_logger.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kCore = 9;              // tenth column of a KW100 die: lmcu_7
// The id that the heads of kCore's chunks must carry; SetUp asserts that the core list really
// pairs the two.
constexpr uint16_t kCoreId = 0x047;

// Two lower-case digits per byte, high nibble first, so 0x4B gives "4b"; openssl takes its -K
// argument in this form.
std::string Hex(const uint8_t* puc, size_t n)
{
    static const char kacDigit[] = "0123456789abcdef";
    std::string str;
    for (size_t i = 0; i < n; ++i)
        str += {kacDigit[puc[i] >> 4], kacDigit[puc[i] & 15]};
    return str;
}

// A file that cannot be opened reads as empty, so an empty result does not tell a missing file
// from an empty one.
Bytes ReadBytes(const std::string& strPath)
{
    std::ifstream oIn(strPath, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(oIn), {});
}

// Reads in the host's byte order; memcpy is used because nAt need not be aligned. The caller must
// make sure that nAt + 4 lies within vec.
uint32_t U32At(const Bytes& vec, size_t nAt)
{
    uint32_t n = 0;
    std::memcpy(&n, vec.data() + nAt, 4);
    return n;
}

// The payload of chunk number n: recognisable, never all zero.
Bytes Payload(int n, int nLen)
{
    Bytes vec(static_cast<size_t>(nLen));
    // The step of 7 is odd, so values repeat only after 256 bytes and a shifted or cut payload
    // shows up. Payload(1, n) begins 32, 39, 46.
    for (int i = 0; i < nLen; ++i)
        vec[static_cast<size_t>(i)] = static_cast<uint8_t>(n * 31 + i * 7 + 1);
    return vec;
}

// One KW100 die with every core collected, a raw writer for one core's log.
class CChunkTest : public qkloggertest::CTempDirTest
{
protected:
    void SetUp() override
    {
        qkloggertest::CTempDirTest::SetUp();
        CLoggerApp* pApp = CLoggerApp::GetInstance();
        ASSERT_EQ(pApp->AddDieInfo(qkloggertest::LogDieOf(qktools::EBoardFamily::KW100, 0x000100)), 0);
        ASSERT_EQ(pApp->SetAllCoreUsedFlag(1), 0);
        ASSERT_EQ(pApp->InitCoreInfoList(), 0);
        // Ties the two constants to the real core table: if the column order changed, the tests
        // would stop here instead of failing on chunk heads.
        ASSERT_EQ(pApp->GetCodeInfoByIndex(kCore)->usCoreId, kCoreId);
    }
    void TearDown() override
    {
        // What a test registers in the singletons outlives the fixture object, and the next SetUp
        // adds the same die again, so logger, cores and dies are all removed here.
        qktools::CLog4CxxManager::GetInstance()->DeleteLogger(kCore);
        CLoggerApp::GetInstance()->ClearCoreList();
        CLoggerApp::GetInstance()->ClearDieList();
        qkloggertest::CTempDirTest::TearDown();
    }
    std::string LogFile() const { return Path("lmcu_7.bin"); }
    void AddRawLogger(int nMaxSize, int nMaxFiles)
    {
        // The final 1 asks for a raw log; the text test registers its logger with 0 there.
        ASSERT_EQ(qktools::CLog4CxxManager::GetInstance()->AddLogger(kCore, "lmcu_7", LogFile().c_str(), nMaxSize,
                                                                      nMaxFiles, 0, 0, 1),
                  0);
    }
    /// A task holding vecData as read from nReadPos, with nLostLen bytes lost before it.
    static CDecodeDDRTask* MakeTask(const Bytes& vecData, uint32_t nReadPos, int nFileType = LOG_FILE_TYPE_BIN,
                                    uint32_t nLostLen = 0)
    {
        // The caller owns the task and must hand it to CTask::DestroyTask.
        auto* pTask = new CDecodeDDRTask(kCore, nFileType);
        const uint32_t nLen = static_cast<uint32_t>(vecData.size());
        T_DDR_READ tRead{0, 0, 0, {nReadPos, nLen, nLostLen}, CDecodeDDRTask::SpanRoom(static_cast<int>(nLen))};
        // SpanRoom(0) gives an empty room, so there is nowhere to copy to when vecData is empty.
        if (!vecData.empty())
            std::memcpy(CDecodeDDRTask::SpanOf(tRead.oRoom), vecData.data(), vecData.size());
        pTask->TakeRead(std::move(tRead));
        return pTask;
    }
    static void RunTask(const Bytes& vecData, uint32_t nReadPos)
    {
        // Run works on the calling thread, so the write has been tried by the time this returns.
        CDecodeDDRTask* pTask = MakeTask(vecData, nReadPos);
        pTask->Run();
        CTask::DestroyTask(pTask);
    }
    void Flush() { qktools::CLog4CxxManager::GetInstance()->GetLogger(kCore)->Flush(); }
    // Deciphered by openssl, an AES that shares nothing with ours.
    Bytes Decipher(const std::string& strFile, const uint8_t* pucKey)
    {
        const std::string strOut = strFile + ".plain";
        // With -nopad openssl keeps the zero padding in its output, where SplitChunks can check
        // it, rather than looking for padding of its own. ECB enciphers each 16-byte block by
        // itself, so a rotated file can be deciphered without the ones before it.
        const qktest::CChildResult stRun = qktest::RunProgram(
            {"openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-K", Hex(pucKey, 16), "-in", strFile, "-out", strOut});
        EXPECT_EQ(stRun.nStatus, 0) << stRun.strOut;
        Bytes vec = ReadBytes(strOut);
        std::filesystem::remove(strOut);
        return vec;
    }
    // Splits a deciphered file into its chunks; every byte must belong to one.
    static std::vector<Bytes> SplitChunks(const Bytes& vecPlain)
    {
        std::vector<Bytes> vecPayloads;
        size_t nAt = 0;
        while (nAt < vecPlain.size())
        {
            // Paired with the break below: the EXPECT reports the fault, while the break keeps
            // U32At and the iterators within the data. An ASSERT cannot be used in a function that
            // returns a value.
            EXPECT_LE(nAt + 16, vecPlain.size());
            if (nAt + 16 > vecPlain.size())
                break;
            EXPECT_EQ(U32At(vecPlain, nAt), LOG_BLOCKEND_NOLOG_TAG) << "no head at " << nAt;
            EXPECT_EQ(U32At(vecPlain, nAt + 4), kCoreId);
            const uint32_t nLen = U32At(vecPlain, nAt + 12);
            // The head holds the payload's true length, not the padded one, so the step to the
            // next head has to be computed. A payload of 64 bytes needs no padding and moves nAt
            // on by 80.
            const size_t nPadded = static_cast<size_t>(PaddedChunkLen(static_cast<int>(nLen)));
            EXPECT_LE(nAt + 16 + nPadded, vecPlain.size()) << "chunk cut at the end of the file";
            if (nAt + 16 + nPadded > vecPlain.size())
                break;
            vecPayloads.emplace_back(vecPlain.begin() + static_cast<long>(nAt + 16),
                                     vecPlain.begin() + static_cast<long>(nAt + 16 + nLen));
            for (size_t i = nAt + 16 + nLen; i < nAt + 16 + nPadded; ++i)
                EXPECT_EQ(vecPlain[i], 0) << "padding byte " << i;
            nAt += 16 + nPadded;
        }
        return vecPayloads;
    }
};

// The parameter is the payload length in bytes.
class CChunkLenTest : public CChunkTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(CChunkLenTest, ChunkDeciphersToHeadPayloadAndZeroPadding)
{
    const int nLen = GetParam();
    AddRawLogger(200 * 1024 * 1024, 2);
    const Bytes vecData = Payload(1, nLen);
    RunTask(vecData, 0x12345ABC);
    Flush();
    const Bytes vecFile = ReadBytes(LogFile());
    ASSERT_EQ(vecFile.size(), 16u + static_cast<size_t>(PaddedChunkLen(nLen)));
    const Bytes vecPlain = Decipher(LogFile(), GetLogCipherKey());
    ASSERT_EQ(vecPlain.size(), vecFile.size());
    // Only the low 12 bits of the read position are kept: 0x12345ABC becomes 0xABC.
    EXPECT_EQ(U32At(vecPlain, 8), 0xABCu);   // read offset within its page
    EXPECT_EQ(U32At(vecPlain, 12), static_cast<uint32_t>(nLen));
    const std::vector<Bytes> vecChunks = SplitChunks(vecPlain);
    ASSERT_EQ(vecChunks.size(), 1u);
    EXPECT_EQ(vecChunks[0], vecData);
}

// Lengths on both sides of the 16-byte cipher block, one just past 4096, and the longest span that
// SpanRoom accepts.
INSTANTIATE_TEST_SUITE_P(Lengths, CChunkLenTest, ::testing::Values(1, 15, 16, 17, 4101, LOG_DDR_READ_MAX),
                         [](const auto& oInfo) { return "Bytes" + std::to_string(oInfo.param); });

TEST_F(CChunkTest, EmptyChunkWritesNothing)
{
    AddRawLogger(1024 * 1024, 2);
    // A span of no bytes must not leave even a head behind.
    RunTask({}, 0);
    Flush();
    EXPECT_TRUE(ReadBytes(LogFile()).empty());
}

TEST_F(CChunkTest, EveryRotatedFileBeginsWithAChunkHead)
{
    AddRawLogger(1000, 20);   // a limit below most chunks: the old two-write chunk was split here
    // With their 16-byte heads, the chunks of 1500, 999 and 2048 bytes are each larger than the
    // 1000-byte limit, and still must land whole in one file. Eight chunks against 20 kept files
    // leave rotation no reason to discard the oldest.
    const int anLen[] = {300, 700, 1500, 20, 999, 1, 2048, 640};
    std::vector<Bytes> vecWritten;
    for (int i = 0; i < static_cast<int>(std::size(anLen)); ++i)
    {
        vecWritten.push_back(Payload(i, anLen[i]));
        RunTask(vecWritten.back(), static_cast<uint32_t>(i) * 4096);
    }
    Flush();
    std::vector<std::string> vecFiles;   // oldest first
    // A higher suffix is an older file, so counting down and adding the current file last restores
    // the order of writing, which the final comparison depends on.
    for (int n = 20; n >= 1; --n)
    {
        if (qktest::Exists(LogFile() + "." + std::to_string(n)))
            vecFiles.push_back(LogFile() + "." + std::to_string(n));
    }
    vecFiles.push_back(LogFile());
    // Without this the test could pass with no rotation having happened.
    ASSERT_GT(vecFiles.size(), 2u);
    std::vector<Bytes> vecRead;
    for (const std::string& strFile : vecFiles)
    {
        if (ReadBytes(strFile).empty())
            continue;   // the fresh current file after the last rotation
        for (Bytes& vec : SplitChunks(Decipher(strFile, GetLogCipherKey())))
            vecRead.push_back(std::move(vec));
    }
    EXPECT_EQ(vecRead, vecWritten);
}

TEST_F(CChunkTest, ConfiguredKeyEnciphersTheChunk)
{
    const std::string strKey = Write("log.key", "00112233445566778899aabbccddeeff\n");
    const std::string strCfg = Write("qklog.json", "{\"log_key_file\": \"" + strKey + "\"}");
    {
        // The variable is needed only while InitConfig reads it; the loaded key stays in the
        // application after the guard is gone.
        qkloggertest::CEnvGuard oEnv("QKLOG_CFG_NAME", strCfg.c_str());
        ASSERT_EQ(CLoggerApp::GetInstance()->InitConfig(), 0);
    }
    AddRawLogger(1024 * 1024, 2);
    const Bytes vecData = Payload(3, 40);
    RunTask(vecData, 0);
    Flush();
    const uint8_t aucKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(GetLogCipherKey(), CLoggerApp::GetInstance()->GetLogKey());
    const Bytes vecPlain = Decipher(LogFile(), aucKey);
    {
        // The key would otherwise stay for later tests. The reset comes before the ASSERT on the
        // chunk count, which could leave the test early.
        qkloggertest::CEnvGuard oEnv("QKLOG_CFG_NAME", nullptr);
        ASSERT_EQ(CLoggerApp::GetInstance()->InitConfig(), 0);   // back to the built-in key
    }
    const std::vector<Bytes> vecChunks = SplitChunks(vecPlain);
    ASSERT_EQ(vecChunks.size(), 1u);
    EXPECT_EQ(vecChunks[0], vecData);
    // GetLogCipherKey gives the built-in key again by now; if that key also produced the tag, the
    // configured one would not have been used.
    EXPECT_NE(U32At(Decipher(LogFile(), GetLogCipherKey()), 0), LOG_BLOCKEND_NOLOG_TAG);
}

TEST_F(CChunkTest, NoByteIsWrittenWhileTheLoggersAreSwapped)
{
    AddRawLogger(1024 * 1024, 2);
    // Declared outside the locked block on purpose: the destructor of a future from std::async
    // waits for its task, and inside the block it would wait for a writer that is itself waiting
    // for the lock.
    std::future<void> oWriter;
    {
        std::unique_lock lkSwap(LoggerSwapMutex());
        oWriter = std::async(std::launch::async, [] { RunTask(Payload(5, 64), 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));   // a writer not held back would be done
        // Flushed so that bytes held in a buffer could not pass for bytes not written.
        Flush();
        EXPECT_TRUE(ReadBytes(LogFile()).empty());
    }
    ASSERT_EQ(oWriter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Flush();
    EXPECT_EQ(ReadBytes(LogFile()).size(), 16u + 64u);
}

// Nothing of a chunk waits in a stream buffer, where a later failed flush would throw it away
// unseen: it is in the file once written, and an idle worker's flush finds nothing to add.
TEST_F(CChunkTest, ChunkIsInTheFileOnceWritten)
{
    AddRawLogger(1024 * 1024, 2);
    RunTask(Payload(6, 64), 0);
    // Read without a Flush, unlike in the other tests: 16 bytes of head and 64 of payload must
    // already be there.
    EXPECT_EQ(ReadBytes(LogFile()).size(), 80u);
    CWorkerThread oWorker;        // without a pool it serves every core
    // WaitQueue gets a thread of its own so that this one can set the end state meanwhile.
    std::future<void> oIdle = std::async(std::launch::async, [&] { oWorker.WaitQueue(1); });
    oWorker.SetIsEndState(true);
    oIdle.wait();
    EXPECT_EQ(ReadBytes(LogFile()).size(), 80u);
}

TEST_F(CChunkTest, BuffersFitTheFileTypeAndTheSpan)
{
    CDecodeDDRTask oBin(kCore);
    EXPECT_TRUE(oBin.IsInit());
    EXPECT_EQ(oBin.GetTextBuf(), nullptr);
    EXPECT_EQ(oBin.GetBuf(), nullptr);
    // A usable span length runs from 1 to LOG_DDR_READ_MAX; the values just outside and a negative
    // one get no room.
    for (const int nBad : {0, -1, LOG_DDR_READ_MAX + 1})
        EXPECT_TRUE(CDecodeDDRTask::SpanRoom(nBad).Empty()) << nBad;
    CChunkBuf oRoom = CDecodeDDRTask::SpanRoom(100);
    ASSERT_FALSE(oRoom.Empty());
    // The span starts 16 bytes into its room, which leaves space for the chunk head directly
    // before the payload.
    EXPECT_EQ(CDecodeDDRTask::SpanOf(oRoom), oRoom.Data() + 16);
    oBin.TakeRead({0, 0, 0x100000, {0, 100, 0}, std::move(oRoom)});
    EXPECT_NE(oBin.GetBuf(), nullptr);
    EXPECT_EQ(oBin.GetReadLen(), 100);
    // A span larger than the room it came in is refused whole, never written past the room.
    oBin.TakeRead({0, 0, 0x100000, {0, 0x2000, 0}, CDecodeDDRTask::SpanRoom(100)});
    // The read claimed 0x2000 (8192) bytes in a room made for 100, so the task holds nothing
    // rather than a shortened span.
    EXPECT_EQ(oBin.GetReadLen(), 0);
    CDecodeDDRTask oTxt(kCore, LOG_FILE_TYPE_TXT);
    EXPECT_NE(oTxt.GetTextBuf(), nullptr);
    // An index beyond the core list leaves the task uninitialised.
    CDecodeDDRTask oUnknownCore(100000);
    EXPECT_FALSE(oUnknownCore.IsInit());
}

TEST_F(CChunkTest, DroppedBytesAddToTheCarriedLoss)
{
    CDecodeDDRTask* pTask = MakeTask(Payload(0, 4096), 0, LOG_FILE_TYPE_BIN, 1000);
    // Dropping a task loses its own span and the loss it already carried: 4096 + 1000 = 5096.
    EXPECT_EQ(pTask->GetDroppedBytes(), 5096);
    pTask->AddLostLen(5096);
    // AddLostLen adds to the carried loss and does not replace it: 1000 + 5096 = 6096.
    EXPECT_EQ(pTask->GetLostLen(), 6096);
    CTask::DestroyTask(pTask);
}

TEST_F(CChunkTest, TextTypeWritesLossSerialLineAndTailDump)
{
    ASSERT_EQ(qktools::CLog4CxxManager::GetInstance()->AddLogger(kCore, "lmcu_7_txt", Path("lmcu_7.txt").c_str(),
                                                                  1024 * 1024, 2, 0, 0, 0),
              0);
    CDecodeDDRTask* pTask = MakeTask({'A', 'B', 'C', 'D', 'E'}, 0x20, LOG_FILE_TYPE_TXT, 100);
    EXPECT_EQ(pTask->WriteBuf2TxtLog(), 0);
    CTask::DestroyTask(pTask);
    Flush();
    const std::string strText = qktest::ReadAll(Path("lmcu_7.txt"));
    const size_t nLost = strText.find("---------------lost message [100] Bytes------------- ");
    const size_t nSn = strText.find("die_index:[0x100]");
    const size_t nDump = strText.find("41 42 43 44 45");
    ASSERT_NE(nLost, std::string::npos) << strText;
    ASSERT_NE(nSn, std::string::npos) << strText;
    ASSERT_NE(nDump, std::string::npos) << strText;
    // The loss line comes first because the missing bytes preceded this span in the core's log.
    EXPECT_LT(nLost, nSn);
    EXPECT_LT(nSn, nDump);
}

} // namespace

namespace {

// A chunk that cannot be written is said on standard error with its core, its bytes and why,
// and counted; the file keeps only whole chunks.
TEST_F(CChunkTest, FailedWriteIsSaidAndCounted)
{
    // The file is full at 4 KiB, as on a full disk (EFBIG for ENOSPC); the captured standard error, a
    // file too, stays below that.
    const std::string strFull(4096, 'x');
    // Filled before the logger opens it, so the chunk would be appended at byte 4096, exactly
    // where the limit stops it.
    std::ofstream(LogFile()) << strFull;
    AddRawLogger(1024 * 1024, 2);
    CLossReport::GetInstance()->Reset();
    testing::internal::CaptureStderr();
    CDecodeDDRTask* pTask = MakeTask(Payload(7, 40), 0);
    {
        const qktest::CFileSizeLimit oFull(strFull.size());
        EXPECT_EQ(pTask->WriteBuf2BinLog(), -1);
    }
    CTask::DestroyTask(pTask);
    const std::string strErr = testing::internal::GetCapturedStderr();
    // regex_match has to cover the whole capture, so a second line would fail the test. The 40
    // bytes are payload only, without head or padding.
    EXPECT_TRUE(std::regex_match(strErr, std::regex(R"(\[WARNING\] dev \d+ die \d+ core 9 \(lmcu[_0-9]*\) lost 40 )"
                                                    R"(bytes of log: not written to its log file \()"
                                                    + LogFile() + R"(: File too large\)\n)")))
        << strErr;
    EXPECT_EQ(qktest::ReadAll(LogFile()), strFull);
    const T_LOSS_TOTAL tTotal = CLossReport::GetInstance()->GetTotal(kCore, LOSS_WRITE);
    EXPECT_EQ(tTotal.nEvents, 1);
    EXPECT_EQ(tTotal.nBytes, 40);
    CLossReport::GetInstance()->Reset();
}

struct T_THROWN_CASE
{
    const char* pcName;
    int nFileType;
};

// Lets GoogleTest print a case by its name instead of dumping the bytes of the struct.
void PrintTo(const T_THROWN_CASE& st, std::ostream* pOs) { *pOs << st.pcName; }

// Runs the same failure through the binary and the text writer.
class CChunkThrownTest : public CChunkTest, public ::testing::WithParamInterface<T_THROWN_CASE>
{
};

// The poll has written the read position back before the chunk is written: a chunk an exception
// keeps from its file is lost, and said and counted as one that could not be written.
TEST_P(CChunkThrownTest, ChunkAnExceptionKeepsFromItsFileIsSaidAndCounted)
{
    AddRawLogger(1024 * 1024, 2);
    CLossReport::GetInstance()->Reset();
    CDecodeDDRTask* pTask = MakeTask(Payload(3, 40), 0, GetParam().nFileType);
    testing::internal::CaptureStderr();
    {
        // This very thread holds the day roll's lock: the writer's shared lock of it throws.
        std::unique_lock lk(LoggerSwapMutex());
        // Run must deal with the exception itself; one that escaped would end the test here,
        // before the task is destroyed.
        pTask->Run();
    }
    const std::string strErr = testing::internal::GetCapturedStderr();
    CTask::DestroyTask(pTask);
    // The reason is the system's own message for EDEADLK, looked up here so that the test does not
    // depend on its wording.
    EXPECT_TRUE(std::regex_match(strErr, std::regex(R"(\[WARNING\] dev \d+ die \d+ core 9 \(lmcu[_0-9]*\) lost 40 )"
                                                    R"(bytes of log: not written to its log file \()"
                                                    + std::generic_category().message(EDEADLK) + R"(\)\n)")))
        << strErr;
    const T_LOSS_TOTAL tTotal = CLossReport::GetInstance()->GetTotal(kCore, LOSS_WRITE);
    EXPECT_EQ(tTotal.nEvents, 1);
    EXPECT_EQ(tTotal.nBytes, 40);
    CLossReport::GetInstance()->Reset();
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must differ
// from one another.
INSTANTIATE_TEST_SUITE_P(Chunk, CChunkThrownTest,
                         ::testing::Values(T_THROWN_CASE{"Binary", LOG_FILE_TYPE_BIN}, T_THROWN_CASE{"Text", LOG_FILE_TYPE_TXT}),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

} // namespace
