// ctest-labels: threaded
#include <gtest/gtest.h>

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

unsigned char* Tag(uintptr_t value) {
    return reinterpret_cast<unsigned char*>(value);
}

class QueueTest : public ::testing::Test {
protected:
    void TearDown() override { DeleteQueue(&queue_); }
    QueId queue_ = CreateQueue(16);
};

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
    DualQueue* pool = CreateDualQueue(3, 100);
    ASSERT_NE(pool, nullptr);
    std::vector<unsigned char*> packs;
    for (int i = 0; i < 3; ++i) {
        packs.push_back(GetEmptyPack(pool));
        ASSERT_NE(packs.back(), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(packs.back()) % 8, 0u);
        memset(packs.back(), 0xA5, 100);  // whole pack writable (ASan checks the block)
    }
    EXPECT_EQ(packs[1] - packs[0], 104);
    EXPECT_EQ(packs[2] - packs[1], 104);
    EXPECT_EQ(GetEmptyPack(pool), nullptr) << "exhausted pool must answer null, not wait";

    EXPECT_EQ(ReleaseEmptyPack(pool, packs[1]), 0);
    EXPECT_EQ(GetEmptyPack(pool), packs[1]);
    EXPECT_EQ(GetEmptyPack(pool), nullptr);
    EXPECT_EQ(DestroyDualQueue(&pool), 0);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(DestroyDualQueue(&pool), -1);
    EXPECT_EQ(DestroyDualQueue(nullptr), -1);
}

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

    SetFullQueueInitSize(pool, 2);
    PushFullPack(pool, a);
    EXPECT_EQ(PopFullPack(pool), nullptr) << "start threshold applies to the full queue";
    PushFullPack(pool, b);
    EXPECT_EQ(PopFullPack(pool), a);
    DestroyDualQueue(&pool);
}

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

    DualQueue* pool = CreateDualQueue(2, 24);
    ASSERT_NE(pool, nullptr);
    unsigned char* pack = GetEmptyPack(pool);
    EXPECT_EQ(PushFullPack(pool, nullptr), -1);
    EXPECT_EQ(FullQueueSize(pool), 0);
    // Not the start of a pack of this pool: handing it out later would
    // corrupt foreign memory.
    EXPECT_EQ(ReleaseEmptyPack(pool, outside), -1);
    EXPECT_EQ(ReleaseEmptyPack(pool, pack + 4), -1);
    EXPECT_EQ(PushFullPack(pool, pack + 64), -1);  // one past the block
    EXPECT_TRUE(logs.Contains("is no pack of this pool!"));
    EXPECT_EQ(ReleaseEmptyPack(pool, pack), 0);
    // A foreign pointer that reached a pool's queue through the queue itself
    // comes out as it went in, and marks no pack.
    PushQueue(pool->ptFullQueue, outside);
    EXPECT_EQ(PopFullPack(pool), outside);
    EXPECT_EQ(ReleaseEmptyPack(pool, pack), -1) << "still free";
    DestroyDualQueue(&pool);
}

// A pack that no user holds must not enter a queue again: it would later be
// handed to two users at once.
TEST(DualQueue, RefusesPacksReleasedOrQueuedTwice) {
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
    EXPECT_EQ(logs.Count("is already free or queued!"), 4) << logs.Dump();
    EXPECT_EQ(FullQueueSize(pool), 1);
    EXPECT_EQ(CurrentSize(pool->ptFreeQueue), 1);

    ASSERT_EQ(PopFullPack(pool), pack);
    EXPECT_EQ(ReleaseEmptyPack(pool, pack), 0);
    EXPECT_EQ(GetEmptyPack(pool), never);
    EXPECT_EQ(GetEmptyPack(pool), pack);
    EXPECT_EQ(GetEmptyPack(pool), nullptr) << "each pack handed out once";
    DestroyDualQueue(&pool);
}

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

// ---- several producers, one consumer ----------------------------------------

constexpr int kProducers = 4;
constexpr int kPerProducer = 5000;

// Each item carries (producer, sequence); the consumer checks that every item
// arrives once and that each producer's items keep their order.
struct OrderChecker {
    int next[kProducers] = {};
    int received = 0;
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
                PushQueue(queue,
                          Tag(static_cast<uintptr_t>(p) << 20 | static_cast<uintptr_t>(i + 1)));
            }
        });
    }
    OrderChecker checker;
    bool inOrder = true;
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
    EXPECT_LE(seen.size(), static_cast<size_t>(kPacks));
    EXPECT_EQ(CurrentSize(pool->ptFreeQueue), kPacks) << "every pack is back in the free queue";
    DestroyDualQueue(&pool);
}

}  // namespace
