/*
 * Sends values through a channel whose Sender can be copied, and checks how each end learns that
 * the other is gone: the receiver gets Closed after the last sender is dropped, and send returns
 * false once the receiver is reset or when the Sender was default-made.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tavorin;
using namespace std::chrono_literals;

TEST(Channel, ValuesThenClosedOnceEverySenderIsGone) {
    auto [sender, receiver] = channel::make<int>();
    auto copy = sender;
    EXPECT_TRUE(sender.send(1));
    sender.reset();
    EXPECT_EQ(receiver.receive_for(0ms).value, 1);
    EXPECT_EQ(receiver.receive_for(1ms).status, channel::Status::TimedOut);  // the copy still lives
    // The last living sender moves into the thread, so its reset there is what closes the channel.
    std::jthread late([s = std::move(copy)]() mutable {
        s.send(2);
        s.reset();
    });
    EXPECT_EQ(receiver.receive_for(2s).value, 2);
    EXPECT_EQ(receiver.receive_for(2s).status, channel::Status::Closed);
}

TEST(Channel, SenderLearnsThatTheReceiverIsGone) {
    auto [sender, receiver] = channel::make<std::string>();
    EXPECT_TRUE(sender.send("kept"));
    receiver.reset();
    EXPECT_FALSE(sender.send("dropped"));
    channel::Sender<std::string> empty;
    EXPECT_FALSE(empty.send("nowhere"));
}
