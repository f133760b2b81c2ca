/*
 * Holds the single installed handler behind a mutex, as a shared pointer, so that a call can run
 * outside the lock.
 */
#include "Clients/ApplicationMessages.h"

#include <memory>
#include <mutex>

#include "Utilities/TextUtilities.h"
#include "Vdr/Logger.h"

namespace {

std::mutex handlerMutex;
std::shared_ptr<AppMessageHandler> installed;

}  // namespace

void SetAppMessageHandler(AppMessageHandler handler) {
    std::lock_guard<std::mutex> guard(handlerMutex);
    installed = handler ? std::make_shared<AppMessageHandler>(std::move(handler)) : nullptr;
}

void HandleAppMessage(const std::string& topic, const std::string& payload) {
    std::shared_ptr<AppMessageHandler> handler;
    {
        std::lock_guard<std::mutex> guard(handlerMutex);
        // The pointer is copied under the lock and called after the lock is released, so the
        // handler can be replaced during a call; the running call keeps the old handler alive.
        handler = installed;
    }
    if (!handler) {
        LOG_DEBUG("Application message on %s dropped, no dispatcher", LogSafeText(topic, PeerMessageLogLimit).c_str());
        return;
    }
    (*handler)(topic, payload);
}
