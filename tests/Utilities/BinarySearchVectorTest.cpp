/*
 * Tests BinarySearchVector::List, a list kept sorted by key that holds elements through shared_ptr
 * and has a mutex of its own. The elements are Counted, which record their destruction and carry
 * their own lock. The tests cover ordering for integer, 64-bit and text keys; refusal of null and
 * duplicate elements; replacement on request; and the survival of held elements after removal.
 * They also check that FindAndLock, At and Next can hand out an element locked while the list
 * mutex is released. Finally, they check that lookups stay consistent under concurrent
 * replacement, and that a Walk cursor keeps strict key order while the list changes between its
 * steps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Support/LogCapture.h"
#include "Utilities/BinarySearchVector.h"
#include "Vdr/Logger.h"

namespace {

// An element with a lock of its own that counts its destructions.
template <typename Key>
class Counted : public BinarySearchVector::ElementTemplate<Key> {
public:
    // destroyed may be null, in which case destruction is not counted. Otherwise the atomic is not
    // owned and must outlive the element.
    Counted(Key key, std::atomic<int>* destroyed)
        : BinarySearchVector::ElementTemplate<Key>(std::move(key)), destroyed_(destroyed) {}
    ~Counted() override {
        if (destroyed_) ++*destroyed_;
    }
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::atomic<int>* destroyed_;
    std::mutex mutex_;
};

template <typename Key>
using CountedList = BinarySearchVector::List<Key, Counted<Key>>;

template <typename Key>
std::shared_ptr<Counted<Key>> Make(Key key, std::atomic<int>* destroyed = nullptr) {
    return std::make_shared<Counted<Key>>(std::move(key), destroyed);
}

// Reads keys by index through At, so the result shows the list's stored order.
template <typename List>
std::vector<typename List::KeyType> Keys(const List& list) {
    std::vector<typename List::KeyType> keys;
    for (size_t i = 0; i < list.Count(); ++i) keys.push_back(list.At(i)->key);
    return keys;
}

// Whether another thread finds `element` locked and the list's mutex free.
template <typename List>
bool LockedWithListFree(const List& list, typename List::ElementType& element) {
    // The probe runs on another thread because calling try_lock on a std::mutex the calling thread
    // already holds is undefined behaviour.
    bool heldElsewhere = false;
    bool listFree = false;
    std::thread other([&] {
        heldElsewhere = !element.try_lock();
        listFree = list.ListMutex().try_lock();
        // Releases the list mutex at once so the caller is not left blocked.
        if (listFree) list.ListMutex().unlock();
    });
    // Joining before reading the flags makes the other thread's writes visible.
    other.join();
    return heldElsewhere && listFree;
}

}  // namespace

// Out-of-range At returns nullptr, and LowerBound on an empty list is 0.
TEST(BinarySearchVectorTest, EmptyListFindsNothing) {
    CountedList<uint32_t> list;
    EXPECT_EQ(list.Find(5), nullptr);
    EXPECT_EQ(list.At(0), nullptr);
    EXPECT_EQ(list.LowerBound(5), 0u);
    EXPECT_FALSE(list.Contains(0));
}

TEST(BinarySearchVectorTest, NullElementIsRefusedAndLogged) {
    CountedList<uint32_t> list;
    list.Add(Make<uint32_t>(9));
    LogCapture capture;
    // Each refusal logs one error line and leaves the list as it was.
    EXPECT_EQ(list.Add(nullptr), 0u);
    list.AddOrReplace(nullptr, true);
    EXPECT_EQ(capture.LinesAt(VDR::Logger::ERROR_LEVEL),
              (std::vector<std::string>{"Cannot add NULL object to list", "Cannot add NULL object to list"}));
    EXPECT_EQ(Keys(list), std::vector<uint32_t>{9});
}

TEST(BinarySearchVectorTest, AddKeepsOrderAndRefusesDuplicates) {
    CountedList<uint32_t> list;
    // Add returns the index where the element now sits. Key 1 lands before 5 at index 0, then 3
    // lands between them at index 1.
    EXPECT_EQ(list.Add(Make<uint32_t>(5)), 0u);
    EXPECT_EQ(list.Add(Make<uint32_t>(1)), 0u);
    EXPECT_EQ(list.Add(Make<uint32_t>(3)), 1u);
    auto original = list.Find(3);
    std::atomic<int> destroyed{0};
    {
        auto duplicate = Make<uint32_t>(3, &destroyed);
        // For a duplicate key, Add returns the index of the element already there and keeps that
        // element.
        EXPECT_EQ(list.Add(duplicate), 1u);
        EXPECT_EQ(list.Find(3), original);
        EXPECT_EQ(destroyed, 0);
    }
    // The list kept no reference to the refused element, so dropping the local pointer destroys
    // it.
    EXPECT_EQ(destroyed, 1);  // the refused element stayed the caller's
    EXPECT_EQ(Keys(list), (std::vector<uint32_t>{1, 3, 5}));
}

TEST(BinarySearchVectorTest, BisectionFindsEveryKeyAndNothingBetween) {
    // Sizes around the bisection's 0, 1 and 2+ element ranges.
    for (uint32_t count : {1u, 2u, 3u, 4u, 7u, 64u, 65u}) {
        SCOPED_TRACE(count);
        CountedList<uint32_t> list;
        // Odd keys 1, 3, ..., inserted from the middle outwards.
        for (uint32_t i = 0; i < count; ++i) {
            // For count 4, i = 0 to 3 gives indices 2, 1, 3, 0, so keys arrive as 5, 3, 7, 1.
            uint32_t index = (i % 2 == 0) ? count / 2 + i / 2 : count / 2 - 1 - i / 2;
            list.Add(Make<uint32_t>(2 * index + 1));
        }
        ASSERT_EQ(list.Count(), count);
        for (uint32_t index = 0; index < count; ++index) {
            ASSERT_NE(list.Find(2 * index + 1), nullptr);
            EXPECT_EQ(list.At(index)->key, 2 * index + 1);
            // LowerBound gives the index of the first key not less than its argument. The even key
            // just below an element therefore maps to that element's index, for example key 4 to
            // index 2.
            EXPECT_EQ(list.LowerBound(2 * index + 1), index);
            EXPECT_EQ(list.Find(2 * index), nullptr);
            EXPECT_EQ(list.LowerBound(2 * index), index);
        }
        // A key above every element gives count, one past the last index.
        EXPECT_EQ(list.LowerBound(2 * count + 1), count);
        EXPECT_EQ(list.At(count), nullptr);
    }
}

TEST(BinarySearchVectorTest, SixtyFourBitKeysOrderAboveThirtyTwoBits) {
    // Keys that collide or reverse when cut to 32 bits.
    const uint64_t keys[] = {0x0000000100000000ULL, 0x00000000FFFFFFFFULL, 0xFFFFFFFF00000001ULL,
                             0x0000000000000001ULL, 0x8000000000000000ULL, 0x0000000200000001ULL};
    CountedList<uint64_t> list;
    for (uint64_t key : keys) list.Add(Make<uint64_t>(key));
    // Key 0x8000000000000000 sorting above 0x0000000200000001 shows that keys compare as unsigned
    // values.
    EXPECT_EQ(Keys(list), (std::vector<uint64_t>{0x0000000000000001ULL, 0x00000000FFFFFFFFULL,
                                                 0x0000000100000000ULL, 0x0000000200000001ULL,
                                                 0x8000000000000000ULL, 0xFFFFFFFF00000001ULL}));
    EXPECT_NE(list.Find(0x0000000200000001ULL), nullptr);
    EXPECT_EQ(list.Find(0x0000000000000000ULL), nullptr);
    // This key has the same low 32 bits as 0x0000000200000001, so Find must compare all 64 bits to
    // miss it.
    EXPECT_EQ(list.Find(0x0000000300000001ULL), nullptr);
}

TEST(BinarySearchVectorTest, TextKeysCompareAsUnsignedBytesShorterFirst) {
    CountedList<std::string> list;
    for (const char* key : {"abcd", "a", "\xc3\xa9t\xc3\xa9", "B", "abc", "", "z"}) list.Add(Make<std::string>(key));
    // "" sorts first, and "B" (0x42) sorts before "a" (0x61). A prefix such as "abc" comes before
    // "abcd". A first byte of 0xC3 sorts above 'z' only because bytes compare unsigned.
    EXPECT_EQ(Keys(list), (std::vector<std::string>{"", "B", "a", "abc", "abcd", "z", "\xc3\xa9t\xc3\xa9"}));

    CountedList<std::string> pair;
    pair.Add(Make<std::string>("a"));
    pair.Add(Make<std::string>("c"));
    // Each pair is a probe and its expected LowerBound in {"a", "c"}. The byte 0x80 exceeds both
    // keys when compared unsigned, giving 2.
    const std::pair<const char*, size_t> bounds[] = {{"b", 1}, {"d", 2}, {"", 0}, {"a", 0}, {"c", 1}, {"\x80", 2}};
    for (const auto& bound : bounds) EXPECT_EQ(pair.LowerBound(bound.first), bound.second) << bound.first;
}

TEST(BinarySearchVectorTest, AddOrReplaceReplacesOnlyWhenAsked) {
    std::atomic<int> oldDestroyed{0};
    std::atomic<int> newDestroyed{0};
    CountedList<std::string> list;
    list.AddOrReplace(Make<std::string>("dp-1", &oldDestroyed), false);
    list.Add(Make<std::string>("dp-2"));

    // Without replacement the old element stays, and the list takes no reference to the new one,
    // so the new one is destroyed as soon as its temporary is.
    list.AddOrReplace(Make<std::string>("dp-1", &newDestroyed), false);
    EXPECT_EQ(newDestroyed, 1);
    EXPECT_EQ(oldDestroyed, 0);
    EXPECT_EQ(list.Count(), 2u);

    auto replacement = Make<std::string>("dp-1", &newDestroyed);
    // Replacement drops the list's reference to the old element, and nothing else holds it.
    list.AddOrReplace(replacement, true);
    EXPECT_EQ(oldDestroyed, 1);
    EXPECT_EQ(list.Find("dp-1"), replacement);
    EXPECT_EQ(list.Count(), 2u);
}

TEST(BinarySearchVectorTest, ElementOutlivesRemovalWhileHeld) {
    std::atomic<int> destroyed{0};
    CountedList<uint32_t> list;
    list.Add(Make<uint32_t>(0x26011234, &destroyed));
    list.Add(Make<uint32_t>(0x26015678, &destroyed));

    auto held = list.Find(0x26011234);
    auto heldToo = list.At(1);
    EXPECT_EQ(list.Remove(0x26011234), held);
    // Replacing key 0x26015678 drops the list's reference to heldToo's element, but heldToo keeps
    // it alive.
    list.AddOrReplace(Make<uint32_t>(0x26015678, &destroyed), true);
    EXPECT_EQ(list.Remove(0x26011234), nullptr);
    // The replacement element also counts into destroyed, but it is still in the list.
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(held->key, 0x26011234u);
    EXPECT_EQ(heldToo->key, 0x26015678u);
    held.reset();
    heldToo.reset();
    // Two counts, one for each held element; the replacement stays alive in the list.
    EXPECT_EQ(destroyed, 2);
}

TEST(BinarySearchVectorTest, FindAndLockReturnsElementLockedAndListFree) {
    CountedList<std::string> list;
    list.Add(Make<std::string>("np-1"));

    // With false the element comes back unlocked, so this thread's own try_lock succeeds.
    auto unlocked = list.FindAndLock("np-1", false);
    ASSERT_NE(unlocked, nullptr);
    EXPECT_TRUE(unlocked->try_lock());
    unlocked->unlock();

    // A missing key returns nullptr and leaves nothing locked.
    EXPECT_EQ(list.FindAndLock("np-2", true), nullptr);
    // Nothing takes the list's mutex while the element is held (lock order).
    auto locked = list.FindAndLock("np-1", true);
    ASSERT_NE(locked, nullptr);
    bool heldElsewhere = false;
    bool listFree = false;
    std::thread other([&] {
        heldElsewhere = !locked->try_lock();
        listFree = list.ListMutex().try_lock();
        if (listFree) {
            // "np-0" sorts before "np-1", which moves "np-1" to index 1 for the At call below.
            list.Add(Make<std::string>("np-0"));
            list.ListMutex().unlock();
        }
    });
    other.join();
    EXPECT_TRUE(heldElsewhere);
    EXPECT_TRUE(listFree);
    locked->unlock();

    // At with true returns the element locked; index 2 is past the end and gives nullptr.
    auto atLocked = list.At(1, true);
    ASSERT_NE(atLocked, nullptr);
    EXPECT_EQ(atLocked->key, "np-1");
    EXPECT_TRUE(LockedWithListFree(list, *atLocked));
    atLocked->unlock();
    EXPECT_EQ(list.At(2, true), nullptr);
}

TEST(BinarySearchVectorTest, ConcurrentFindersSeeConsistentListWhileWriterReplaces) {
    CountedList<uint32_t> list;
    for (uint32_t key = 0; key < 32; ++key) list.Add(Make<uint32_t>(key));
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                for (uint32_t key = 0; key < 32; ++key) {
                    // Three readers look up every key while the main thread replaces keys. Any
                    // lookup that misses or returns a wrong key means a replacement left a gap.
                    auto element = list.Find(key);
                    if (!element || element->key != key) ++missing;
                }
            }
        });
    for (int round = 0; round < 2000; ++round) list.AddOrReplace(Make<uint32_t>(round % 32), true);
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(missing, 0);
    // Replacing an existing key never changes the count.
    EXPECT_EQ(list.Count(), 32u);
}

namespace {

// A walk in key order while elements come and go between its steps, ahead of
// it and behind it: over seeded sequences of steps, no key is handed out
// twice, keys come in increasing order, and every element listed from the
// walk's start to its end is handed out.
template <typename Key>
void WalkThroughChurn(Key (*keyOf)(uint32_t)) {
    // Seeding mt19937 with the traced seed makes each failing sequence repeatable.
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        CountedList<Key> list;
        // Keys come from 400 values, and duplicates are refused, so the list may start with fewer
        // than 40 elements.
        for (uint32_t i = 0; i < 40; ++i) list.Add(Make<Key>(keyOf(random() % 400)));
        const std::vector<Key> atStart = Keys(list);
        std::set<Key> removed;
        std::vector<Key> handedOut;
        typename CountedList<Key>::Walk walk;
        for (;;) {
            // Zero to three changes happen before each step. Adding a key already present changes
            // nothing.
            for (uint32_t change = random() % 4; change > 0; --change) {
                if (random() % 2 == 0) {
                    list.Add(Make<Key>(keyOf(random() % 400)));
                } else if (list.Count() > 0) {
                    const Key key = list.At(random() % list.Count())->key;
                    list.Remove(key);
                    removed.insert(key);
                }
            }
            auto element = list.Next(walk);
            if (!element) break;
            handedOut.push_back(element->key);
        }
        for (size_t i = 1; i < handedOut.size(); ++i) ASSERT_LT(handedOut[i - 1], handedOut[i]);
        const std::set<Key> seen(handedOut.begin(), handedOut.end());
        for (const Key& key : atStart) {
            // A key removed at any point may legitimately be missed, even if it was added back
            // later. Keys added during the walk may or may not appear, so only never-removed
            // starting keys are required.
            if (removed.count(key) > 0) continue;
            EXPECT_EQ(seen.count(key), 1u) << "passed over";
        }
        // Done: the walk stays at the end until it restarts.
        EXPECT_EQ(list.Next(walk), nullptr);
        walk.Restart();
        auto first = list.Next(walk);
        // After Restart, the first element is the smallest key. Key() stands in on both sides when
        // the list has ended up empty.
        EXPECT_EQ(first ? first->key : Key(), list.Count() > 0 ? list.At(0)->key : Key());
    }
}

uint32_t NumberKey(uint32_t n) { return 0x26000000u + n; }
// Two keys in three get the byte 0xC3 after "dp-", so they sort after every plain key. Decimal
// suffixes sort as text, "dp-10" before "dp-2".
std::string TextKey(uint32_t n) { return n % 3 == 0 ? "dp-" + std::to_string(n) : "dp-\xc3" + std::to_string(n); }

}  // namespace

TEST(BinarySearchVectorTest, WalkHandsOutEachElementOnceWhileElementsComeAndGo) {
    WalkThroughChurn<uint32_t>(&NumberKey);
    WalkThroughChurn<std::string>(&TextKey);
}

TEST(BinarySearchVectorTest, WalkCanReturnEachElementLockedWithTheListFree) {
    CountedList<std::string> list;
    list.Add(Make<std::string>("np-1"));
    list.Add(Make<std::string>("np-2"));
    CountedList<std::string>::Walk walk;
    for (const char* key : {"np-1", "np-2"}) {
        // Next with true returns each element locked, and the helper confirms the list mutex is
        // free meanwhile.
        auto locked = list.Next(walk, true);
        ASSERT_NE(locked, nullptr);
        EXPECT_EQ(locked->key, key);
        EXPECT_TRUE(LockedWithListFree(list, *locked));
        locked->unlock();
    }
    EXPECT_EQ(list.Next(walk, true), nullptr);
}
