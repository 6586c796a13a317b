/*
 * Tests the bounded first-in-first-out queue of owned connections and the process-wide count of
 * connections being served. The capacity is given at construction. Put adds an item, including a
 * null marker, and blocks while the queue is full. Get and TryGet take items in Put order and free
 * their places. WaitEmpty(0) and empty() report whether anything is left. DiscardAll drops every
 * item and frees all places. ActiveSessionGuard raises the count while it lives, and its Release
 * lowers it again.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "server/session/CConnection.h"
#include "server/session/ActiveSessionCount.h"
#include "server/session/SessionQueue.h"

using KorvaneConsole::CConnection;
using KorvaneConsole::ActiveSessionCount;
using KorvaneConsole::ActiveSessionGuard;
using KorvaneConsole::SessionQueue;

namespace {

TEST(SessionQueue, HandsItemsOverInOrderAndTracksEmptiness) {
    // A capacity of three holds the two connections and the marker, so no Put here blocks.
    SessionQueue queue(3);
    EXPECT_TRUE(queue.WaitEmpty(0));
    std::vector<CConnection*> sockets;
    for (int i = 0; i < 2; ++i) {
        auto socket = std::make_unique<CConnection>();
        sockets.push_back(socket.get());
        queue.Put(std::move(socket));
    }
    queue.Put(nullptr);  // a marker keeps its place in the order
    EXPECT_FALSE(queue.WaitEmpty(0));
    // Before the first Get the count is three, the marker included.
    EXPECT_EQ(queue.size(), 3);
    EXPECT_EQ(queue.Get().get(), sockets[0]);
    EXPECT_EQ(queue.Get().get(), sockets[1]);
    EXPECT_FALSE(queue.WaitEmpty(0));
    EXPECT_EQ(queue.Get(), nullptr);
    EXPECT_TRUE(queue.WaitEmpty(0));
    EXPECT_TRUE(queue.empty());
}

// With both places taken, a third Put may return only after a Get frees one, so the late item must
// come out last.
TEST(SessionQueue, FullQueueHoldsTheProducerUntilAPlaceIsFree) {
    SessionQueue queue(2);
    auto first = std::make_unique<CConnection>();
    CConnection* firstRaw = first.get();
    queue.Put(std::move(first));
    queue.Put(nullptr);
    auto late = std::make_unique<CConnection>();
    CConnection* lateRaw = late.get();
    // This Put blocks, because the first connection and the marker fill both places. It is
    // captured by reference, so the thread moves the pointer out of the test's local.
    std::thread producer([&] { queue.Put(std::move(late)); });
    // The producer can only have finished after a Get made room, so the third item is
    // always behind the first two.
    EXPECT_EQ(queue.Get().get(), firstRaw);
    EXPECT_EQ(queue.Get(), nullptr);
    EXPECT_EQ(queue.Get().get(), lateRaw);
    // Joined only after the third Get. The producer cannot return until the first Get makes room,
    // and waiting earlier could hang the test.
    producer.join();
    EXPECT_TRUE(queue.WaitEmpty(0));
}

TEST(SessionQueue, DiscardAllEmptiesAndFreesThePlaces) {
    SessionQueue queue(2);
    queue.Put(std::make_unique<CConnection>());
    queue.Put(nullptr);
    // The stored connection is dropped along with the marker.
    queue.DiscardAll();
    EXPECT_TRUE(queue.WaitEmpty(0));
    // Both places are free again: two more Puts do not block.
    queue.Put(nullptr);
    queue.Put(nullptr);
    EXPECT_EQ(queue.size(), 2);
}

TEST(SessionQueue, TryGetTakesTheFirstItemOrReportsAnEmptyQueue) {
    // With a capacity of one, a second Put before the TryGet would block; the later Put shows
    // TryGet frees the place.
    SessionQueue queue(1);
    std::unique_ptr<CConnection> item;
    EXPECT_FALSE(queue.TryGet(item));
    auto connection = std::make_unique<CConnection>();
    CConnection* raw = connection.get();
    queue.Put(std::move(connection));
    ASSERT_TRUE(queue.TryGet(item));
    EXPECT_EQ(item.get(), raw);
    EXPECT_TRUE(queue.WaitEmpty(0));
    queue.Put(nullptr);  // the place taken by TryGet is free again
    ASSERT_TRUE(queue.TryGet(item));
    EXPECT_EQ(item, nullptr);
    // TryGet on an empty queue returns false and does not wait, unlike Get.
    EXPECT_FALSE(queue.TryGet(item));
}

TEST(ActiveSessionCount, GuardCountsOneConnectionOnce) {
    // The count is shared by the whole process, so it is checked relative to its value at the
    // start rather than against zero.
    const int32_t before = ActiveSessionCount::Get();
    {
        ActiveSessionGuard guard;
        EXPECT_EQ(ActiveSessionCount::Get(), before + 1);
        guard.Release();
        EXPECT_EQ(ActiveSessionCount::Get(), before);
    }
    // Leaving the scope after Release does not lower the count a second time.
    EXPECT_EQ(ActiveSessionCount::Get(), before);
}

}  // namespace
