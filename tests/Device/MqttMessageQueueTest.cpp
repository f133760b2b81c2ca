/*
 * Tests the shared application event queue that QueueMqttMessage fills. PopFront hands messages
 * back in the order they were queued, each holding its own copy of the payload plus a terminating
 * zero byte. Four producers on separate threads lose none of their messages.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Device/MqttMessageQueue.h"

namespace {

class MqttMessageQueueTest : public ::testing::Test {
protected:
    void SetUp() override { Drain(); }
    void TearDown() override { Drain(); }
    // Pops until PopFront yields null, so each test starts and ends with an empty queue; without
    // this, messages left by one test would be read by the next.
    static void Drain() {
        while (ApplicationEventQueue().PopFront()) {
        }
    }
};

TEST_F(MqttMessageQueueTest, KeepsOrderAndCopiesPayloadWithTerminatingZero) {
    std::string body = "{\"a\":1}";
    ASSERT_TRUE(QueueMqttMessage("00-11-22-33-44-55-66-77", "up", body));
    body[2] = 'X';  // the queue holds its own copy
    ASSERT_TRUE(QueueMqttMessage("", "cleared", nullptr, 0));

    auto first = ApplicationEventQueue().PopFront();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->eui, "00-11-22-33-44-55-66-77");
    EXPECT_EQ(first->event, "up");
    EXPECT_EQ(first->length, 7);
    // Seven payload bytes plus the trailing zero make size 8, while length still reports 7.
    ASSERT_EQ(first->payload.size(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->payload.data())), "{\"a\":1}");

    auto second = ApplicationEventQueue().PopFront();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->event, "cleared");
    EXPECT_EQ(second->length, 0);
    ASSERT_EQ(second->payload.size(), 1u);
    EXPECT_EQ(second->payload[0], 0);

    EXPECT_EQ(ApplicationEventQueue().PopFront(), nullptr);
}

TEST_F(MqttMessageQueueTest, ProducersOnManyThreadsLoseNothing) {
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([t] {
            // Each producer queues its own index as the payload under its number as eui: 4 threads
            // × 250 = 1000 messages.
            for (int i = 0; i < 250; ++i) QueueMqttMessage(std::to_string(t), "up", std::to_string(i));
        });
    for (auto& producer : producers) producer.join();
    EXPECT_EQ(ApplicationEventQueue().Size(), 1000u);
    std::vector<int> next(4, 0);
    // Order is checked per producer only: threads may interleave, but each producer's payloads
    // must come out as 0, 1, 2, ….
    while (auto message = ApplicationEventQueue().PopFront()) {
        int producer = std::stoi(message->eui);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->payload.data())),
                  std::to_string(next[producer]++));
    }
    EXPECT_EQ(next, std::vector<int>(4, 250));
}

}  // namespace
