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
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// How long the thread waits at most for libcurl's sockets and timers: an idle
// client wakes once a minute, or every 100 ms when it cannot wait on the stop
// flag's and its own wake-up descriptors.
constexpr int PollStepMs = 60000;
constexpr int PollStepWithoutWakeMs = 100;

// The exchange's work on its answer runs here; whatever it throws ends that
// exchange only.
void HandOn(const JoinServerAnswered& answered, JoinServerReply reply, Json::Value& response, size_t answerBytes) {
    try {
        answered(reply, response, answerBytes);
    } catch (const Exception& e) {
        LOG_ERROR("%s", e.ThreadText("Join server answer exception : ").c_str());
    } catch (...) {
        LOG_ERROR("Catch-all join server answer exception");
    }
}

void HandOnUnanswered(const JoinServerAnswered& answered, JoinServerReply reply) {
    Json::Value none;
    HandOn(answered, reply, none, 0);
}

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

    // Adds the POST to the multi handle, to the addresses of `resolveEntry`
    // (empty for an address in the URL); one that cannot be sent is handed
    // on as failed at once, one past its deadline as timed out.
    void Start(JoinServerClient::Request request, const std::string& resolveEntry, uint64_t nowMs) {
        if (nowMs >= request.deadlineMs) {
            LogRequestFailure(CURLE_OPERATION_TIMEDOUT);
            HandOnUnanswered(request.answered, JoinServerReply::TimedOut);
            return;
        }
        auto transfer = std::make_unique<Transfer>(request.url, std::move(request.answered));
        CURL* easy = curl_easy_init();
        bool prepared = false;
        if (easy == nullptr) {
            LOG_ERROR("CURL call to Server failed - %s", "no handle");
        } else {
            try {
                prepared = transfer->https.Prepare(easy, request.body, request.deadlineMs - nowMs, resolveEntry);
            } catch (const std::exception& error) {
                LOG_ERROR("Exception caught during CURL call to [%s]", request.url.c_str());
                LOG_DEBUG("CURL call exception: %s", error.what());
            }
        }
        if (!prepared || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            if (easy != nullptr) curl_easy_cleanup(easy);
            HandOnUnanswered(transfer->answered, JoinServerReply::Failed);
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

    CURLM* multi_;
    std::map<CURL*, std::unique_ptr<Transfer>> running_;
};

// The requests whose join server is named by a host name wait here for the
// name's lookup: each until the lookup ends (its transfer starts, or it fails)
// or its own deadline passes. A lookup that outlives every request that
// waited for it keeps the last one's `answered`, and so its exchange's place
// in the bound, until it ends. Dropped whole with the client's thread.
class AddressWaits {
public:
    AddressWaits(HostLookup& lookup, std::shared_ptr<WakeEvent> wake) : lookup_(lookup), wake_(std::move(wake)) {}

    // Starts the request's transfer once its host's addresses are known: at
    // once for an address, or a name looked up within its lifetime.
    void Start(JoinServerClient::Request request, Transfers& transfers, uint64_t nowMs) {
        UrlHost host;
        if (!HostOfUrl(request.url, host) || host.numeric) {
            transfers.Start(std::move(request), std::string(), nowMs);
            return;
        }
        std::shared_ptr<NameLookup> lookup = lookup_.Find(host.name);
        lookup->WakeOnEnd(wake_);
        waiting_.push_back(Waiting{std::move(lookup), host.port, std::move(request)});
        Update(transfers, nowMs);
    }

    // Ends the waits whose lookup ended or whose deadline passed, and gives
    // back the places kept for lookups that ended.
    void Update(Transfers& transfers, uint64_t nowMs) {
        std::vector<Waiting> ending;
        for (auto wait = waiting_.begin(); wait != waiting_.end();) {
            const bool ends = wait->lookup->Ended() || nowMs >= wait->request.deadlineMs;
            if (ends) ending.push_back(std::move(*wait));
            wait = ends ? waiting_.erase(wait) : std::next(wait);
        }
        for (Waiting& wait : ending) End(wait, transfers, nowMs);
        for (auto kept = kept_.begin(); kept != kept_.end();)
            kept = kept->first->Ended() ? kept_.erase(kept) : std::next(kept);
    }

    // The milliseconds until the next wait's deadline; -1 without one.
    int64_t MsToNextDeadline(uint64_t nowMs) const {
        int64_t nextMs = -1;
        for (const Waiting& wait : waiting_) {
            const int64_t leftMs =
                wait.request.deadlineMs > nowMs ? static_cast<int64_t>(wait.request.deadlineMs - nowMs) : 0;
            if (nextMs < 0 || leftMs < nextMs) nextMs = leftMs;
        }
        return nextMs;
    }

private:
    struct Waiting {
        std::shared_ptr<NameLookup> lookup;
        uint16_t port;
        JoinServerClient::Request request;
    };

    void End(Waiting& wait, Transfers& transfers, uint64_t nowMs) {
        if (!wait.lookup->Ended()) {
            LogRequestFailure(CURLE_OPERATION_TIMEDOUT);
            HandOnUnanswered(wait.request.answered, JoinServerReply::TimedOut);
            if (!IsWaitedFor(*wait.lookup)) kept_[wait.lookup] = std::move(wait.request.answered);
            return;
        }
        const std::string entry = wait.lookup->ResolveEntry(wait.port);
        if (!entry.empty()) {
            transfers.Start(std::move(wait.request), entry, nowMs);
            return;
        }
        wait.lookup->SayFailureOnce();
        LogRequestFailure(CURLE_COULDNT_RESOLVE_HOST);
        HandOnUnanswered(wait.request.answered, JoinServerReply::Failed);
    }

    bool IsWaitedFor(const NameLookup& lookup) const {
        for (const Waiting& wait : waiting_)
            if (wait.lookup.get() == &lookup) return true;
        return false;
    }

    HostLookup& lookup_;
    const std::shared_ptr<WakeEvent> wake_;
    std::vector<Waiting> waiting_;
    std::map<std::shared_ptr<NameLookup>, JoinServerAnswered> kept_;
};

// Waits until libcurl's sockets, the stop flag or the client's wake-up call
// for the thread, libcurl's next time-out comes or `mostMs` pass (-1: no
// such bound).
void WaitForWork(CURLM* multi, const WakeEvent& wake, int64_t mostMs) {
    std::vector<curl_waitfd> descriptors;
    for (int32_t descriptor : {StopFlag.Descriptor(), wake.Descriptor()})
        if (descriptor >= 0) descriptors.push_back(curl_waitfd{descriptor, CURL_WAIT_POLLIN, 0});
    int stepMs = descriptors.size() == 2 ? PollStepMs : PollStepWithoutWakeMs;
    if (mostMs >= 0 && mostMs < stepMs) stepMs = static_cast<int>(mostMs);
    curl_multi_poll(multi, descriptors.data(), static_cast<unsigned int>(descriptors.size()), stepMs, nullptr);
}

}  // namespace

JoinServerClient::~JoinServerClient() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == State::NotStarted) return;
    if (state_ == State::Running) state_ = State::Ending;
    wake_->Signal();
    stateChanged_.wait(lock, [this] { return state_ == State::Ended; });
}

bool JoinServerClient::Post(const std::string& url, const Json::Value& request, uint64_t timeoutMs,
                            JoinServerAnswered answered) {
    if (StopFlag.load()) return false;
    const uint64_t deadlineMs = MonotonicMs() + timeoutMs;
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
        posted_.push_back(Request{url, request, deadlineMs, std::move(answered)});
    }
    wake_->Signal();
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
        AddressWaits waits(lookup_, wake_);
        std::deque<Request> taken;
        while (!StopFlag.load()) {
            wake_->Clear();
            if (!TakePosted(taken)) break;
            try {
                for (Request& request : taken) waits.Start(std::move(request), transfers, MonotonicMs());
                waits.Update(transfers, MonotonicMs());
                int running = 0;
                curl_multi_perform(multi, &running);
                transfers.EndFinished();
            } catch (const std::exception& error) {
                // Memory ran out: the requests not started are dropped.
                LOG_ERROR("Join server client exception: %s", error.what());
            }
            taken.clear();
            WaitForWork(multi, *wake_, waits.MsToNextDeadline(MonotonicMs()));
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

void InstallJoinServerClient(HostLookup& lookup) {
    auto client = std::make_shared<JoinServerClient>(lookup);
    SetJoinServerTransport([client](const std::string& url, const Json::Value& request, uint64_t timeoutMs,
                                    JoinServerAnswered answered) {
        return client->Post(url, request, timeoutMs, std::move(answered));
    });
}
