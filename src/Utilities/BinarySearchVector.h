#pragma once
// Sorted registries: a vector of elements kept in strictly increasing key order
// (no two elements with one key), searched by bisection, guarded by one mutex
// per list.
//
// Keys are unsigned 32-bit (DevAddr), unsigned 64-bit (gateway EUI) or text
// (profile and policy ids). Text keys compare byte by byte as unsigned bytes
// over the shorter length, the shorter text first when that part is equal
// (std::string order, whatever the signedness of char).
//
// Elements are held by std::shared_ptr: a pointer handed out by a search stays
// valid after the element has left the list, until its last holder drops it.
//
// Locking: Find, Contains, Count, At, Next, FindAndLock, AddOrReplace and Remove
// take the list mutex for the call. The *Unlocked operations, LowerBound and Add
// take no lock: the caller holds ListMutex() (or accepts the race). Lock order is
// list mutex, then element lock: At, Next and FindAndLock with `lockElement` set
// lock the element before they release the list mutex and return with the
// element locked; the caller unlocks it. Never take a list mutex while holding
// the lock of one of its elements.
//
// A walk that releases the list mutex between its elements goes by key (Walk
// and Next), never by index: an element added or removed between two steps
// shifts the indexes of those behind it, and a walk by index would then hand
// one element out twice or pass one over.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Vdr/Logger.h"

namespace BinarySearchVector {

// Base of every list element. The key is fixed at construction.
template <typename Key>
class ElementTemplate {
public:
    using KeyType = Key;

    explicit ElementTemplate(Key elementKey) : key(std::move(elementKey)) {}
    virtual ~ElementTemplate() = default;
    ElementTemplate(const ElementTemplate&) = delete;
    ElementTemplate& operator=(const ElementTemplate&) = delete;

    const Key key;
};

// `Element` derives from ElementTemplate<Key>; FindAndLock and the locking At
// need an Element with lock()/unlock() (a VDR::Lock or a mutex of its own).
// `Mutex` is the list mutex (std::mutex, or VDR::Lock for a re-entrant list).
template <typename Key, typename Element = ElementTemplate<Key>, typename Mutex = std::mutex>
class List {
    static_assert(std::is_base_of<ElementTemplate<Key>, Element>::value,
                  "list elements derive from ElementTemplate of the list's key");

public:
    using KeyType = Key;
    using ElementType = Element;
    using Pointer = std::shared_ptr<Element>;

    // Where a walk over the list in key order stands: after the last key it
    // handed out (before the first element while it has handed out none).
    // Each step resumes there, so elements added or removed between steps
    // move nothing: an element listed from the walk's start to its end is
    // handed out once, one added or removed meanwhile at most once. It holds
    // one key, whatever the list's length, and may outlive the list's
    // elements.
    class Walk {
    public:
        // From the first element again.
        void Restart() { last_.reset(); }

    private:
        friend class List;
        std::optional<Key> last_;
    };

    List() = default;
    virtual ~List() = default;
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    // The list mutex, for callers of the unlocked operations.
    Mutex& ListMutex() const { return mutex_; }

    Pointer Find(const Key& key) const {
        std::lock_guard<Mutex> guard(mutex_);
        return FindUnlocked(key);
    }

    Pointer FindUnlocked(const Key& key) const {
        size_t position = LowerBound(key);
        if (position < elements_.size() && elements_[position]->key == key) return elements_[position];
        return nullptr;
    }

    // As Find; with `lockElement` set, the found element is locked before the
    // list mutex is released.
    Pointer FindAndLock(const Key& key, bool lockElement) const {
        static_assert(IsLockable::value, "FindAndLock needs elements with lock()/unlock()");
        std::lock_guard<Mutex> guard(mutex_);
        Pointer element = FindUnlocked(key);
        if (element && lockElement) element->lock();
        return element;
    }

    bool Contains(const Key& key) const { return Find(key) != nullptr; }

    size_t Count() const {
        std::lock_guard<Mutex> guard(mutex_);
        return elements_.size();
    }
    size_t CountUnlocked() const { return elements_.size(); }

    // The element at `index`, or null when `index` is not below the count.
    Pointer At(size_t index) const {
        std::lock_guard<Mutex> guard(mutex_);
        return AtUnlocked(index);
    }

    // As At; with `lockElement` set, an existing element is locked before the
    // list mutex is released.
    Pointer At(size_t index, bool lockElement) const {
        static_assert(IsLockable::value, "At with lockElement needs elements with lock()/unlock()");
        std::lock_guard<Mutex> guard(mutex_);
        Pointer element = AtUnlocked(index);
        if (element && lockElement) element->lock();
        return element;
    }

    Pointer AtUnlocked(size_t index) const { return index < elements_.size() ? elements_[index] : nullptr; }

    // The walk's next element (the first whose key follows the last one it
    // handed out), or null at the end of the list; the walk moves past it.
    Pointer Next(Walk& walk) const {
        std::lock_guard<Mutex> guard(mutex_);
        return NextUnlocked(walk);
    }

    // As Next; with `lockElement` set, an element found is locked before the
    // list mutex is released.
    Pointer Next(Walk& walk, bool lockElement) const {
        static_assert(IsLockable::value, "Next with lockElement needs elements with lock()/unlock()");
        std::lock_guard<Mutex> guard(mutex_);
        Pointer element = NextUnlocked(walk);
        if (element && lockElement) element->lock();
        return element;
    }

    Pointer NextUnlocked(Walk& walk) const {
        auto it = elements_.begin();
        if (walk.last_)
            it = std::upper_bound(elements_.begin(), elements_.end(), *walk.last_,
                                  [](const Key& last, const Pointer& element) { return last < element->key; });
        if (it == elements_.end()) return nullptr;
        walk.last_ = (*it)->key;
        return *it;
    }

    // Position of the first element whose key is not less than `key` (the count
    // when there is none).
    size_t LowerBound(const Key& key) const {
        auto it = std::lower_bound(elements_.begin(), elements_.end(), key,
                                   [](const Pointer& element, const Key& wanted) { return element->key < wanted; });
        return static_cast<size_t>(it - elements_.begin());
    }

    // Inserts `element` at the lower bound of its key and returns that position.
    // When an element with the key is already there, nothing is inserted and
    // its position is returned. A null element is refused (logged, result 0).
    size_t Add(Pointer element) {
        if (!element) {
            LOG_ERROR("Cannot add NULL object to list");
            return 0;
        }
        size_t position = LowerBound(element->key);
        if (position < elements_.size() && elements_[position]->key == element->key) return position;
        elements_.insert(elements_.begin() + static_cast<std::ptrdiff_t>(position), std::move(element));
        return position;
    }

    // Under the list mutex: inserts `element` when its key is absent. When the
    // key is present and `replace` is set, the old element leaves the list
    // first; when `replace` is clear the list is unchanged.
    void AddOrReplace(Pointer element, bool replace) {
        if (!element) {
            LOG_ERROR("Cannot add NULL object to list");
            return;
        }
        std::lock_guard<Mutex> guard(mutex_);
        size_t position = LowerBound(element->key);
        if (position < elements_.size() && elements_[position]->key == element->key) {
            if (!replace) return;
            elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(position));
        }
        Add(std::move(element));
    }

    // Takes the element with `key` out of the list and returns it (null when
    // absent). Other holders keep it alive.
    Pointer Remove(const Key& key) {
        std::lock_guard<Mutex> guard(mutex_);
        return RemoveUnlocked(key);
    }

    // Empties the list under its mutex; holders keep their elements.
    void Clear() {
        std::lock_guard<Mutex> guard(mutex_);
        elements_.clear();
    }

    Pointer RemoveUnlocked(const Key& key) {
        size_t position = LowerBound(key);
        if (position >= elements_.size() || !(elements_[position]->key == key)) return nullptr;
        Pointer element = std::move(elements_[position]);
        elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(position));
        return element;
    }

private:
    template <typename E, typename = void>
    struct LockableTest : std::false_type {};
    template <typename E>
    struct LockableTest<E, std::void_t<decltype(std::declval<E&>().lock()), decltype(std::declval<E&>().unlock())>>
        : std::true_type {};
    using IsLockable = LockableTest<Element>;

    mutable Mutex mutex_;
    std::vector<Pointer> elements_;
};

}  // namespace BinarySearchVector
