// ctest-labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "SDDualQueue.h"
#include "SDQueue.h"

namespace {

// Gives a small integer the shape of a queue item. The tests only compare these values and never
// write through them, so any nonzero number works as an item. Zero would look like the null that
// an empty queue answers with.
unsigned char* Tag(uintptr_t value) {
    return reinterpret_cast<unsigned char*>(value);
}

// Each test gets its own 16-slot queue. It is built in the member initializer and deleted in
// TearDown, so a test that fails early does not leak the queue.
class QueueTest : public ::testing::Test {
protected:
    // DeleteQueue takes the handle's address so that it can set the handle to null, as QueueDelete
    // checks below.
    void TearDown() override { DeleteQueue(&queue_); }
    QueId queue_ = CreateQueue(16);
};

// Items leave in push order. FrontQueue only peeks: two peeks return the same head and leave the
// size at 3. Once the queue is empty, both pop and peek answer nullptr rather than blocking.
TEST_F(QueueTest, PopsInPushOrderThenNull) {
    PushQueue(queue_, Tag(1));
    PushQueue(queue_, Tag(2));
    PushQueue(queue_, Tag(3));
    EXPECT_EQ(CurrentSize(queue_), 3);
    EXPECT_EQ(FrontQueue(queue_), Tag(1));
    EXPECT_EQ(FrontQueue(queue_), Tag(1));
    EXPECT_EQ(CurrentSize(queue_), 3);
    EXPECT_EQ(PopQueue(queue_), Tag(1));
    EXPECT_EQ(PopQueue(queue_), Tag(2));
    EXPECT_EQ(PopQueue(queue_), Tag(3));
    EXPECT_EQ(PopQueue(queue_), nullptr);
    EXPECT_EQ(FrontQueue(queue_), nullptr);
    EXPECT_TRUE(IsQueueEmpty(queue_));
}

// The start threshold works once. With a threshold of 3, pops answer null while the size is 1 and
// then 2. The third push lets the head out, and from then on the queue drains item by item, even
// below 3. A later single push pops at once, so the threshold does not come back after the queue
// has run dry.
TEST_F(QueueTest, StartThresholdHoldsPopsBackUntilReachedOnce) {
    SetInitQueueSize(queue_, 3);
    PushQueue(queue_, Tag(1));
    EXPECT_EQ(PopQueue(queue_), nullptr);
    PushQueue(queue_, Tag(2));
    EXPECT_EQ(PopQueue(queue_), nullptr);
    EXPECT_EQ(FrontQueue(queue_), Tag(1)) << "the threshold does not hold back a peek";
    PushQueue(queue_, Tag(3));
    EXPECT_EQ(PopQueue(queue_), Tag(1));
    // Cleared: the queue now drains below the threshold.
    EXPECT_EQ(PopQueue(queue_), Tag(2));
    EXPECT_EQ(PopQueue(queue_), Tag(3));
    EXPECT_EQ(PopQueue(queue_), nullptr);
    PushQueue(queue_, Tag(4));
    EXPECT_EQ(PopQueue(queue_), Tag(4));
}

// With a null handle, each queue call logs "<name> failed with null point!" and answers in a
// neutral way: null for pop and peek, empty for IsQueueEmpty, 0 for the size. SetInitQueueSize and
// PushQueue only log.
TEST(QueueNullHandle, EveryOperationLogsAndAnswersNeutrally) {
    LogCapture logs;
    PushQueue(nullptr, Tag(1));
    EXPECT_EQ(PopQueue(nullptr), nullptr);
    EXPECT_EQ(FrontQueue(nullptr), nullptr);
    EXPECT_TRUE(IsQueueEmpty(nullptr));
    EXPECT_EQ(CurrentSize(nullptr), 0);
    SetInitQueueSize(nullptr, 2);
    for (const char* name : {"PushQueue", "PopQueue", "FrontQueue", "IsQueueEmpty", "CurrentSize",
                             "SetInitQueueSize"}) {
        EXPECT_TRUE(logs.Contains(std::string(name) + " failed with null point!")) << name;
    }
}

// DeleteQueue answers -1 both for a null handle and for a null address of a handle. On success it
// answers 0 and clears the caller's handle, so a second delete through the same variable would see
// null.
TEST(QueueDelete, RefusesNullAndClearsTheCallersHandle) {
    QueId none = nullptr;
    EXPECT_EQ(DeleteQueue(&none), -1);
    EXPECT_EQ(DeleteQueue(nullptr), -1);
    QueId queue = CreateQueue(4);
    ASSERT_NE(queue, nullptr);
    PushQueue(queue, Tag(7));  // not owned: deleting must not free it
    EXPECT_EQ(DeleteQueue(&queue), 0);
    EXPECT_EQ(queue, nullptr);
}

// ---- pack pools -------------------------------------------------------------

TEST(DualQueue, HandsOutDistinctAlignedPacksInAddressOrderThenNull) {
    // The pool holds three 100-byte packs in one block.
    DualQueue* pool = CreateDualQueue(3, 100);
    ASSERT_NE(pool, nullptr);
    std::vector<unsigned char*> packs;
    for (int i = 0; i < 3; ++i) {
        packs.push_back(GetEmptyPack(pool));
        ASSERT_NE(packs.back(), nullptr);
        // Each pack starts on an 8-byte boundary, so a pack can hold any field of up to 8 bytes.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(packs.back()) % 8, 0u);
        memset(packs.back(), 0xA5, 100);  // whole pack writable (ASan checks the block)
    }
    // Packs are handed out in rising address order, 104 bytes apart. That is 100 rounded up to the
    // next multiple of 8.
    EXPECT_EQ(packs[1] - packs[0], 104);
    EXPECT_EQ(packs[2] - packs[1], 104);
    EXPECT_EQ(GetEmptyPack(pool), nullptr) << "exhausted pool must answer null, not wait";

    // A released pack goes back to the free queue, and the next GetEmptyPack returns it. No other
    // pack is free at that point, so the call after it answers null again.
    EXPECT_EQ(ReleaseEmptyPack(pool, packs[1]), 0);
    EXPECT_EQ(GetEmptyPack(pool), packs[1]);
    EXPECT_EQ(GetEmptyPack(pool), nullptr);
    // A successful destroy clears the handle. The second destroy then sees a null handle and
    // answers -1.
    EXPECT_EQ(DestroyDualQueue(&pool), 0);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(DestroyDualQueue(&pool), -1);
    EXPECT_EQ(DestroyDualQueue(nullptr), -1);
}

// The stride is (packSize / 8 + 1) * 8, so a pack that is already a multiple of 8 still gets 8
// spare bytes. For example, 8 gives 16 and 2104 gives 263 + 1 = 264 eights, which is 2112. Only
// the second pack's offset from the first is measured.
TEST(DualQueue, StrideIsTheNextMultipleOfEightAbovePackSize) {
    const struct {
        int32_t packSize;
        ptrdiff_t stride;
    } cases[] = {{1, 8}, {3, 8}, {7, 8}, {8, 16}, {9, 16}, {2104, 2112}};
    for (const auto& c : cases) {
        DualQueue* pool = CreateDualQueue(2, c.packSize);
        ASSERT_NE(pool, nullptr);
        unsigned char* first = GetEmptyPack(pool);
        unsigned char* second = GetEmptyPack(pool);
        EXPECT_EQ(second - first, c.stride) << "pack size " << c.packSize;
        DestroyDualQueue(&pool);
    }
}

// The full queue carries packs from producer to consumer in push order. FrontFullPack peeks
// without taking the pack.
TEST(DualQueue, FullQueueCarriesPacksInOrder) {
    DualQueue* pool = CreateDualQueue(4, 16);
    ASSERT_NE(pool, nullptr);
    unsigned char* a = GetEmptyPack(pool);
    unsigned char* b = GetEmptyPack(pool);
    EXPECT_TRUE(IsFullQueueEmpty(pool));
    EXPECT_EQ(PushFullPack(pool, a), 0);
    EXPECT_EQ(PushFullPack(pool, b), 0);
    EXPECT_EQ(FullQueueSize(pool), 2);
    EXPECT_EQ(FrontFullPack(pool), a);
    EXPECT_EQ(PopFullPack(pool), a);
    EXPECT_EQ(PopFullPack(pool), b);
    EXPECT_EQ(PopFullPack(pool), nullptr);

    // The full queue keeps its own one-shot start threshold. With 2 set, a single queued pack
    // stays invisible to PopFullPack until a second pack arrives.
    SetFullQueueInitSize(pool, 2);
    PushFullPack(pool, a);
    EXPECT_EQ(PopFullPack(pool), nullptr) << "start threshold applies to the full queue";
    PushFullPack(pool, b);
    EXPECT_EQ(PopFullPack(pool), a);
    DestroyDualQueue(&pool);
}

// Calls on a null pool answer -1, null, empty or 0. The three calls in the loop also log the
// null-pointer message.
TEST(DualQueue, RefusesNullPoolsAndForeignPacks) {
    LogCapture logs;
    unsigned char outside[16] = {};
    EXPECT_EQ(GetEmptyPack(nullptr), nullptr);
    EXPECT_EQ(PopFullPack(nullptr), nullptr);
    EXPECT_EQ(FrontFullPack(nullptr), nullptr);
    EXPECT_EQ(PushFullPack(nullptr, outside), -1);
    EXPECT_EQ(ReleaseEmptyPack(nullptr, outside), -1);
    // These used to reach through the null pool.
    EXPECT_TRUE(IsFullQueueEmpty(nullptr));
    EXPECT_EQ(FullQueueSize(nullptr), 0);
    SetFullQueueInitSize(nullptr, 3);
    for (const char* name : {"IsFullQueueEmpty", "FullQueueSize", "SetFullQueueInitSize"}) {
        EXPECT_TRUE(logs.Contains(std::string(name) + " failed with null point!")) << name;
    }

    // 24-byte packs have a stride of 32, so two packs span 64 bytes. That is why pack + 64 lies
    // just past the block when pack is the first pack.
    DualQueue* pool = CreateDualQueue(2, 24);
    ASSERT_NE(pool, nullptr);
    unsigned char* pack = GetEmptyPack(pool);
    EXPECT_EQ(PushFullPack(pool, nullptr), -1);
    EXPECT_EQ(FullQueueSize(pool), 0);
    // Not the start of a pack of this pool: handing it out later would
    // corrupt foreign memory.
    EXPECT_EQ(ReleaseEmptyPack(pool, outside), -1);
    // This address lies inside the pool but not at the start of a pack, so it is refused like a
    // foreign one.
    EXPECT_EQ(ReleaseEmptyPack(pool, pack + 4), -1);
    EXPECT_EQ(PushFullPack(pool, pack + 64), -1);  // one past the block
    EXPECT_TRUE(logs.Contains("is no pack of this pool!"));
    EXPECT_EQ(ReleaseEmptyPack(pool, pack), 0);
    // A foreign pointer that reached a pool's queue through the queue itself
    // comes out as it went in, and marks no pack.
    PushQueue(pool->ptFullQueue, outside);
    EXPECT_EQ(PopFullPack(pool), outside);
    // The pack was released a few lines above and has not been taken since. A second release is a
    // double free of the pack and is refused.
    EXPECT_EQ(ReleaseEmptyPack(pool, pack), -1) << "still free";
    DestroyDualQueue(&pool);
}

// A pack that no user holds must not enter a queue again: it would later be
// handed to two users at once.
TEST(DualQueue, RefusesPacksReleasedOrQueuedTwice) {
    // Two packs: the test takes both, then gives one back untaken, so it sits in the free queue
    // for the refusal checks.
    DualQueue* pool = CreateDualQueue(2, 16);
    ASSERT_NE(pool, nullptr);
    unsigned char* pack = GetEmptyPack(pool);
    unsigned char* never = GetEmptyPack(pool);
    ASSERT_EQ(ReleaseEmptyPack(pool, never), 0);  // back in the free queue, untaken
    LogCapture logs;
    EXPECT_EQ(ReleaseEmptyPack(pool, never), -1);
    EXPECT_EQ(PushFullPack(pool, never), -1);

    ASSERT_EQ(PushFullPack(pool, pack), 0);
    EXPECT_EQ(PushFullPack(pool, pack), -1) << "already in the full queue";
    EXPECT_EQ(ReleaseEmptyPack(pool, pack), -1) << "the consumer has not taken it yet";
    // Four refusals log the message: the second release of never, the push of never, the second
    // push of pack and the release of the queued pack.
    EXPECT_EQ(logs.Count("is already free or queued!"), 4) << logs.Dump();
    // The refused calls left both queues as they were: pack is still in the full queue and never
    // is still in the free queue.
    EXPECT_EQ(FullQueueSize(pool), 1);
    EXPECT_EQ(CurrentSize(pool->ptFreeQueue), 1);

    ASSERT_EQ(PopFullPack(pool), pack);
    EXPECT_EQ(ReleaseEmptyPack(pool, pack), 0);
    // The free queue is FIFO. never was released first, so it comes out before pack.
    EXPECT_EQ(GetEmptyPack(pool), never);
    EXPECT_EQ(GetEmptyPack(pool), pack);
    EXPECT_EQ(GetEmptyPack(pool), nullptr) << "each pack handed out once";
    DestroyDualQueue(&pool);
}

// Zero or negative counts and sizes are refused, and so are shapes whose total size overflows.
// INT_MAX squared overflows any 32-bit size, and 2^20 packs with a stride of 4104 bytes need more
// than 2^32 bytes. Every refusal logs under the same "invalid pack count:" prefix.
TEST(DualQueue, RefusesAbsurdShapes) {
    const struct {
        int32_t count;
        int32_t size;
    } cases[] = {{0, 8}, {-1, 8}, {3, 0}, {3, -5}, {INT_MAX, INT_MAX}, {1 << 20, 4096}};
    for (const auto& c : cases) {
        LogCapture logs;
        EXPECT_EQ(CreateDualQueue(c.count, c.size), nullptr) << c.count << " x " << c.size;
        EXPECT_TRUE(logs.Contains("CreateDualQueue failed, invalid pack count:")) << logs.Dump();
    }
}

// ---- ordered push ---------------------------------------------------------------

// Packs that carry a key in their first bytes, ordered by it.
uint32_t KeyOf(const unsigned char* pack) {
    // Reads the key through memcpy, so the pack needs no particular alignment for a uint32_t. The
    // key is in host byte order.
    uint32_t key = 0;
    std::memcpy(&key, pack, sizeof(key));
    return key;
}

bool KeyBefore(const unsigned char* a, const unsigned char* b) {
    // A strict less-than: equal keys are not "before" each other. This is why a late pack with an
    // equal key lines up behind the packs already queued.
    return KeyOf(a) < KeyOf(b);
}

// The full queue's keys, oldest first, as the consumer pops them.
std::vector<uint32_t> DrainKeys(DualQueue* pool) {
    // Pops until PopFullPack answers null. Each pack is released, so the pool is whole again
    // before it is destroyed. No start threshold is set on these pools, so null here means the
    // queue is empty.
    std::vector<uint32_t> keys;
    while (unsigned char* pack = PopFullPack(pool)) {
        keys.push_back(KeyOf(pack));
        ReleaseEmptyPack(pool, pack);
    }
    return keys;
}

// A late pack goes directly behind the nearest of the last maxPass + 1
// packs that need not leave after it; it never passes more, nor the head:
// failing that it goes to the tail as a plain push would.
TEST(DualQueue, OrderedPushPassesAtMostItsBoundAndNeverTheHead) {
    // Worked case, "beyond the bound": queued 1 4 5 6 7, key 2, maxPass 3. The last four packs are
    // 4 5 6 7, and each of them must leave after 2. Passing them all would exceed the bound, so 2
    // goes to the tail. With 1 4 5 6 and the same bound, 1 is within reach and 2 lands right
    // behind it.
    const struct {
        const char* name;
        std::vector<uint32_t> queued;
        uint32_t key;
        int32_t maxPass;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"empty queue", {}, 5, 8, {5}},
        {"in order", {1, 2, 3}, 4, 8, {1, 2, 3, 4}},
        {"one place late", {1, 2, 4}, 3, 8, {1, 2, 3, 4}},
        {"equal keys keep their arrival order", {1, 3, 3, 5}, 3, 8, {1, 3, 3, 3, 5}},
        {"just behind the head", {1, 4, 5, 6}, 2, 8, {1, 2, 4, 5, 6}},
        {"never in front of the head", {4, 5, 6}, 2, 8, {4, 5, 6, 2}},
        {"passes exactly the bound", {1, 4, 5, 6}, 2, 3, {1, 2, 4, 5, 6}},
        {"beyond the bound", {1, 4, 5, 6, 7}, 2, 3, {1, 4, 5, 6, 7, 2}},
        {"no passing", {1, 4}, 2, 0, {1, 4, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sixteen 4-byte packs, enough for the longest table row of five queued packs plus the
        // late one.
        DualQueue* pool = CreateDualQueue(16, sizeof(uint32_t));
        ASSERT_NE(pool, nullptr);
        for (uint32_t key : c.queued) {
            unsigned char* pack = GetEmptyPack(pool);
            std::memcpy(pack, &key, sizeof(key));
            ASSERT_EQ(PushFullPack(pool, pack), 0);
        }
        // The head is recorded before the ordered push, because the push may reorder anything
        // behind the head but must not put a pack in front of it.
        unsigned char* const head = FrontFullPack(pool);
        unsigned char* pack = GetEmptyPack(pool);
        std::memcpy(pack, &c.key, sizeof(c.key));
        ASSERT_EQ(PushFullPackOrdered(pool, pack, c.maxPass, &KeyBefore), 0);
        EXPECT_EQ(FullQueueSize(pool), static_cast<int>(c.queued.size() + 1));
        if (head != nullptr) {
            EXPECT_EQ(FrontFullPack(pool), head) << "the head a consumer looked at stays";
        }
        EXPECT_EQ(DrainKeys(pool), c.expected);
        DestroyDualQueue(&pool);
    }
}

// The same refusals as a plain push: a foreign pack, one no user holds.
TEST(DualQueue, OrderedPushRefusesWhatAPlainPushRefuses) {
    LogCapture logs;
    unsigned char outside[16] = {};
    EXPECT_EQ(PushFullPackOrdered(nullptr, outside, 8, &KeyBefore), -1);
    DualQueue* pool = CreateDualQueue(2, 16);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(PushFullPackOrdered(pool, nullptr, 8, &KeyBefore), -1);
    EXPECT_EQ(PushFullPackOrdered(pool, outside, 8, &KeyBefore), -1);
    EXPECT_TRUE(logs.Contains("PushFullPackOrdered failed,")) << logs.Dump();
    unsigned char* pack = GetEmptyPack(pool);
    std::memset(pack, 0, 16);
    ASSERT_EQ(PushFullPackOrdered(pool, pack, 8, &KeyBefore), 0);
    EXPECT_EQ(PushFullPackOrdered(pool, pack, 8, &KeyBefore), -1) << "already queued";
    EXPECT_TRUE(logs.Contains("is already free or queued!")) << logs.Dump();
    EXPECT_EQ(FullQueueSize(pool), 1);
    DestroyDualQueue(&pool);
}

// ---- several producers, one consumer ----------------------------------------

constexpr int kProducers = 4;
// Item values put the producer in bits 20 and up and the sequence in the low 20 bits, so
// kPerProducer must stay below 2^20.
constexpr int kPerProducer = 5000;

// Each item carries (producer, sequence); the consumer checks that every item
// arrives once and that each producer's items keep their order.
struct OrderChecker {
    // next[p] is the sequence expected next from producer p. It advances by one on every item,
    // match or not, so a lost or repeated item also spoils every later check for that producer.
    int next[kProducers] = {};
    int received = 0;
    // Every item is counted, even one out of order, so the consumer's loop still ends after
    // exactly kProducers * kPerProducer items.
    bool Accept(int producer, int sequence) {
        ++received;
        return sequence == next[producer]++;
    }
};

TEST(QueueThreads, SeveralProducersOneConsumerLoseNothing) {
    QueId queue = CreateQueue(64);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([queue, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // The sequence is stored as i + 1 so that no item is zero, which PopQueue would
                // report as empty. For example, producer 2's first item is 2 << 20 | 1.
                PushQueue(queue,
                          Tag(static_cast<uintptr_t>(p) << 20 | static_cast<uintptr_t>(i + 1)));
            }
        });
    }
    OrderChecker checker;
    bool inOrder = true;
    // The consumer spins on an empty queue instead of blocking, since PopQueue answers null rather
    // than waiting.
    while (checker.received < kProducers * kPerProducer) {
        unsigned char* item = PopQueue(queue);
        if (item == nullptr) {
            std::this_thread::yield();
            continue;
        }
        const uintptr_t value = reinterpret_cast<uintptr_t>(item);
        inOrder &=
            checker.Accept(static_cast<int>(value >> 20), static_cast<int>(value & 0xFFFFF) - 1);
    }
    for (auto& t : producers) {
        t.join();
    }
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(IsQueueEmpty(queue));
    DeleteQueue(&queue);
}

TEST(DualQueueThreads, PacksCirculateBetweenProducersAndConsumer) {
    constexpr int kPacks = 8;
    // Only 8 packs of 8 bytes serve 20000 items, so each pack makes many rounds between
    // GetEmptyPack, PushFullPack, PopFullPack and ReleaseEmptyPack.
    DualQueue* pool = CreateDualQueue(kPacks, 2 * sizeof(int));
    ASSERT_NE(pool, nullptr);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([pool, p] {
            for (int i = 0; i < kPerProducer;) {
                unsigned char* pack = GetEmptyPack(pool);
                if (pack == nullptr) {
                    std::this_thread::yield();  // exhausted: the consumer frees one soon
                    continue;
                }
                const int fields[2] = {p, i++};
                memcpy(pack, fields, sizeof(fields));
                // The pack was just taken from the free queue, so the push has no reason to refuse
                // it, and the result is not checked.
                PushFullPack(pool, pack);
            }
        });
    }
    OrderChecker checker;
    bool inOrder = true;
    std::set<unsigned char*> seen;
    while (checker.received < kProducers * kPerProducer) {
        unsigned char* pack = PopFullPack(pool);
        if (pack == nullptr) {
            std::this_thread::yield();
            continue;
        }
        int fields[2];
        memcpy(fields, pack, sizeof(fields));
        inOrder &= checker.Accept(fields[0], fields[1]);
        seen.insert(pack);
        ReleaseEmptyPack(pool, pack);
    }
    for (auto& t : producers) {
        t.join();
    }
    EXPECT_TRUE(inOrder);
    // Every pack the consumer saw is one of the pool's 8, so the set holds at most 8 addresses
    // however often the packs come back.
    EXPECT_LE(seen.size(), static_cast<size_t>(kPacks));
    // The producers are joined and the consumer released every pack it popped, so all 8 must be
    // back in the free queue.
    EXPECT_EQ(CurrentSize(pool->ptFreeQueue), kPacks) << "every pack is back in the free queue";
    DestroyDualQueue(&pool);
}

// A producer whose packs come a place late now and then, ordered on the way
// in, while the consumer looks at the head, reads it and pops it: the pack it
// pops is the one it looked at, and every pack comes out once.
TEST(DualQueueThreads, OrderedPushLeavesTheHeadTheConsumerLookedAt) {
    constexpr int kPacks = 16;
    // kItems is a multiple of 3, so the swapped keys of each triple still form exactly the numbers
    // 0 to kItems - 1.
    constexpr uint32_t kItems = 3 * 6000;  // whole triples: the keys are 0 .. kItems - 1
    DualQueue* pool = CreateDualQueue(kPacks, sizeof(uint32_t));
    ASSERT_NE(pool, nullptr);
    std::thread producer([pool] {
        for (uint32_t i = 0; i < kItems;) {
            unsigned char* pack = GetEmptyPack(pool);
            if (pack == nullptr) {
                std::this_thread::yield();
                continue;
            }
            const uint32_t key = i % 3 == 1 ? i + 1 : i % 3 == 2 ? i - 1 : i;  // 0 2 1 3 5 4 ...
            std::memcpy(pack, &key, sizeof(key));
            // Each late pack is only one place behind, so a pass bound of 8 always lets it return
            // to key order. The push result is not checked because the pack came straight from the
            // free queue.
            PushFullPackOrdered(pool, pack, 8, &KeyBefore);
            ++i;
        }
    });
    std::vector<int> seen(kItems, 0);
    bool samePack = true;
    for (uint32_t received = 0; received < kItems;) {
        unsigned char* head = FrontFullPack(pool);
        if (head == nullptr) {
            std::this_thread::yield();
            continue;
        }
        const uint32_t key = KeyOf(head);
        unsigned char* pack = PopFullPack(pool);
        // The producer pushes concurrently between the peek and the pop. If an ordered push ever
        // slipped a pack in front of the head, the pop would return a different pack than the one
        // just read.
        samePack &= pack == head;
        ++seen[key];
        ++received;
        ReleaseEmptyPack(pool, pack);
    }
    producer.join();
    EXPECT_TRUE(samePack);
    // A key outside 0 to kItems - 1 would index past seen, and a lost or doubled pack would leave
    // some count other than 1. All kItems entries must be exactly 1.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kItems));
    DestroyDualQueue(&pool);
}

}  // namespace
