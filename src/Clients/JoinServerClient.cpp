#include "Clients/JoinServerClient.h"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Clients/HttpsRequest.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Exception.h"
#include "Utilities/HeapGivenBack.h"
#include "Utilities/Thread.h"
#include "Vdr/Logger.h"

namespace {

// How long the thread waits at most for libcurl's sockets and timers: an idle
// client wakes once a minute, or every 100 ms when it cannot wait on the stop
// flag's and its own wake-up descriptors.
constexpr int PollStepMs = 60000;
constexpr int PollStepWithoutWakeMs = 100;

// The transfers of one client's thread on its multi handle.
class Transfers {
public:
    explicit Transfers(CURLM* multi) : multi_(multi) {}
    // Drops the transfers still running: their answers are never handed on.
    ~Transfers() {
        for (auto& running : running_) {
            curl_multi_remove_handle(multi_, running.first);
            curl_easy_cleanup(running.first);
        }
    }
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    // Adds the POST to the multi handle; one that cannot be sent is handed on
    // as failed at once.
    void Start(const std::string& url, const Json::Value& body, uint64_t timeoutMs, JoinServerAnswered answered) {
        auto transfer = std::make_unique<Transfer>(url, std::move(answered));
        CURL* easy = curl_easy_init();
        bool prepared = false;
        if (easy == nullptr) {
            LOG_ERROR("CURL call to Server failed - %s", "no handle");
        } else {
            try {
                prepared = transfer->https.Prepare(easy, body, timeoutMs);
            } catch (const std::exception& error) {
                LOG_ERROR("Exception caught during CURL call to [%s]", url.c_str());
                LOG_DEBUG("CURL call exception: %s", error.what());
            }
        }
        if (!prepared || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            if (easy != nullptr) curl_easy_cleanup(easy);
            Json::Value none;
            HandOn(transfer->answered, JoinServerReply::Failed, none, 0);
            return;
        }
        running_.emplace(easy, std::move(transfer));
    }

    // Hands on the answers of the transfers that ended, each once it is read.
    void EndFinished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            auto found = running_.find(easy);
            if (found == running_.end()) continue;
            std::unique_ptr<Transfer> transfer = std::move(found->second);
            running_.erase(found);
            curl_multi_remove_handle(multi_, easy);
            transfer->https.Ended(easy, result);
            curl_easy_cleanup(easy);
            ReadAndHandOn(std::move(transfer));
        }
    }

private:
    struct Transfer {
        Transfer(const std::string& to, JoinServerAnswered answeredBy)
            : url(to), https(to, "POST", true), answered(std::move(answeredBy)) {}
        std::string url;
        HttpsTransfer https;
        JoinServerAnswered answered;
    };

    static void ReadAndHandOn(std::unique_ptr<Transfer> transfer) {
        const size_t answerBytes = transfer->https.AnswerBytes();
        // Runs once the answer's text and what its parse left are freed.
        HeapGivenBack givenBack(answerBytes);
        Json::Value response;
        bool timedOut = false;
        bool read = false;
        try {
            read = transfer->https.Read(response, timedOut);
        } catch (const std::exception& error) {
            LOG_ERROR("Exception caught during CURL call to [%s]", transfer->url.c_str());
            LOG_DEBUG("CURL call exception: %s", error.what());
            response = Json::Value();
        }
        JoinServerAnswered answered = std::move(transfer->answered);
        transfer.reset();
        const JoinServerReply reply =
            read ? JoinServerReply::Answered : timedOut ? JoinServerReply::TimedOut : JoinServerReply::Failed;
        HandOn(answered, reply, response, answerBytes);
    }

    // The exchange's work on its answer runs here; whatever it throws ends
    // that exchange only.
    static void HandOn(const JoinServerAnswered& answered, JoinServerReply reply, Json::Value& response,
                       size_t answerBytes) {
        try {
            answered(reply, response, answerBytes);
        } catch (const Exception& e) {
            LOG_ERROR("%s", e.ThreadText("Join server answer exception : ").c_str());
        } catch (...) {
            LOG_ERROR("Catch-all join server answer exception");
        }
    }

    CURLM* multi_;
    std::map<CURL*, std::unique_ptr<Transfer>> running_;
};

// Waits until libcurl's sockets, the stop flag or the client's wake-up call
// for the thread, or libcurl's next time-out comes.
void WaitForWork(CURLM* multi, const WakeEvent& wake) {
    std::vector<curl_waitfd> descriptors;
    for (int32_t descriptor : {StopFlag.Descriptor(), wake.Descriptor()})
        if (descriptor >= 0) descriptors.push_back(curl_waitfd{descriptor, CURL_WAIT_POLLIN, 0});
    const int stepMs = descriptors.size() == 2 ? PollStepMs : PollStepWithoutWakeMs;
    curl_multi_poll(multi, descriptors.data(), static_cast<unsigned int>(descriptors.size()), stepMs, nullptr);
}

}  // namespace

JoinServerClient::~JoinServerClient() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == State::NotStarted) return;
    if (state_ == State::Running) state_ = State::Ending;
    wake_.Signal();
    stateChanged_.wait(lock, [this] { return state_ == State::Ended; });
}

bool JoinServerClient::Post(const std::string& url, const Json::Value& request, uint64_t timeoutMs,
                            JoinServerAnswered answered) {
    if (StopFlag.load()) return false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (state_ == State::NotStarted) {
            ThreadDescriptor descriptor{WorkerThreadStackSize, {}, 0, &JoinServerClient::Run};
            const int32_t result = StartThreadWithArgument(descriptor, this);
            if (result != 0) {
                LOG_ERROR("Unable to create join server client thread, error %d", static_cast<int>(result));
                return false;
            }
            state_ = State::Running;
        }
        if (state_ != State::Running) return false;
        posted_.push_back(Request{url, request, timeoutMs, std::move(answered)});
    }
    wake_.Signal();
    return true;
}

void* JoinServerClient::Run(void* client) {
    JoinServerClient& self = *static_cast<JoinServerClient*>(client);
    {
        RunningThread running;
        self.Serve();
    }
    self.MarkEnded();
    return nullptr;
}

void JoinServerClient::Serve() {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        LOG_ERROR("CURL call to Server failed - %s", "no multi handle");
        return;
    }
    {
        Transfers transfers(multi);
        std::deque<Request> taken;
        while (!StopFlag.load()) {
            wake_.Clear();
            if (!TakePosted(taken)) break;
            try {
                for (Request& request : taken)
                    transfers.Start(request.url, request.body, request.timeoutMs, std::move(request.answered));
                int running = 0;
                curl_multi_perform(multi, &running);
                transfers.EndFinished();
            } catch (const std::exception& error) {
                // Memory ran out: the requests not started are dropped.
                LOG_ERROR("Join server client exception: %s", error.what());
            }
            taken.clear();
            WaitForWork(multi, wake_);
        }
    }
    curl_multi_cleanup(multi);
}

bool JoinServerClient::TakePosted(std::deque<Request>& taken) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_ != State::Running) return false;
    taken.swap(posted_);
    return true;
}

void JoinServerClient::MarkEnded() {
    std::deque<Request> dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    dropped.swap(posted_);
    state_ = State::Ended;
    stateChanged_.notify_all();
}

void InstallJoinServerClient() {
    auto client = std::make_shared<JoinServerClient>();
    SetJoinServerTransport([client](const std::string& url, const Json::Value& request, uint64_t timeoutMs,
                                    JoinServerAnswered answered) {
        return client->Post(url, request, timeoutMs, std::move(answered));
    });
}
