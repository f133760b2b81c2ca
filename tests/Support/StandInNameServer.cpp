/*
 * Answers DNS queries over UDP for tests. A thread of its own polls the bound socket and a closing
 * event, parses each question, counts A queries for the one known name, and queues an answer with
 * a due time chosen by the mode. Set, QueriesReach and Serve share the mode, the delay and the
 * count under mutex_. The queue of pending answers belongs to the serving thread alone.
 */
#include "Support/StandInNameServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The DNS type number of an A record, and the response code for a name that does not exist.
constexpr uint16_t TypeA = 1;
constexpr uint8_t NoSuchName = 3;

// A query read: its question's name (lower case, dotted) and type, and the
// question's bytes to copy into the answer. False for anything else.
struct Query {
    std::string name;
    uint16_t type = 0;
    size_t questionEnd = 0;
};

// Rejects anything shorter than the 12-byte header, a response (top bit of byte 2), and any
// message whose question count (bytes 4-5) is not exactly 1. For example, labels "a" and "b"
// starting at offset 12 end at the zero byte at 16, with the type at 17-18, the class at 19-20 and
// questionEnd at 21.
bool ReadQuery(const Bytes& message, Query& query) {
    if (message.size() < 12 || (message[2] & 0x80) != 0 || message[4] != 0 || message[5] != 1) return false;
    size_t at = 12;
    while (at < message.size() && message[at] != 0) {
        const size_t length = message[at];
        // The `>=` keeps at least one byte past the label for the zero that ends the name. A
        // length over 63 also rejects a compression pointer.
        if (length > 63 || at + 1 + length >= message.size()) return false;
        if (!query.name.empty()) query.name += '.';
        for (size_t i = 1; i <= length; ++i)
            query.name += static_cast<char>(std::tolower(static_cast<unsigned char>(message[at + i])));
        at += 1 + length;
    }
    // Needs the zero byte, two type bytes and two class bytes; the class is copied but never
    // checked.
    if (at + 5 > message.size()) return false;
    query.type = static_cast<uint16_t>(message[at + 1] << 8 | message[at + 2]);
    query.questionEnd = at + 5;
    return true;
}

// The answer to `message`: its id and question, one A record of `address`
// when `answered`, and `code`.
Bytes Answer(const Bytes& message, const Query& query, uint8_t code, bool answered, const std::string& address) {
    // Copying the header and question keeps the query's id and question; the question count stays
    // 1 while the other three counts are zeroed below.
    Bytes answer(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(query.questionEnd));
    answer[2] = static_cast<uint8_t>(0x80 | (message[2] & 0x01));  // an answer; recursion desired as asked
    answer[3] = static_cast<uint8_t>(0x80 | code);                  // recursion available
    std::fill(answer.begin() + 6, answer.begin() + 12, 0);
    if (!answered) return answer;
    answer[7] = 1;
    in_addr bytes{};
    inet_pton(AF_INET, address.c_str(), &bytes);
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&bytes.s_addr);
    // Name as a pointer to offset 12 (the question's name), type A, class IN, TTL 60 seconds, 4
    // data bytes, then the address in the network order inet_pton stored.
    const uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, ip[0], ip[1], ip[2], ip[3]};
    answer.insert(answer.end(), std::begin(record), std::end(record));
    return answer;
}

struct Pending {
    Clock::time_point due;
    Bytes answer;
    sockaddr_in to;
};

}  // namespace

// The thread starts last, so Serve only ever sees a bound fd_.
StandInNameServer::StandInNameServer(std::string name, std::string address)
    : name_(std::move(name)), address_(std::move(address)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        if (fd_ >= 0) close(fd_);
        throw std::runtime_error("stand-in name server: cannot bind 127.0.0.1:53");
    }
    thread_ = std::thread([this] { Serve(); });
}

// The signal wakes the poll in Serve so the join returns; the socket is closed only after the
// thread no longer uses it.
StandInNameServer::~StandInNameServer() {
    closing_.Signal();
    thread_.join();
    close(fd_);
}

void StandInNameServer::Set(Mode mode, uint32_t delayMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    mode_ = mode;
    delayMs_ = delayMs;
}

bool StandInNameServer::QueriesReach(uint32_t count, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // queries_ is raised under mutex_ before notify_all, so the predicate cannot miss a rise
    // between its check and the wait.
    return queried_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this, count] { return queries_ >= count; });
}

void StandInNameServer::Serve() {
    std::vector<Pending> pending;
    for (;;) {
        // The poll timeout is the time to the earliest due answer, clamped at 0 so that an overdue
        // one goes out at once. It is -1 (wait forever) when nothing is pending.
        int waitMs = -1;
        const Clock::time_point now = Clock::now();
        for (const Pending& answer : pending) {
            const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(answer.due - now).count();
            const int left = static_cast<int>(std::max<int64_t>(0, leftMs));
            if (waitMs < 0 || left < waitMs) waitMs = left;
        }
        pollfd watched[] = {{fd_, POLLIN, 0}, {closing_.Descriptor(), POLLIN, 0}};
        poll(watched, 2, waitMs);
        // Answers still pending when closing is signalled are dropped.
        if (watched[1].revents != 0) return;
        for (auto answer = pending.begin(); answer != pending.end();) {
            const bool due = answer->due <= Clock::now();
            if (due)
                sendto(fd_, answer->answer.data(), answer->answer.size(), 0,
                       reinterpret_cast<const sockaddr*>(&answer->to), sizeof answer->to);
            // erase returns the following element, so the walk stays valid while removing.
            answer = due ? pending.erase(answer) : std::next(answer);
        }
        if (watched[0].revents == 0) continue;
        Bytes message(512);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        Query query;
        if (got <= 0) continue;
        message.resize(static_cast<size_t>(got));
        if (!ReadQuery(message, query)) continue;
        const bool known = query.name == name_;
        std::lock_guard<std::mutex> guard(mutex_);
        // Only A queries for the known name are counted, in every mode, Silent included.
        if (known && query.type == TypeA) {
            ++queries_;
            queried_.notify_all();
        }
        if (mode_ == Mode::Silent) continue;
        // For example, an AAAA query for the name while Answering gets code 0 and no record, and
        // an A query for another name gets code 3 and no record.
        const bool refused = mode_ == Mode::Refusing || !known;
        const Bytes answer =
            Answer(message, query, refused ? NoSuchName : 0, !refused && query.type == TypeA, address_);
        // Only Answering delays; its answers to unknown names are delayed too, while refusals in
        // Refusing mode are due at once.
        const uint32_t delayMs = mode_ == Mode::Answering ? delayMs_ : 0;
        pending.push_back(Pending{Clock::now() + std::chrono::milliseconds(delayMs), answer, from});
    }
}
