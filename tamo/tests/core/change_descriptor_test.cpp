// The library's change descriptor: readable once a channel publishes a change of its image,
// cleared by reading it.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "core/api_internal.h"
#include "tamo.h"
#include "test_driver.h"
#include "test_support.h"

namespace tamo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A zero timeout makes this a question, not a wait, and it reads nothing, so a signal stays for
// Clear to take.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Reads the descriptor; true when it held a signal.
bool Clear(int fd) {
    uint64_t count = 0;
    return ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

// Opens one channel over a socket pair, with the test playing the station through peer_. Reports
// sent there reach the image, and the change descriptor tells of them.
class ChangeDescriptorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fd_ = TamoQueryChangeDescriptor();
        ASSERT_GE(fd_, 0);
        SocketPair pair;
        ASSERT_GE(pair.ours, 0);
        peer_ = std::make_unique<Peer>(pair.theirs);
        // The open does not return until the station's 'h' is in, and this thread sends that, so
        // the open needs a thread of its own.
        auto opening = std::async(std::launch::async, [fd = pair.ours] {
            return OpenChannel("TEST", std::make_unique<Transport>(fd, false),
                               std::make_unique<TestDriver>(), ChannelLimits{});
        });
        ASSERT_EQ(peer_->Read(1), Bytes{'H'});
        peer_->Send({'h'});
        handle_ = opening.get();
        ASSERT_NE(handle_, 0u) << TamoQueryErrorText(TamoErrno);
    }
    void TearDown() override {
        if (peer_) peer_->Close();
        if (handle_ != 0) TamoClose(handle_);
    }

    int fd_ = -1;
    std::unique_ptr<Peer> peer_;
    uint32_t handle_ = 0;
};

TEST_F(ChangeDescriptorTest, SameDescriptorEveryTimeAndNonBlocking) {
    EXPECT_EQ(TamoQueryChangeDescriptor(), fd_);
    // Takes whatever signal the open may have left; either result will do.
    Clear(fd_);
    // Nothing published since: a read does not wait, it fails at once.
    uint64_t count = 0;
    EXPECT_EQ(::read(fd_, &count, sizeof count), -1);
    EXPECT_EQ(errno, EAGAIN);
}

struct ReportCase {
    const char* name;
    Bytes report;
    bool (*seen)(uint32_t handle);
};

TEST_F(ChangeDescriptorTest, EachKindOfReportMakesItReadable) {
    // The order matters: the last case clears the sensor the first one set, and without that there
    // would be no change to publish. Sensor 9 is the first of group 2 and shows as the top bit,
    // 0x80.
    const ReportCase cases[] = {
        {"sensor", {'I', 9, 1}, [](uint32_t h) { return TamoQuerySensorGroup(h, 2) == 0x80u; }},
        {"turnout", {'R', 5, 1}, [](uint32_t h) { return TamoQueryTurnout(h, 5) == 1u; }},
        {"sensor off", {'I', 9, 0}, [](uint32_t h) { return TamoQuerySensorGroup(h, 2) == 0u; }},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clear(fd_);
        ASSERT_FALSE(Readable(fd_));
        peer_->Send(c.report);
        // What a program's loop does: sleep on the descriptor, then read the image.
        pollfd p{fd_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, kBoundMs), 1);
        // Checked once, without waiting: the image must already hold the change when the
        // descriptor wakes its reader.
        EXPECT_TRUE(c.seen(handle_));
        EXPECT_TRUE(Clear(fd_));
        EXPECT_FALSE(Readable(fd_));
    }
}

TEST_F(ChangeDescriptorTest, ChangeAfterTheReadIsNotLost) {
    peer_->Send({'I', 1, 1});
    ASSERT_TRUE(WaitFor([&] { return TamoQuerySensorGroup(handle_, 1) == 0x80u; }));
    // The signal may trail the image, so it is awaited before the clear; arriving later, it would
    // pass for the second report's.
    ASSERT_TRUE(WaitFor([&] { return Readable(fd_); }));
    Clear(fd_);
    peer_->Send({'I', 2, 1});
    EXPECT_TRUE(WaitFor([&] { return Readable(fd_); }));
    // Sensor 1 is 0x80 and sensor 2 is 0x40, together 0xC0.
    EXPECT_EQ(TamoQuerySensorGroup(handle_, 1), 0xC0u);
}

}  // namespace
}  // namespace tamo::test
