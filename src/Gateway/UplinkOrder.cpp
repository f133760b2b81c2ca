/*
 * Orders the data uplinks handled by receive workers by the order their datagrams were entered,
 * device by device. Each datagram gets a place from a counter. Open places sit oldest first in one
 * vector, guarded by a single mutex. A waiting frame re-checks the older places whenever an
 * announce, release or leave changes them. The thread-local heldPlace ties a thread's HeldPlace to
 * AnnounceDataUplinks and DeviceTurn, so a thread without one skips ordering entirely.
 */
#include "Gateway/UplinkOrder.h"

#include <algorithm>
#include <utility>

namespace {

// The place the calling thread holds, if any.
struct ThreadPlace {
    UplinkOrder* order = nullptr;
    UplinkOrder::Place place = 0;
};
// Set by the HeldPlace constructor and cleared by its destructor; while its order is null,
// AnnounceDataUplinks and DeviceTurn do nothing.
thread_local ThreadPlace heldPlace;

}  // namespace

UplinkOrder::Place UplinkOrder::Enter() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Places count up from 0 under the mutex, and only push_back adds to open_, so open_ stays
    // sorted by place; IsTurn's early break relies on this.
    const Place place = next_++;
    open_.push_back(Entry{place, false, {}});
    return place;
}

// Caller holds the mutex. Returns null for a place that has already left, which Announce and
// Release then ignore.
UplinkOrder::Entry* UplinkOrder::Find(Place place) {
    for (Entry& entry : open_)
        if (entry.place == place) return &entry;
    return nullptr;
}

void UplinkOrder::Announce(Place place, std::vector<uint32_t> devAddrs) {
    std::lock_guard<std::mutex> guard(mutex_);
    Entry* entry = Find(place);
    if (entry == nullptr) return;
    // The first announce takes the vector whole; a later one appends, so each call only adds
    // entries.
    if (entry->devAddrs.empty())
        entry->devAddrs = std::move(devAddrs);
    else
        entry->devAddrs.insert(entry->devAddrs.end(), devAddrs.begin(), devAddrs.end());
    entry->announced = true;
    WakeWaiters();
}

// Caller holds the mutex. Example: place 3 announced {A}, place 4 not announced. A frame of place
// 5 for device B waits until 4 announces; a frame for A also waits until 3 releases A or leaves.
bool UplinkOrder::IsTurn(Place place, uint32_t devAddr) const {
    for (const Entry& entry : open_) {
        if (entry.place >= place) break;
        if (!entry.announced) return false;
        if (std::find(entry.devAddrs.begin(), entry.devAddrs.end(), devAddr) != entry.devAddrs.end()) return false;
    }
    return true;
}

void UplinkOrder::AwaitTurn(Place place, uint32_t devAddr) {
    std::unique_lock<std::mutex> guard(mutex_);
    // Returning here keeps waiting_ at zero, so WakeWaiters can skip notifying when nobody is
    // blocked.
    if (IsTurn(place, devAddr)) return;
    ++waiting_;
    // The predicate is re-checked after every wakeup, spurious ones included.
    changed_.wait(guard, [&] { return IsTurn(place, devAddr); });
    --waiting_;
}

void UplinkOrder::Release(Place place, uint32_t devAddr) {
    std::lock_guard<std::mutex> guard(mutex_);
    Entry* entry = Find(place);
    if (entry == nullptr) return;
    auto held = std::find(entry->devAddrs.begin(), entry->devAddrs.end(), devAddr);
    if (held == entry->devAddrs.end()) return;
    // Only one matching entry goes, so a datagram holding two frames for the same device keeps
    // later frames of it waiting until both are released.
    entry->devAddrs.erase(held);
    WakeWaiters();
}

void UplinkOrder::Leave(Place place) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto entry = std::find_if(open_.begin(), open_.end(), [place](const Entry& open) { return open.place == place; });
    if (entry == open_.end()) return;
    // Erasing the place drops all its remaining entries at once, even if it never announced, so
    // later places stop waiting on it.
    open_.erase(entry);
    WakeWaiters();
}

size_t UplinkOrder::OpenPlaces() {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_.size();
}

// Called with the mutex held; a waiter woken here blocks on it only until
// the caller returns, which is at once.
void UplinkOrder::WakeWaiters() {
    if (waiting_ > 0) changed_.notify_all();
}

UplinkOrder& ReceiveOrder() {
    // Never destroyed: a detached worker may still leave its place while the process exits.
    static UplinkOrder* order = new UplinkOrder;
    return *order;
}

HeldPlace::HeldPlace(UplinkOrder& order) : order_(order), place_(order.Enter()) {
    heldPlace = ThreadPlace{&order_, place_};
}

HeldPlace::~HeldPlace() {
    // Cleared before leaving, so a DeviceTurn or announce on this thread afterwards no longer
    // touches the left place.
    heldPlace = ThreadPlace{};
    order_.Leave(place_);
}

void AnnounceDataUplinks(std::vector<uint32_t> devAddrs) {
    if (heldPlace.order != nullptr) heldPlace.order->Announce(heldPlace.place, std::move(devAddrs));
}

DeviceTurn::DeviceTurn(uint32_t devAddr) : devAddr_(devAddr) {
    if (heldPlace.order != nullptr) heldPlace.order->AwaitTurn(heldPlace.place, devAddr_);
}

DeviceTurn::~DeviceTurn() {
    if (heldPlace.order != nullptr) heldPlace.order->Release(heldPlace.place, devAddr_);
}
