/*
 * Checks how a channel tells a value, an empty queue and its end apart. Copies of a sender feed
 * one queue, which closes for the receiver when the last copy is reset and for the senders when
 * the receiver is.
 */
#include "core/base/channel.h"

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
    // Moved, not copied: a sender left in this scope would hold the channel open, and the last
    // receive would time out.
    std::jthread late([s = std::move(copy)]() mutable {
        s.send(2);
        s.reset();
    });
    // The thread may already have reset its sender; the queued 2 must still arrive before Closed.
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

TEST(Channel, NotifyHookAndNonBlockingReceive) {
    auto [sender, receiver] = channel::make<int>();
    int rings = 0;
    receiver.set_notify([&] { ++rings; });
    EXPECT_EQ(receiver.try_receive().status, channel::Status::TimedOut);
    EXPECT_TRUE(sender.send(7));
    // Read without waiting, so the hook must have run before send returns.
    EXPECT_EQ(rings, 1);
    EXPECT_EQ(receiver.try_receive().value, 7);
    auto copy = sender;
    copy.reset();
    EXPECT_EQ(rings, 1);  // another sender is left
    sender.reset();
    EXPECT_EQ(rings, 2);  // the last one gone wakes the loop too
    EXPECT_EQ(receiver.try_receive().status, channel::Status::Closed);
}

TEST(Channel, SenderSeesTheQueueClosed) {
    auto [sender, receiver] = channel::make<int>();
    EXPECT_FALSE(sender.closed());
    receiver.reset();
    EXPECT_TRUE(sender.closed());
    EXPECT_TRUE(channel::Sender<int>().closed());
}
