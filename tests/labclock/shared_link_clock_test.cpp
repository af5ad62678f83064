// The lab's shared link clock through two mappings of one file, as the lab
// and a program it started see it: it runs with the machine's clock, stands
// at its ceiling, goes on from there once let go or for a while, and a
// second stop never moves the first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "SharedLinkClock.h"

namespace {

using labclock::monotonicMs;
using labclock::SharedLinkClock;

// Real time goes on by at least `ms` (the machine's clock is the event).
void letRealTimePass(uint64_t ms)
{
    // The end time is fixed first and the clock is read again after each sleep, so a sleep that
    // ends early cannot cut the wait short.
    const uint64_t until = monotonicMs() + ms;
    while (monotonicMs() < until) {
        ::usleep(1000);
    }
}

class SharedLinkClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name keep the path distinct, so test processes running
        // side by side do not share a clock.
        path_ = "/tmp/shared-link-clock-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string error;
        lab_ = SharedLinkClock::create(path_, error);
        ASSERT_TRUE(lab_) << error;
        // The open has to follow the create, which makes the file. From here on a change made
        // through one object must show through the other.
        program_ = SharedLinkClock::open(path_, error);
        ASSERT_TRUE(program_) << error;
    }
    void TearDown() override { ::unlink(path_.c_str()); }

    std::string path_;
    std::unique_ptr<SharedLinkClock> lab_, program_;
};

TEST_F(SharedLinkClockTest, RunsStandsAtItsCeilingAndGoesOnWithoutAJump)
{
    // The reading is bracketed by two reads of the machine's clock, because an exact match would
    // fail whenever a millisecond passed between the calls.
    const uint64_t before = monotonicMs();
    const uint64_t reading = program_->nowMs();
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, monotonicMs());

    const uint64_t ceiling = lab_->stopWithin(0);
    EXPECT_TRUE(program_->hasCeiling());
    letRealTimePass(30);
    EXPECT_EQ(ceiling, program_->nowMs()) << "the clock moved past its ceiling";

    // Taken before the release, so the time measured below covers at least what the clock can have
    // run since. With a ceiling of 1000 and a release at 1030, a reading of 1001 at 1031 passes (1
    // <= 1), while a jump to 1031 fails (31 > 1).
    const uint64_t released = monotonicMs();
    lab_->release();
    const uint64_t after = program_->nowMs();
    EXPECT_FALSE(program_->hasCeiling());
    EXPECT_LE(ceiling, after);
    EXPECT_LE(after - ceiling, monotonicMs() - released) << "the clock jumped when let go";
    letRealTimePass(10);
    EXPECT_GE(program_->nowMs(), after + 10) << "the clock does not run again";
}

TEST_F(SharedLinkClockTest, RunsOnUpToACeilingAheadThenStands)
{
    const uint64_t ceiling = lab_->stopWithin(20);
    // Twice the distance to the ceiling, so the clock must have reached it by the time it is read.
    letRealTimePass(40);
    EXPECT_EQ(ceiling, program_->nowMs());
}

TEST_F(SharedLinkClockTest, LetGoBeforeItsCeilingItNeverStood)
{
    // A ceiling a minute ahead is not reached before the release, so no standing time may be
    // subtracted and the reading must match the machine's clock again.
    lab_->stopWithin(60000);
    lab_->release();
    const uint64_t before = monotonicMs();
    const uint64_t reading = program_->nowMs();
    EXPECT_LE(before, reading) << "time was taken off a clock that never stood";
    EXPECT_LE(reading, monotonicMs());
}

TEST_F(SharedLinkClockTest, RunsOnForAWhileFromWhereItStoodThenStandsAgain)
{
    const uint64_t stood = lab_->stopWithin(0);
    letRealTimePass(30);
    lab_->runOn(20);
    // The clock stood for 30 ms but may run on for only 20, so one that caught up with real time
    // would read at least stood + 30 and fail here.
    EXPECT_LE(program_->nowMs(), stood + 20) << "the clock jumped when it ran on";
    letRealTimePass(40);
    EXPECT_EQ(stood + 20, program_->nowMs());
    EXPECT_TRUE(program_->hasCeiling());
}

TEST_F(SharedLinkClockTest, ASecondStopKeepsTheFirstCeiling)
{
    const uint64_t first = program_->stopWithin(0);
    letRealTimePass(5);
    // The stops come through different mappings, so the first ceiling has to be found in the
    // shared state. A new one would lie at least 1005 ms past the first.
    EXPECT_EQ(first, lab_->stopWithin(1000));
    EXPECT_EQ(first, program_->nowMs());
}

TEST(SharedLinkClockOpen, RefusesAMissingFileOrOneOfAnotherSize)
{
    std::string error;
    EXPECT_FALSE(SharedLinkClock::open("/tmp/no-such-link-clock-" + std::to_string(::getpid()), error));
    EXPECT_NE(std::string::npos, error.find("cannot open the link clock")) << error;

    const std::string other = "/tmp/short-link-clock-" + std::to_string(::getpid());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the open below meets exactly 8 bytes.
    std::ofstream(other) << "12345678";
    error.clear();
    EXPECT_FALSE(SharedLinkClock::open(other, error));
    EXPECT_NE(std::string::npos, error.find("is not 16 bytes")) << error;
    ::unlink(other.c_str());
}

}  // namespace
