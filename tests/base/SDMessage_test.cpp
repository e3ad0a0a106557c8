// ctest-labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "SDMessage.h"

namespace {

// A generous bound that only a hang reaches; nothing waits for it normally.
constexpr auto kHangGuard = std::chrono::seconds(30);

// Records what a worker's handler saw. The handler can be held at a gate so
// that a test can fill the worker's queue while it is busy.
class Recorder {
public:
    // Called on the worker thread for each message. It sets entered_ and wakes waiters before
    // blocking on the gate, so WaitEntered can return while the handler is still inside. The
    // message is appended only after the gate opens. While a handler waits here, the worker takes
    // nothing else off its queue, so a test can fill that queue on purpose.
    void Record(std::string message, void* user) {
        std::unique_lock<std::mutex> lock(lock_);
        entered_ = true;
        changed_.notify_all();
        // The wait releases lock_, so OpenGate, WaitEntered and the accessors can run while the
        // handler is held.
        changed_.wait(lock, [this] { return gateOpen_; });
        messages_.push_back(std::move(message));
        users_.push_back(user);
        threads_.push_back(std::this_thread::get_id());
        // This second notify wakes WaitCount now that messages_ has grown. The first notify woke
        // only those waiting for entered_.
        changed_.notify_all();
    }
    // Clearing entered_ makes the next WaitEntered wait for a fresh handler call. Otherwise it
    // would see one from an earlier burst, which matters when a test closes the gate more than
    // once. Nothing waits for a gate to close, so there is no notify here.
    void CloseGate() {
        std::lock_guard<std::mutex> lock(lock_);
        gateOpen_ = false;
        entered_ = false;
    }
    // notify_all releases every handler blocked in Record, not just one.
    void OpenGate() {
        std::lock_guard<std::mutex> lock(lock_);
        gateOpen_ = true;
        changed_.notify_all();
    }
    // Returns false only when kHangGuard runs out. Tests ASSERT on the result, so a hang fails the
    // test instead of blocking the suite.
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, kHangGuard, [this] { return entered_; });
    }
    // Uses >= rather than == so the wait still ends if more messages arrive than the caller
    // counted.
    bool WaitCount(size_t count) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, kHangGuard, [&] { return messages_.size() >= count; });
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the worker thread
    // keeps appending.
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(lock_);
        return messages_;
    }
    std::vector<void*> Users() {
        std::lock_guard<std::mutex> lock(lock_);
        return users_;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(lock_);
        return threads_;
    }

    // Has the shape of the plain-buffer callback the worker takes. user must point to a Recorder.
    // The length bytes are copied into a string at once, so what is recorded is exactly what the
    // worker passed in. Always returns 0.
    static int OnData(int length, unsigned char* data, void* user) {
        Recorder* self = static_cast<Recorder*>(user);
        self->Record(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length)), user);
        return 0;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    // Starts open, so tests that never close the gate get handlers that return at once.
    bool gateOpen_ = true;
    bool entered_ = false;
    std::vector<std::string> messages_;
    std::vector<void*> users_;
    std::vector<std::thread::id> threads_;
};

// Posts the bytes of text without a terminator. It returns the worker's answer, which the tests
// treat as 1 for accepted and 0 for refused.
int Post(CSDMessage2& worker, const std::string& text) {
    return worker.PostPackMessage(static_cast<int>(text.size()),
                                  reinterpret_cast<const unsigned char*>(text.data()));
}

// ---- CSDThreadProcessData2 ----------------------------------------------------

TEST(ThreadProcessData2, DeliversCopiesInOrderOnItsOwnThread) {
    Recorder recorder;
    CSDThreadProcessData2 worker(&Recorder::OnData, &recorder);
    char buffer[16];
    for (const char* text : {"first", "second", "third!"}) {
        strcpy(buffer, text);
        EXPECT_EQ(worker.PostPackMessage(static_cast<int>(strlen(buffer)),
                                         reinterpret_cast<unsigned char*>(buffer)),
                  1);
        memset(buffer, 'X', sizeof(buffer));  // the caller may reuse its buffer at once
    }
    // Waits until the worker thread has delivered all three messages before reading what was
    // recorded.
    ASSERT_TRUE(recorder.WaitCount(3));
    EXPECT_EQ(recorder.Messages(), (std::vector<std::string>{"first", "second", "third!"}));
    for (void* user : recorder.Users()) {
        EXPECT_EQ(user, &recorder);
    }
    // Every handler call must run on the worker's thread, never on the posting thread.
    for (std::thread::id id : recorder.Threads()) {
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(ThreadProcessData2, FullRingDropsItsOldestMessage) {
    Recorder recorder;
    CSDThreadProcessData2 worker(&Recorder::OnData, &recorder);
    // The gate is closed before the first post, so the handler for "busy" blocks. That keeps the
    // ring from draining while it is filled.
    recorder.CloseGate();
    ASSERT_EQ(Post(worker, "busy"), 1);
    ASSERT_TRUE(recorder.WaitEntered());  // the handler holds "busy"; the ring is empty
    // Exactly SD_MESSAGE2_QUEUE_LEN posts fill the ring. Each is still accepted.
    for (int i = 0; i < SD_MESSAGE2_QUEUE_LEN; ++i) {
        ASSERT_EQ(Post(worker, "m" + std::to_string(i)), 1);
    }
    LogCapture logs;
    // The overflowing post is accepted, not refused. The test expects exactly one log line and the
    // loss of the oldest queued message.
    EXPECT_EQ(Post(worker, "newest"), 1);
    // The log text names size 4096, so this test relies on SD_MESSAGE2_QUEUE_LEN being 4096.
    EXPECT_EQ(logs.Count("Queue(size:4096) is full, just drop the front packs"), 1) << logs.Dump();
    recorder.OpenGate();

    // With a length of 4096, 4097 messages arrive: seen[0] is "busy", seen[k] is "mk" for k from 1
    // to 4095, and seen[4096] is "newest".
    ASSERT_TRUE(recorder.WaitCount(1 + SD_MESSAGE2_QUEUE_LEN));
    const std::vector<std::string> seen = recorder.Messages();
    ASSERT_EQ(seen.size(), 1u + SD_MESSAGE2_QUEUE_LEN);
    EXPECT_EQ(seen[0], "busy");
    EXPECT_EQ(seen[1], "m1") << "m0 was the oldest queued message and is dropped";
    EXPECT_EQ(seen[SD_MESSAGE2_QUEUE_LEN - 1], "m" + std::to_string(SD_MESSAGE2_QUEUE_LEN - 1));
    EXPECT_EQ(seen.back(), "newest");
}

TEST(ThreadProcessData2, PostsAfterCloseAreRefusedSilentlyAndCreateRestarts) {
    Recorder recorder;
    CSDThreadProcessData2 worker(&Recorder::OnData, &recorder);
    // Close on an idle worker. The post after it must return 0 and must log nothing.
    worker.Close();
    LogCapture logs;
    EXPECT_EQ(Post(worker, "late"), 0);
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();

    // Create after Close starts the worker again. A second Create while it runs returns 0 and logs
    // the queue length.
    ASSERT_EQ(worker.Create(), 1);
    EXPECT_EQ(worker.Create(), 0) << "a running worker refuses a second create";
    EXPECT_TRUE(logs.Contains("CSDMessage::Create failed! nMsgQueueLen:4096"));
    EXPECT_EQ(Post(worker, "again"), 1);
    ASSERT_TRUE(recorder.WaitCount(1));
    EXPECT_EQ(recorder.Messages()[0], "again");
}

TEST(ThreadProcessData2, RefusesInvalidLengths) {
    Recorder recorder;
    CSDThreadProcessData2 worker(&Recorder::OnData, &recorder);
    const unsigned char byte = 0;
    // The cases are a negative length, INT32_MIN, one past SD_MESSAGE_MAX_LENGTH, and a non-zero
    // length with null data. Each must be refused with a log line.
    const struct {
        int length;
        const unsigned char* data;
    } cases[] = {{-1, &byte}, {INT32_MIN, &byte}, {SD_MESSAGE_MAX_LENGTH + 1, &byte}, {5, nullptr}};
    for (const auto& c : cases) {
        LogCapture logs;
        EXPECT_EQ(worker.PostPackMessage(c.length, c.data), 0) << c.length;
        EXPECT_TRUE(logs.Contains("PostPackMessage refused, invalid message len:")) << c.length;
    }
    // A zero length with null data is accepted and arrives as an empty string.
    EXPECT_EQ(worker.PostPackMessage(0, nullptr), 1) << "an empty message is still a message";
    ASSERT_TRUE(recorder.WaitCount(1));
    EXPECT_EQ(recorder.Messages()[0], "");
}

TEST(ThreadProcessData2, DestructionFreesQueuedMessagesWithoutTheCallback) {
    Recorder recorder;
    auto worker = std::make_unique<CSDThreadProcessData2>(&Recorder::OnData, &recorder);
    recorder.CloseGate();
    ASSERT_EQ(Post(*worker, "busy"), 1);
    ASSERT_TRUE(recorder.WaitEntered());
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Post(*worker, "queued"), 1);
    }
    CSDThreadProcessData2* raw = worker.get();
    // The destructor blocks while the handler is held at the gate, so reset runs on its own
    // thread. The test thread waits for IsClosed and only then opens the gate.
    std::thread destroyer([&worker] { worker.reset(); });
    // The handler blocks the destruction; release it once the close has begun.
    while (!raw->IsClosed()) {
        std::this_thread::yield();
    }
    recorder.OpenGate();
    destroyer.join();
    // Only "busy" reaches the handler. The ten queued messages are released without being
    // delivered.
    EXPECT_EQ(recorder.Messages(), std::vector<std::string>{"busy"});
}

// A handler that outlasts the stop budget (a callback that blocks) does not
// hold Close up: Close returns after the budget, nothing more is handed to
// the handler, and a new start is refused until it has returned.
TEST(ThreadProcessData2, CloseReturnsAfterTheStopBudgetWhileAHandlerBlocks) {
    Recorder recorder;
    CSDThreadProcessData2 worker(&Recorder::OnData, &recorder);
    recorder.CloseGate();
    ASSERT_EQ(Post(worker, "slow"), 1);
    ASSERT_EQ(Post(worker, "queued"), 1);
    ASSERT_TRUE(recorder.WaitEntered());
    LogCapture logs;
    // The gate is still closed, so the handler is blocked. Close must still return, and it logs
    // the force close.
    worker.Close();
    EXPECT_TRUE(logs.Contains("force close is call")) << logs.Dump();
    // Create is refused while the last handler is still running.
    EXPECT_EQ(worker.Create(), 0);  // its last handler still runs
    recorder.OpenGate();
    // After the gate opens, this second Close joins the loop that has now returned.
    worker.Close();  // joins the loop that has returned
    // "queued" was never handed over, because Close stopped delivery before it.
    EXPECT_EQ(recorder.Messages(), std::vector<std::string>{"slow"});
    EXPECT_EQ(worker.Create(), 1);
}

// A handler may close its own worker (an owner stopping from inside its
// callback): that close cannot join its own thread and must not hang; the
// owner's close afterwards joins it.
TEST(ThreadProcessData2, HandlerClosingItsOwnWorkerDoesNotHang) {
    // The test sets worker before the first post, and the handler reads it. calls is atomic
    // because the worker thread writes it and the test thread reads it.
    struct Context {
        CSDThreadProcessData2* worker = nullptr;
        std::atomic<int> calls{0};
    } context;
    auto handler = [](int, unsigned char*, void* user) {
        Context* ctx = static_cast<Context*>(user);
        ctx->calls.fetch_add(1);
        // This Close runs on the worker's own thread, inside its handler.
        ctx->worker->Close();
        return 0;
    };
    CSDThreadProcessData2 worker(handler, &context);
    context.worker = &worker;
    ASSERT_EQ(Post(worker, "stop"), 1);
    while (!worker.IsClosed()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(Post(worker, "after"), 0);
    // Create is refused because the self-closed thread has not been joined yet.
    EXPECT_EQ(worker.Create(), 0) << "not joined yet";
    worker.Close();  // joins the thread after the loop's last turn
    EXPECT_EQ(context.calls.load(), 1);
    EXPECT_EQ(worker.Create(), 1) << "a self-closed worker can run again";
}

// Several producers post while the owner closes: after Close returns no
// handler runs and no post is accepted (run under ThreadSanitizer).
TEST(ThreadProcessData2, PostsRacingCloseStopAtTheClose) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 3000;
    std::atomic<int> delivered{0};
    struct Context {
        std::atomic<int>* delivered;
        std::vector<int> next = std::vector<int>(kProducers, 0);
        bool inOrder = true;
    } context{&delivered};
    auto handler = [](int length, unsigned char* data, void* user) {
        Context* ctx = static_cast<Context*>(user);
        int fields[2];
        EXPECT_EQ(length, static_cast<int>(sizeof(fields)));
        memcpy(fields, data, sizeof(fields));
        // Each producer's sequence numbers must never go backwards. Gaps are allowed: 12000 posts
        // exceed the ring, and a full ring drops its oldest message. next is touched only by the
        // handler, which runs on the single worker thread.
        ctx->inOrder &= fields[1] > ctx->next[fields[0]] - 1;  // never backwards
        ctx->next[fields[0]] = fields[1] + 1;
        ctx->delivered->fetch_add(1);
        return 0;
    };
    CSDThreadProcessData2 worker(handler, &context);
    std::atomic<bool> closed{false};
    std::atomic<int> acceptedAfterClose{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                const int fields[2] = {p, i};
                // closed is read before posting. An accepted post is counted as "after close" only
                // if the close had already returned before the post began.
                const bool wasClosed = closed.load();
                if (worker.PostPackMessage(sizeof(fields),
                                           reinterpret_cast<const unsigned char*>(fields)) == 1 &&
                    wasClosed) {
                    acceptedAfterClose.fetch_add(1);
                }
            }
        });
    }
    // Waits until a quarter of the 12000 messages (3000) have been delivered, so the close lands
    // in the middle of the stream.
    while (delivered.load() < kProducers * kPerProducer / 4) {
        std::this_thread::yield();
    }
    worker.Close();
    closed = true;
    // This snapshot, taken right after Close, must still equal the final count. That means no
    // handler ran after Close returned.
    const int deliveredAtClose = delivered.load();
    for (auto& t : producers) {
        t.join();
    }
    EXPECT_EQ(delivered.load(), deliveredAtClose);
    EXPECT_EQ(acceptedAfterClose.load(), 0);
    EXPECT_TRUE(context.inOrder);
}

TEST(ThreadProcessData2, SeveralProducersOneWorkerDeliverEverythingInProducerOrder) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 800;  // 3200 in all: below the ring, so nothing is dropped
    Recorder recorder;
    CSDThreadProcessData2 worker(&Recorder::OnData, &recorder);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // The return value is ignored. The 3200 messages fit in the ring, so none is
                // expected to be dropped.
                Post(worker, std::to_string(p) + ":" + std::to_string(i));
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    ASSERT_TRUE(recorder.WaitCount(kProducers * kPerProducer));
    std::vector<int> next(kProducers, 0);
    for (const std::string& message : recorder.Messages()) {
        // Each message is "p:i". For each producer, i must arrive as 0, 1, 2 and so on with no
        // gaps.
        const int producer = std::stoi(message.substr(0, message.find(':')));
        EXPECT_EQ(std::stoi(message.substr(message.find(':') + 1)), next[producer]++);
    }
}

// The copies of handled messages serve later posts: bursts of messages of
// every size, shorter and longer than the copies kept, arrive intact.
TEST(ThreadProcessData2, ReusedCopiesCarryEachMessageIntact) {
    Recorder recorder;
    CSDThreadProcessData2 worker(&Recorder::OnData, &recorder);
    std::vector<std::string> sent;
    // The lengths sit on both sides of 2048 and include 0. Short and long messages alternate, so a
    // reused copy must carry each one at its own length.
    const size_t lengths[] = {0, 1, 100, 999, 2047, 2048, 2049, 5000, 3, 1500};
    for (int burst = 0; burst < 3; ++burst) {
        recorder.CloseGate();
        sent.push_back("gate");
        ASSERT_EQ(Post(worker, sent.back()), 1);
        ASSERT_TRUE(recorder.WaitEntered());  // the rest of the burst queues up
        for (size_t length : lengths) {
            // The fill letter changes with the message's position, so content from a mixed-up copy
            // would show in the comparison.
            sent.push_back(std::string(length, static_cast<char>('a' + sent.size() % 26)));
            ASSERT_EQ(Post(worker, sent.back()), 1);
        }
        recorder.OpenGate();
        ASSERT_TRUE(recorder.WaitCount(sent.size()));
    }
    EXPECT_EQ(recorder.Messages(), sent);
}

// ---- CSDThreadProcessData: priorities ------------------------------------------

struct PackLog {
    Recorder recorder;
    std::vector<int32_t> priorities;  // as each delivered copy carried it
    std::mutex lock;

    // The payload sits right after the header, at pack + 1, and is length bytes long. The priority
    // is recorded under a separate lock before Record, because Record may block at the gate.
    static int Dispatch(T_MsgPackHead* pack, void* owner) {
        PackLog* self = static_cast<PackLog*>(owner);
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->priorities.push_back(pack->priority);
        }
        self->recorder.Record(std::string(reinterpret_cast<char*>(pack + 1), pack->length), owner);
        return 0;
    }
};

// Puts a header and up to 16 payload bytes side by side. The static_assert below checks that the
// payload starts right where pack + 1 points. The text must fit in 16 bytes.
struct PackBuffer {
    T_MsgPackHead head{};
    char payload[16] = {};

    PackBuffer(int32_t priority, const char* text) {
        head.msgId = 7;
        head.priority = priority;
        head.length = static_cast<uint32_t>(strlen(text));
        memcpy(payload, text, head.length);
    }
};
static_assert(offsetof(PackBuffer, payload) == sizeof(T_MsgPackHead));

TEST(ThreadProcessData, ServesPriorityZeroFirstAndOutOfRangeAsThree) {
    PackLog log;
    CSDThreadProcessData worker(&PackLog::Dispatch, &log, 5);
    log.recorder.CloseGate();
    PackBuffer busy(0, "busy");
    ASSERT_EQ(worker.PostPackMessage(&busy.head), 1);
    ASSERT_TRUE(log.recorder.WaitEntered());
    // Posted as 3, 0, 2, 7 and expected as 0, 2, 3, 7. Priority 0 is served first, and 7 is filed
    // as priority 3, behind p3.
    PackBuffer p3(3, "p3"), p0(0, "p0"), p2(2, "p2"), p7(7, "p7");
    for (PackBuffer* pack : {&p3, &p0, &p2, &p7}) {
        EXPECT_EQ(worker.PostPackMessage(&pack->head), 1);
    }
    // Together with the check on the delivered priority below, this shows the worker copies the
    // pack before it rewrites the caller's out-of-range priority.
    EXPECT_EQ(p7.head.priority, 3) << "the caller's header is rewritten";
    log.recorder.OpenGate();
    ASSERT_TRUE(log.recorder.WaitCount(5));
    EXPECT_EQ(log.recorder.Messages(), (std::vector<std::string>{"busy", "p0", "p2", "p3", "p7"}));
    std::lock_guard<std::mutex> guard(log.lock);
    EXPECT_EQ(log.priorities.back(), 7) << "the copy keeps the value that was posted";
}

TEST(ThreadProcessData, FullPriorityRingRefusesOthersStillAccepted) {
    PackLog log;
    CSDThreadProcessData worker(&PackLog::Dispatch, &log, 0);
    log.recorder.CloseGate();
    PackBuffer busy(0, "busy");
    ASSERT_EQ(worker.PostPackMessage(&busy.head), 1);
    ASSERT_TRUE(log.recorder.WaitEntered());
    PackBuffer one(1, "one");
    // Fills the priority-1 queue to SD_MESSAGE_PRIORITY_QUEUE_LEN. The next post at that priority
    // is refused, not made room for by dropping.
    for (int i = 0; i < SD_MESSAGE_PRIORITY_QUEUE_LEN; ++i) {
        ASSERT_EQ(worker.PostPackMessage(&one.head), 1);
    }
    LogCapture logs;
    EXPECT_EQ(worker.PostPackMessage(&one.head), 0);
    EXPECT_TRUE(logs.Contains("PostPackMessage failed, Queue is already full!"));
    PackBuffer two(2, "two");
    // Priority 2 has its own queue, so this post is still accepted while priority 1 is full.
    EXPECT_EQ(worker.PostPackMessage(&two.head), 1);
    log.recorder.OpenGate();
    // The count is 2 + SD_MESSAGE_PRIORITY_QUEUE_LEN: "busy", every "one", and "two", which is
    // served last.
    ASSERT_TRUE(log.recorder.WaitCount(2 + SD_MESSAGE_PRIORITY_QUEUE_LEN));
    EXPECT_EQ(log.recorder.Messages().back(), "two");
}

TEST(ThreadProcessData, RefusesAfterCloseAndAbsurdLengths) {
    PackLog log;
    CSDThreadProcessData worker(&PackLog::Dispatch, &log, 0);
    LogCapture logs;
    // A null pack is refused.
    EXPECT_EQ(worker.PostPackMessage(nullptr), 0);
    PackBuffer corrupt(1, "x");
    corrupt.head.length = 0xFFFFFFF0u;  // far beyond the buffer behind the header
    EXPECT_EQ(worker.PostPackMessage(&corrupt.head), 0);
    // The refusal log prints the length as unsigned decimal; 0xFFFFFFF0 is 4294967280.
    EXPECT_TRUE(logs.Contains("PostPackMessage failed, invalid pack len:4294967280!"));
    worker.Close();
    PackBuffer late(1, "late");
    EXPECT_EQ(worker.PostPackMessage(&late.head), 0);
    EXPECT_TRUE(logs.Contains("PostPackMessage failed, is already closed!"));
    // Nothing was delivered: every post above was refused.
    EXPECT_TRUE(log.recorder.Messages().empty());
}

// A handler that closes its own worker leaves a loop that ends only when the
// handler returns. A create before the owner's close must be refused: that
// loop would otherwise take over the new queues and the create would wait
// for it for ever.
TEST(ThreadProcessData, CreateAfterASelfCloseWaitsForTheOwnersClose) {
    struct Context {
        CSDThreadProcessData* worker = nullptr;
        std::atomic<bool> closeOnce{true};
        Recorder recorder;
    } context;
    auto dispatch = [](T_MsgPackHead* pack, void* owner) {
        Context* ctx = static_cast<Context*>(owner);
        // exchange lets only the first dispatch call Close. Later dispatches after the restart
        // just record.
        if (ctx->closeOnce.exchange(false)) {
            ctx->worker->Close();
        }
        ctx->recorder.Record(std::string(reinterpret_cast<char*>(pack + 1), pack->length), owner);
        return 0;
    };
    CSDThreadProcessData worker(dispatch, &context, 0);
    context.worker = &worker;
    context.recorder.CloseGate();
    PackBuffer stop(0, "stop");
    ASSERT_EQ(worker.PostPackMessage(&stop.head), 1);
    ASSERT_TRUE(context.recorder.WaitEntered());  // closed, and still in its handler

    LogCapture logs;
    // Create is refused while the closed loop is still inside its dispatcher. The log reports the
    // worker as still running.
    EXPECT_EQ(worker.Create(), 0);
    EXPECT_TRUE(logs.Contains("CSDMessage::Create failed! is already running!")) << logs.Dump();
    context.recorder.OpenGate();
    // The owner's Close joins the loop once its dispatcher has returned. After that, Create
    // succeeds.
    worker.Close();
    ASSERT_EQ(worker.Create(), 1);
    PackBuffer again(1, "again");
    ASSERT_EQ(worker.PostPackMessage(&again.head), 1);
    ASSERT_TRUE(context.recorder.WaitCount(2));
    EXPECT_EQ(context.recorder.Messages(), (std::vector<std::string>{"stop", "again"}));
}

TEST(ThreadProcessData, DestructionFreesQueuedPacksWithoutTheDispatcher) {
    PackLog log;
    auto worker = std::make_unique<CSDThreadProcessData>(&PackLog::Dispatch, &log, 0);
    log.recorder.CloseGate();
    PackBuffer busy(0, "busy");
    ASSERT_EQ(worker->PostPackMessage(&busy.head), 1);
    ASSERT_TRUE(log.recorder.WaitEntered());
    PackBuffer queued(2, "queued");
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(worker->PostPackMessage(&queued.head), 1);
    }
    CSDThreadProcessData* raw = worker.get();
    // The destructor waits on the blocked dispatcher, so it runs on another thread. The gate opens
    // only after IsClosed reports the close has begun.
    std::thread destroyer([&worker] { worker.reset(); });
    while (!raw->IsClosed()) {
        std::this_thread::yield();
    }
    log.recorder.OpenGate();
    destroyer.join();
    // The five queued packs are freed without being dispatched. Only "busy" was seen.
    EXPECT_EQ(log.recorder.Messages(), std::vector<std::string>{"busy"});
}

}  // namespace
