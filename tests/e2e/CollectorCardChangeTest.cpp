// A change of cards renumbers the cards: a direct run cannot follow it and ends with its own status,
// and the next run on the same base never continues one card's files with another card's log.

#include "CollectorTestSupport.h"

using namespace qktest_collector;

namespace {

constexpr int knCardsChangedStatus = 3;
const std::string kstrCardsChanged =
    "the cards changed; collection ended: run with --hotplug to follow changes of cards\n";

/// A KW100-family card (number 0) and a KX100-family card (number 1). A KW100-family card plugged
/// later counts before the KX100-family card, which becomes number 2.
class CCardChangeTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kw100", 1);
        st.vCards.push_back(T_SIM_HOST_DESC::Preset("kx100", 1)->vCards[0]);
        return st;
    }

    /// The die sequence number of a card's die 0.
    uint32_t FirstDieOf(uint32_t nCard)
    {
        for (const T_SIM_DIE& st : Sim().Config()->Dies())
            if (st.nCard == nCard && st.nDieId == 0)
                return st.nSeq;
        ADD_FAILURE() << "card " << nCard << " has no die 0";
        return 0;
    }

    /// Every payload byte of a core's file, in order.
    static Bytes Logged(const std::string& strFile)
    {
        Bytes v;
        for (const T_CHUNK& st : Chunks(strFile))
            v.insert(v.end(), st.vPayload.begin(), st.vPayload.end());
        return v;
    }

    static std::string FileText(const std::string& strPath)
    {
        std::ifstream oIn(strPath);
        return std::string((std::istreambuf_iterator<char>(oIn)), {});
    }
};

} // namespace

TEST_F(CCardChangeTest, DirectRunEndsAndTheOldCardsFilesAreSetAside)
{
    const uint32_t nKxSeq = FirstDieOf(1);
    KeepStderrApart();
    StartCollector();
    WriteAndDrain({{{nKxSeq, 0}, 0x1800}});
    Bytes vOldJournal;
    ASSERT_EQ(ReadCoreJournal(Sim(), nKxSeq, 0, vOldJournal), 0);
    // A drained ring is not yet a written file: the worker files what the poll read a moment later.
    std::vector<std::string> vOldFiles;
    const bool bFiled = qktest::Eventually([&] {
        vOldFiles = BinFiles(nKxSeq, 0);
        return vOldFiles.size() == 1 && Logged(vOldFiles[0]) == vOldJournal;
    });
    ASSERT_EQ(vOldFiles.size(), 1u);
    const std::string strDay = fs::path(vOldFiles[0]).parent_path().parent_path().parent_path().parent_path().string();
    ASSERT_EQ(vOldFiles[0], strDay + "/dev1" + CoreFileTail(nKxSeq, 0));
    const Bytes vOldLog = Logged(vOldFiles[0]);
    ASSERT_TRUE(bFiled) << vOldLog.size() << " of " << vOldJournal.size() << " bytes filed";

    const qktest::CChildResult tPlug = qktest::RunQksim({"plug", HostDir(), "--preset", "kw100"});
    ASSERT_EQ(tPlug.nStatus, 0) << tPlug.strOut;
    EXPECT_EQ(WaitCollector(), knCardsChangedStatus);
    EXPECT_NE(ErrorOutput().find(kstrCardsChanged), std::string::npos) << ErrorOutput();
    EXPECT_EQ(Output().find(kstrCardsChanged), std::string::npos) << "said on standard output";
    // A direct run is not started again: nothing may promise that it is.
    EXPECT_EQ((Output() + ErrorOutput()).find("The hot swap behavior was found"), std::string::npos) << Output();
    KeepStderrApart(false);

    // The plugged card now has number 1 and the same core file names as the one that had it.
    ASSERT_EQ(Sim().Config()->Cards().size(), 3u);
    const uint32_t nNewSeq = FirstDieOf(2);
    ASSERT_EQ(CardNumber(*Sim().Config(), 2), 1u);
    ASSERT_EQ(CardNumber(*Sim().Config(), 1), 2u);
    ASSERT_EQ(CoreFileTail(nNewSeq, 0), CoreFileTail(nKxSeq, 0));
    const std::string& strOldSerial = Sim().Config()->Cards().at(1).strSerial;
    const std::string& strNewSerial = Sim().Config()->Cards().at(2).strSerial;

    const size_t nBefore = Output().size();
    StartCollector();
    WriteAndDrain({{{nNewSeq, 0}, 0x1000}, {{nKxSeq, 0}, 0x800}});
    EXPECT_EQ(StopCollector(), 0);
    EXPECT_NE(Output().find("[WARNING] dev1 is now card " + strNewSerial + ": the log files of card " + strOldSerial
                                + " in " + strDay + "/dev1 were moved to " + strDay + "/dev1.1\n",
                            nBefore),
              std::string::npos)
        << Output();

    // The old card's file is set aside whole and untouched; each card's own file holds only its log.
    EXPECT_EQ(Logged(strDay + "/dev1.1" + CoreFileTail(nKxSeq, 0)), vOldLog);
    EXPECT_EQ(FileText(strDay + "/dev1.1/card_serial"), strOldSerial + "\n");
    EXPECT_EQ(FileText(strDay + "/dev1/card_serial"), strNewSerial + "\n");
    EXPECT_EQ(FileText(strDay + "/dev2/card_serial"), strOldSerial + "\n");
    EXPECT_EQ(FileText(strDay + "/dev0/card_serial"), Sim().Config()->Cards().at(0).strSerial + "\n");
    Bytes vNewJournal;
    ASSERT_EQ(ReadCoreJournal(Sim(), nNewSeq, 0, vNewJournal), 0);
    EXPECT_EQ(Logged(strDay + "/dev1" + CoreFileTail(nNewSeq, 0)), vNewJournal);
    ExpectLogsEqualJournals(false);
}

// Serial-number directories name their card already: no marker, nothing set aside.
TEST_F(CCardChangeTest, SerialNumberTreesKeepNoMarker)
{
    StartCollector({"--sn_as_pathname"});
    WriteAndDrain({{{FirstDieOf(1), 0}, 0x800}});
    EXPECT_EQ(StopCollector(), 0);
    size_t nFiles = 0;
    for (const auto& oEntry : fs::recursive_directory_iterator(LogDir()))
    {
        nFiles += oEntry.is_regular_file() ? 1 : 0;
        EXPECT_NE(oEntry.path().filename(), "card_serial") << oEntry.path();
    }
    EXPECT_GT(nFiles, 0u);
}

// A stop that came before the run saw the change ends the run as a stop: 0, and no word of the
// change, which the stopped run no longer follows. The loop's change test is held in the driver
// while the cards change and the stop signal is taken, then let go.
TEST_F(CCardChangeTest, StopTakenBeforeTheChangeIsSeenEndsAsAStop)
{
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x1000}});   // the run is in its loop
    const uint32_t nHold = HoldNext(qktools::QK_IOC_BASE_INFO);
    ASSERT_TRUE(qktest::Eventually([&] { return Sim().FaultFired(nHold) != 0; })) << Output();
    const qktest::CChildResult tPlug = qktest::RunQksim({"plug", HostDir(), "--preset", "kw100"});
    ASSERT_EQ(tPlug.nStatus, 0) << tPlug.strOut;
    const pid_t nPid = CollectorPid();
    ASSERT_EQ(::kill(nPid, SIGTERM), 0);
    ASSERT_TRUE(qktest::Eventually([&] { return !SignalPending(nPid, SIGTERM); }));
    Sim().ClearFaults();
    EXPECT_EQ(WaitCollector(), 0);
    EXPECT_EQ(Output().find(kstrCardsChanged), std::string::npos) << Output();
}

// Once the run has said that the change ended it, a stop during its teardown changes nothing: it
// still ends with the change's status. The teardown is held in a worker's driver call (the read
// position of a chunk it filed) while the stop signal is taken.
TEST_F(CCardChangeTest, StopDuringTheTeardownKeepsTheChangesStatus)
{
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x1000}});
    const uint32_t nHold = HoldNext(qktools::QK_IOC_WRITE_MEM);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 1, 0x1000), 0x1000);
    ASSERT_TRUE(qktest::Eventually([&] { return Sim().FaultFired(nHold) != 0; })) << Output();
    const qktest::CChildResult tPlug = qktest::RunQksim({"plug", HostDir(), "--preset", "kw100"});
    ASSERT_EQ(tPlug.nStatus, 0) << tPlug.strOut;
    ASSERT_TRUE(qktest::Eventually([&] { return Output().find(kstrCardsChanged) != std::string::npos; })) << Output();
    const pid_t nPid = CollectorPid();
    ASSERT_NE(nPid, 0) << "the teardown is held";
    ASSERT_EQ(::kill(nPid, SIGTERM), 0);
    ASSERT_TRUE(qktest::Eventually([&] { return !SignalPending(nPid, SIGTERM); }));
    Sim().ClearFaults();
    EXPECT_EQ(WaitCollector(), knCardsChangedStatus);
}
