// ctest-labels: threaded
#include "SDPacketBufman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "LogCapture.h"

namespace {

// The log line a failed get writes, built from the fixture's pool size of 200 and the pool name
// "CSDRTPBase" checked in the layout test.
constexpr char kExhausted[] = "Packetbuffer with size 200 is exhausted for:CSDRTPBase";

// Each test gets a fresh pool of 200 buffers. Buffers taken through Get are kept in out_ so
// TearDown can release them before freeing the pool; otherwise PacketBufMan_Free would report them
// as still in use.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = PacketBufMan_CreateNew(200);
        ASSERT_NE(pool_, nullptr);
    }
    void TearDown() override {
        for (T_PacketBuffer* b : out_) {
            b->Release(b);
        }
        PacketBufMan_Free(pool_);
    }
    // Only non-null results are recorded, so failed gets in the exhaustion tests leave nothing for
    // TearDown to release.
    T_PacketBuffer* Get() {
        T_PacketBuffer* b = pool_->get(pool_);
        if (b != nullptr) {
            out_.push_back(b);
        }
        return b;
    }
    // stat fills two ints. Slot 0 is the free count (199 after one get of 200), and slot 1 is the
    // high-water mark of buffers out at once.
    int32_t FreeCount() {
        int32_t stat[2] = {};
        pool_->stat(pool_, stat);
        return stat[0];
    }
    int32_t HighWater() {
        int32_t stat[2] = {};
        pool_->stat(pool_, stat);
        return stat[1];
    }
    // Releases a buffer that the test took with Get() for good.
    void GiveBack(T_PacketBuffer* b) {
        // Removing the buffer from out_ first keeps TearDown from releasing it a second time.
        std::erase(out_, b);
        b->Release(b);
    }

    PacketBufMan* pool_ = nullptr;
    std::vector<T_PacketBuffer*> out_;
};

// The header room starts at the len field, MAX_HEADER_LEN bytes before the payload, and the
// reserve array ends exactly at the payload. A pooled buffer has capacity 2048, starts with one
// reference and points back to its pool.
TEST(PacketBufferLayout, HeaderRoomIsTheFortyEightBytesBeforeThePayload) {
    PacketBufMan* pool = PacketBufMan_CreateNew(1);
    ASSERT_NE(pool, nullptr);
    T_PacketBuffer* b = pool->get(pool);
    EXPECT_EQ(PacketBuffer_HeaderRoom(b) + MAX_HEADER_LEN, b->payload);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&b->len), PacketBuffer_HeaderRoom(b));
    EXPECT_EQ(b->reserve + sizeof(b->reserve), b->payload);
    EXPECT_EQ(b->capacity, 2048);
    EXPECT_EQ(b->refCount, 1);
    EXPECT_EQ(b->owner, pool);
    EXPECT_STREQ(pool->name, "CSDRTPBase");
    b->Release(b);
    PacketBufMan_Free(pool);
}

// Failures are counted in a row. The 201st get is failure 1 and logs; gets 202 to 500 are failures
// 2 to 300 and stay silent; the 501st is failure 301 and logs again.
TEST_F(PoolTest, ExhaustionIsLoggedOnTheFirstAndEveryThreeHundredthFailure) {
    LogCapture logs;
    for (int i = 0; i < 200; ++i) {
        ASSERT_NE(Get(), nullptr) << i;
    }
    EXPECT_EQ(FreeCount(), 0);
    EXPECT_EQ(Get(), nullptr);  // 201st
    EXPECT_EQ(logs.Count(kExhausted), 1);
    for (int i = 202; i <= 500; ++i) {
        EXPECT_EQ(Get(), nullptr);
    }
    EXPECT_EQ(logs.Count(kExhausted), 1);
    EXPECT_EQ(Get(), nullptr);  // 501st: the 301st failure in a row
    EXPECT_EQ(logs.Count(kExhausted), 2);

    // A success restarts the counting: the next failure logs at once.
    GiveBack(out_.back());
    EXPECT_NE(Get(), nullptr);
    EXPECT_EQ(Get(), nullptr);
    EXPECT_EQ(logs.Count(kExhausted), 3);
}

// The count of failures in a row starts again far below the int limit; the
// log cadence must not notice.
TEST_F(PoolTest, ExhaustionCadenceSurvivesALongEmptySpell) {
    for (int i = 0; i < 200; ++i) {
        ASSERT_NE(Get(), nullptr);
    }
    LogCapture logs;
    constexpr int kFailures = 300 * 1000 + 301;
    for (int i = 0; i < kFailures; ++i) {
        // The raw get bypasses Get, so none of these failures is recorded in out_.
        pool_->get(pool_);
    }
    EXPECT_EQ(logs.Count(kExhausted), kFailures / 300 + 1);
}

// Both a buffer owned by another pool and an unpooled one (owner null) are refused and logged.
// Neither the free count nor the buffer's refCount changes.
TEST_F(PoolTest, ReleaseRefusesBuffersOfAnotherPool) {
    PacketBufMan* other = PacketBufMan_CreateNew(2);
    ASSERT_NE(other, nullptr);
    T_PacketBuffer* foreign = other->get(other);
    T_PacketBuffer* staging = PacketBuffer_New();
    LogCapture logs;
    pool_->release(pool_, foreign);
    pool_->release(pool_, staging);
    EXPECT_EQ(FreeCount(), 200);
    EXPECT_EQ(foreign->refCount, 1) << "still held by its own pool's holder";
    EXPECT_EQ(logs.Count("does not belong to:CSDRTPBase!"), 2);
    // Through its own Release the buffer goes back to its owner, so that pool is full again with 2
    // free.
    foreign->Release(foreign);
    int32_t stat[2] = {};
    other->stat(other, stat);
    EXPECT_EQ(stat[0], 2);
    PacketBuffer_Delete(staging);
    PacketBufMan_Free(other);
}

// A buffer rejoins the free list only when its count drops to 0. At 0, Release and AddRef do
// nothing, so a stray release cannot queue the same buffer twice.
TEST_F(PoolTest, ReferenceCounting) {
    T_PacketBuffer* b = pool_->get(pool_);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(FreeCount(), 199);

    b->AddRef(b);  // a second holder
    EXPECT_EQ(b->refCount, 2);
    b->Release(b);
    EXPECT_EQ(FreeCount(), 199) << "back only on the last release";
    b->Release(b);
    EXPECT_EQ(FreeCount(), 200);

    b->Release(b);  // a stray second release finds the count at 0
    EXPECT_EQ(FreeCount(), 200);
    EXPECT_EQ(b->refCount, 0);
    b->AddRef(b);  // a buffer back in its pool stays there
    EXPECT_EQ(b->refCount, 0);

    // The free list holds the buffer once: draining the pool sees 200 distinct buffers.
    std::vector<T_PacketBuffer*> all;
    for (int i = 0; i < 200; ++i) {
        all.push_back(Get());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
    EXPECT_EQ(Get(), nullptr);
}

// With 199 buffers out, the released a is the only free one, so the next get returns it.
TEST_F(PoolTest, ReleasedBuffersAreReusedLast) {
    T_PacketBuffer* a = pool_->get(pool_);
    for (int i = 0; i < 199; ++i) {
        Get();
    }
    a->Release(a);
    T_PacketBuffer* again = Get();
    EXPECT_EQ(again, a);
    // Only once every other buffer has cycled does a released one come back.
    GiveBack(out_[0]);
    GiveBack(again);
    EXPECT_NE(Get(), a);
    EXPECT_EQ(Get(), a);
}

// Five out at once sets the mark. After three are released and two more taken, four are out (196
// free), and the mark stays at 5.
TEST_F(PoolTest, HighWaterMark) {
    std::vector<T_PacketBuffer*> taken;
    for (int i = 0; i < 5; ++i) {
        taken.push_back(pool_->get(pool_));
    }
    for (int i = 0; i < 3; ++i) {
        taken[i]->Release(taken[i]);
    }
    EXPECT_EQ(HighWater(), 5);
    Get();
    Get();
    EXPECT_EQ(HighWater(), 5);
    EXPECT_EQ(FreeCount(), 196);  // 4 out
    taken[3]->Release(taken[3]);
    taken[4]->Release(taken[4]);
}

// Only payloadLen and headerLen are reset on get; seq keeps its old 77, so a caller must set every
// other field itself.
TEST_F(PoolTest, GetResetsLengthsOnly) {
    T_PacketBuffer* b = pool_->get(pool_);
    b->payloadLen = 100;
    b->headerLen = 20;
    b->seq = 77;
    b->Release(b);
    for (int i = 0; i < 199; ++i) {
        Get();
    }
    T_PacketBuffer* again = Get();
    ASSERT_EQ(again, b);
    EXPECT_EQ(again->payloadLen, 0);
    EXPECT_EQ(again->headerLen, 0);
    EXPECT_EQ(again->seq, 77);
}

// An unpooled buffer has capacity 1504, no owner and a count of 0. Release and AddRef leave it
// alone, and it must be freed with PacketBuffer_Delete.
TEST(PacketBufferUnpooled, ReleaseAndAddRefLeaveItAlone) {
    T_PacketBuffer* staging = PacketBuffer_New();
    ASSERT_NE(staging, nullptr);
    EXPECT_EQ(staging->capacity, 1504);
    EXPECT_EQ(staging->owner, nullptr);
    EXPECT_EQ(staging->refCount, 0);
    staging->Release(staging);
    staging->AddRef(staging);
    EXPECT_EQ(staging->refCount, 0);
    PacketBuffer_Delete(staging);

    // InitHeader formats caller-owned memory of PacketBuffer_AllocSize(capacity) bytes and
    // installs the default Release.
    alignas(8) static uint8_t raw[PacketBuffer_AllocSize(64)];
    T_PacketBuffer* own = PacketBuffer_InitHeader(reinterpret_cast<T_PacketBuffer*>(raw), 64);
    EXPECT_EQ(own->capacity, 64);
    EXPECT_EQ(own->Release, PacketBuffer_Release);
    EXPECT_EQ(PacketBuffer_InitHeader(nullptr, 64), nullptr);
}

// Each entry point accepts null without crashing. Init on null returns -1 and logs, and a pool of
// 0 buffers is not created.
TEST(PacketBufferPool, NullPoolAndNullBuffer) {
    EXPECT_EQ(getFreePacketBuffer(nullptr), nullptr);
    PacketBufMan_Release(nullptr, nullptr);
    PacketBufMan_Stat(nullptr, nullptr);
    PacketBufMan_Free(nullptr);
    PacketBuffer_Release(nullptr);
    LogCapture logs;
    EXPECT_EQ(PacketBufMan_Init(nullptr, 5), -1);
    EXPECT_TRUE(logs.Contains("PacketBufMan_Init failed forCSDRTPBase!"));
    EXPECT_EQ(PacketBufMan_CreateNew(0), nullptr);
}

// Fails the allocation with the given number (1-based), counting every call.
std::atomic<int> g_allocCalls{0};
std::atomic<int> g_failAt{0};
// Every call is counted, so exactly the failAt-th allocation fails and all others go to
// std::calloc.
void* FailingCalloc(size_t count, size_t size) {
    return ++g_allocCalls == g_failAt ? nullptr : std::calloc(count, size);
}

struct AllocFailure {
    int failAt;  // allocation number: 1 = the pool record, 2 = the first buffer, ...
    const char* message;
};

// Allocation 1 is the pool record and allocation n+1 is buffer n. The case failing at 8 therefore
// hits the seventh buffer, as its message says.
TEST(PacketBufferPool, FailedAllocationFailsCreateAndFreesWhatWasMade) {
    const AllocFailure cases[] = {
        {1, "calloc return null when PacketBufMan_CreateNew!"},
        {2, "calloc the first packetbuffer return null when PacketBufMan_Init:CSDRTPBase!"},
        {8, "calloc the 7 packetbuffer return null when PacketBufMan_Init:CSDRTPBase!"},
    };
    for (const AllocFailure& c : cases) {
        LogCapture logs;
        g_allocCalls = 0;
        g_failAt = c.failAt;
        PacketBuf_SetCallocForTest(FailingCalloc);
        // The leak check of the sanitizer build proves that the six buffers
        // made before the failure are freed.
        EXPECT_EQ(PacketBufMan_CreateNew(10), nullptr);
        // The default allocator is restored before the next case and before any other test
        // allocates.
        PacketBuf_SetCallocForTest(nullptr);
        EXPECT_TRUE(logs.Contains(c.message)) << logs.Dump();
        // A failed create frees its partial buffers without going through the still-in-use report.
        EXPECT_FALSE(logs.Contains("still in use"));
    }
}

TEST(PacketBufferPool, FreeWithBuffersStillOutIsLogged) {
    PacketBufMan* pool = PacketBufMan_CreateNew(3);
    T_PacketBuffer* held = pool->get(pool);
    LogCapture logs;
    PacketBufMan_Free(pool);
    EXPECT_TRUE(
        logs.Contains("PacketBufMan_Free: 1 of 3 packetbuffers still in use for:CSDRTPBase!"));
    // The held buffer cannot go through Release because its pool is gone, so it is freed directly.
    std::free(held);  // the holder's buffer outlived its pool on purpose
}

// Each thread holds at most one buffer at a time and drops both references before taking the next.
// That keeps the high-water mark at or below the thread count and leaves all 64 buffers free at
// the end.
TEST(PacketBufferPool, BuffersMoveBetweenThreads) {
    PacketBufMan* pool = PacketBufMan_CreateNew(64);
    ASSERT_NE(pool, nullptr);
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([pool, &taken] {
            for (int i = 0; i < kRounds; ++i) {
                T_PacketBuffer* b = pool->get(pool);
                if (b == nullptr) {
                    continue;
                }
                ++taken;
                b->AddRef(b);
                b->payloadLen = i;
                b->Release(b);
                b->Release(b);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    int32_t stat[2] = {};
    pool->stat(pool, stat);
    EXPECT_EQ(stat[0], 64);
    EXPECT_LE(stat[1], kThreads);
    // At least some gets must have succeeded, or the loop would have exercised nothing.
    EXPECT_GT(taken.load(), 0);
    PacketBufMan_Free(pool);
}

}  // namespace
