/*
 * Hands MQTT messages from producers to a consumer through a locked FIFO deque. Push appends a
 * message and signals the consumer only if it announced it is waiting. WaitUntilNotEmpty makes
 * that announcement, then sleeps on the queue's signal descriptor and a stop descriptor. PopFront
 * then takes messages in order. QueueMqttMessage builds a message from raw bytes and pushes it
 * onto the process-wide ApplicationEventQueue.
 */
#include "Device/MqttMessageQueue.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>

#include "Vdr/Logger.h"

namespace {

constexpr int32_t FallbackWaitMs = 100;

}  // namespace

void MqttMessageQueue::Push(std::unique_ptr<MqttMessage> message) {
    std::lock_guard<VDR::Lock> guard(lock_);
    messages_.push_back(std::move(message));
    // The signal is raised only when a consumer has registered as waiting, and the flag is cleared
    // so repeated pushes signal once.
    if (consumerWaiting_) {
        consumerWaiting_ = false;
        pushed_.Signal();
    }
}

bool MqttMessageQueue::WaitUntilNotEmpty(int32_t timeoutMs, int32_t stopDescriptor) {
    {
        std::lock_guard<VDR::Lock> guard(lock_);
        if (!messages_.empty()) return true;
        // The flag is set under the lock, so a Push that follows this check is sure to signal.
        consumerWaiting_ = true;
    }
    // Without a descriptor of its own the queue is looked at every FallbackWaitMs.
    if (pushed_.Descriptor() < 0 && (timeoutMs < 0 || timeoutMs > FallbackWaitMs)) timeoutMs = FallbackWaitMs;
    WaitReadable({pushed_.Descriptor(), stopDescriptor}, timeoutMs);
    std::lock_guard<VDR::Lock> guard(lock_);
    consumerWaiting_ = false;
    // The signal is reset under the lock, so a Push that already signalled leaves no stale wake-up
    // for the next wait.
    pushed_.Clear();
    return !messages_.empty();
}

std::unique_ptr<MqttMessage> MqttMessageQueue::PopFront() {
    std::lock_guard<VDR::Lock> guard(lock_);
    if (messages_.empty()) return nullptr;
    std::unique_ptr<MqttMessage> head = std::move(messages_.front());
    messages_.pop_front();
    return head;
}

std::vector<std::unique_ptr<MqttMessage>> MqttMessageQueue::PopFront(size_t count) {
    std::vector<std::unique_ptr<MqttMessage>> taken;
    std::lock_guard<VDR::Lock> guard(lock_);
    // Takes at most count messages; with count 0 or an empty queue it returns an empty vector.
    const size_t n = std::min(count, messages_.size());
    taken.reserve(n);
    for (size_t i = 0; i < n; ++i) taken.push_back(std::move(messages_[i]));
    // The moved-from slots are removed in a single erase after the loop.
    messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(n));
    return taken;
}

bool MqttMessageQueue::Empty() {
    std::lock_guard<VDR::Lock> guard(lock_);
    return messages_.empty();
}

size_t MqttMessageQueue::Size() {
    std::lock_guard<VDR::Lock> guard(lock_);
    return messages_.size();
}

MqttMessageQueue& ApplicationEventQueue() {
    static MqttMessageQueue queue;
    return queue;
}

bool QueueMqttMessage(const std::string& eui, const std::string& event, const uint8_t* payload,
                      int32_t length) {
    // A negative length, or a null payload with a nonzero length, is treated as an empty payload.
    if (length < 0 || (payload == nullptr && length != 0)) length = 0;
    try {
        auto message = std::make_unique<MqttMessage>();
        if (length > 0) message->payload.assign(payload, payload + length);
        // A zero byte is appended after the data but not counted in length; for example, 3 bytes
        // give a payload of size 4 with length 3.
        message->payload.push_back(0);
        message->length = length;
        message->eui = eui;
        message->event = event;
        ApplicationEventQueue().Push(std::move(message));
    } catch (const std::bad_alloc&) {
        LOG_ERROR("Failed to create MQTT message, out of memory");
        return false;
    }
    return true;
}

bool QueueMqttMessage(const std::string& eui, const std::string& event, const std::string& payload) {
    return QueueMqttMessage(eui, event, reinterpret_cast<const uint8_t*>(payload.data()),
                            static_cast<int32_t>(payload.size()));
}
