// ctest-labels: threaded
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "SDLog.h"
#include "SDThread.h"

namespace {

using Orlimar::alog::kLevelError;
using Orlimar::alog::kLevelFatal;

// A routine that runs until its stop callback tells it to return.
struct Worker {
    // Wake event the routine sleeps on between checks of stopRequested. It is created before any
    // thread can use it. Each test declares its Worker before the CSDThread, so the thread object
    // is destroyed and joined first, and the event is closed only after that.
    CSDEvent wake;
    // Set only by RequestStop. RunUntilStopped reads it before every wait, so a stop that arrives
    // before the routine reaches its loop still ends it.
    std::atomic<bool> stopRequested{false};
    // Written from inside the routine, so a test can prove that the routine really ran before the
    // close answered.
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    // Counts stop callbacks. The tests expect one for each close that finds a live thread and none
    // for a close on an empty object.
    std::atomic<int> stopCalls{0};
    // The two-argument forms store their second argument here and in secondSeenByStop, so the test
    // can compare both with the address it passed.
    std::atomic<void*> secondSeenByRoutine{nullptr};
    std::atomic<void*> secondSeenByStop{nullptr};

    Worker() { wake.Create(); }
    ~Worker() { wake.Close(); }
};

// Blocks until a stop is requested. If the flag is already set, the loop is skipped and the
// routine returns at once.
int RunUntilStopped(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    worker->started = true;
    while (!worker->stopRequested.load()) {
        worker->wake.Wait();
    }
    worker->returned = true;
    return 0;
}

// The flag is stored before the Post, so the woken routine reads true and leaves its loop rather
// than waiting again.
int RequestStop(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    ++worker->stopCalls;
    worker->stopRequested = true;
    worker->wake.Post();
    return 0;
}

// Records the second argument and then behaves exactly like the one-argument routine.
int RunUntilStopped2(void* first, void* second) {
    static_cast<Worker*>(first)->secondSeenByRoutine = second;
    return RunUntilStopped(first);
}

int RequestStop2(void* first, void* second) {
    static_cast<Worker*>(first)->secondSeenByStop = second;
    return RequestStop(first);
}

// Ends without waiting for any stop, for the case where the routine finishes before the close.
int ReturnAtOnce(void* argument) {
    static_cast<Worker*>(argument)->returned = true;
    return 0;
}

// CloseThread on an object that was never started returns 1 and writes no log line.
TEST(SDThreadTest, CloseOfANeverStartedThreadAnswersOneQuietly) {
    LogCapture logs;
    CSDThread thread;
    EXPECT_FALSE(thread.IsAlive());
    EXPECT_EQ(thread.CloseThread(), 1);
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
}

TEST(SDThreadTest, ThreadThatHonoursItsStopCallbackClosesWithOne) {
    LogCapture logs;
    Worker worker;
    CSDThread thread;
    // CreateThread and CreateThread2 return 1 on a start and 0 on a refusal.
    ASSERT_EQ(thread.CreateThread(&RunUntilStopped, &worker, &RequestStop), 1);
    EXPECT_TRUE(thread.IsAlive());
    EXPECT_EQ(thread.CloseThread(), 1);
    EXPECT_TRUE(worker.returned);
    EXPECT_EQ(worker.stopCalls, 1);
    EXPECT_FALSE(thread.IsAlive());
    EXPECT_EQ(thread.CloseThread(), 1);  // a second close has nothing left to stop
    EXPECT_EQ(worker.stopCalls, 1);
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
}

TEST(SDThreadTest, TwoArgumentFormPassesBothArguments) {
    Worker worker;
    int second = 0;
    CSDThread thread;
    ASSERT_EQ(thread.CreateThread2(&RunUntilStopped2, &worker, &second, &RequestStop2), 1);
    EXPECT_EQ(thread.CloseThread(), 1);
    EXPECT_TRUE(worker.returned);
    EXPECT_EQ(worker.secondSeenByRoutine.load(), &second);
    EXPECT_EQ(worker.secondSeenByStop.load(), &second);
}

TEST(SDThreadTest, RoutineThatReturnedByItselfStillGetsItsStopCallbackAndIsJoined) {
    Worker worker;
    CSDThread thread;
    ASSERT_EQ(thread.CreateThread(&ReturnAtOnce, &worker, &RequestStop), 1);
    EXPECT_TRUE(thread.IsAlive());  // alive until closed, whether or not it returned
    EXPECT_EQ(thread.CloseThread(), 1);
    EXPECT_TRUE(worker.returned);
    EXPECT_EQ(worker.stopCalls, 1);
    EXPECT_FALSE(thread.IsAlive());
}

// A close issued before the new thread has even begun must still wait for
// it: the routine has always run and returned when the close answers.
TEST(SDThreadTest, CloseRightAfterStartAlwaysJoinsStress) {
    // One object is reused for every round, so each round also checks that a start after a close
    // succeeds. The Worker dies at the end of each round, which is only sound because the close
    // has already joined.
    CSDThread thread;
    for (int i = 0; i < 300; ++i) {
        Worker worker;
        ASSERT_EQ(thread.CreateThread(&RunUntilStopped, &worker, &RequestStop), 1);
        ASSERT_EQ(thread.CloseThread(), 1);
        ASSERT_TRUE(worker.started) << "round " << i;
        ASSERT_TRUE(worker.returned) << "round " << i;
    }
}

TEST(SDThreadTest, SecondStartWhileRunningIsRefusedAndStartAfterCloseWorks) {
    LogCapture logs;
    Worker first;
    CSDThread thread;
    thread.SetName("Busy");
    ASSERT_EQ(thread.CreateThread(&RunUntilStopped, &first, &RequestStop), 1);

    // A start on a running thread is refused with status 1. CreateThread logs this at fatal level
    // and CreateThread2 logs the same text at error level.
    EXPECT_EQ(thread.CreateThread(&RunUntilStopped, &first, &RequestStop), 0);
    EXPECT_EQ(logs.CountAtLevel(kLevelFatal, "CreateThread:Busy failed, status:1!"), 1)
        << logs.Dump();
    EXPECT_EQ(thread.CreateThread2(&RunUntilStopped2, &first, nullptr, &RequestStop2), 0);
    EXPECT_EQ(logs.CountAtLevel(kLevelError, "CreateThread:Busy failed, status:1!"), 1)
        << logs.Dump();

    EXPECT_EQ(thread.CloseThread(), 1);
    // The stop callback ran once, from the close, and never from either refused start.
    EXPECT_EQ(first.stopCalls, 1);  // the refused starts changed nothing
    Worker second;
    ASSERT_EQ(thread.CreateThread(&RunUntilStopped, &second, &RequestStop), 1);
    EXPECT_EQ(thread.CloseThread(), 1);
    EXPECT_TRUE(second.returned);
}

// A missing routine or a missing stop callback is refused with status 2. The name shown is the
// default because SetName was never called.
TEST(SDThreadTest, StartWithoutRoutineOrStopCallbackIsRefused) {
    LogCapture logs;
    Worker worker;
    CSDThread thread;
    EXPECT_EQ(thread.CreateThread(nullptr, &worker, &RequestStop), 0);
    EXPECT_EQ(thread.CreateThread(&RunUntilStopped, &worker, nullptr), 0);
    EXPECT_EQ(logs.CountAtLevel(kLevelFatal, "CreateThread:DefaultName failed, status:2!"), 2)
        << logs.Dump();
    EXPECT_EQ(thread.CreateThread2(nullptr, &worker, nullptr, &RequestStop2), 0);
    EXPECT_EQ(thread.CreateThread2(&RunUntilStopped2, &worker, nullptr, nullptr), 0);
    EXPECT_EQ(logs.CountAtLevel(kLevelError, "CreateThread:DefaultName failed, status:2!"), 2)
        << logs.Dump();
    EXPECT_FALSE(thread.IsAlive());
    EXPECT_FALSE(worker.started);
}

struct NameProbe {
    // 32 bytes is more than enough: Linux limits a thread name to 16 bytes, including the
    // terminating null.
    char osName[32] = {};
};

int ReadOsName(void* argument) {
    auto* probe = static_cast<NameProbe*>(argument);
    // Runs on the new thread, so it reads the name that the system received for that thread.
    pthread_getname_np(pthread_self(), probe->osName, sizeof(probe->osName));
    return 0;
}

// Stop callback for routines that return by themselves and need no signal.
int DoNothing(void*) {
    return 0;
}

TEST(SDThreadTest, NamesKeep63CharactersAndTheSystemGetsTheFirst15) {
    const std::string longName =
        "ReceiveThreadWithAVeryLongNameThatKeepsGoingPastSixtyThreeCharactersForSure";
    struct Case {
        const char* set;  // null: leave the name alone
        std::string kept;
        std::string system;
    };
    // A null name keeps "DefaultName". A long name is cut to 63 characters in the object and to 15
    // characters for the system.
    const Case cases[] = {
        {nullptr, "DefaultName", "DefaultName"},
        {"VideoRecvThr", "VideoRecvThr", "VideoRecvThr"},
        {longName.c_str(), longName.substr(0, 63), longName.substr(0, 15)},
    };
    for (const Case& c : cases) {
        CSDThread thread;
        thread.SetName(c.set);
        EXPECT_EQ(thread.GetName(), c.kept);
        NameProbe probe;
        ASSERT_EQ(thread.CreateThread(&ReadOsName, &probe, &DoNothing), 1);
        ASSERT_EQ(thread.CloseThread(), 1);
        EXPECT_EQ(std::string(probe.osName), c.system);
    }
}

// Leaving the scope without a close still calls the stop callback once and joins the routine.
TEST(SDThreadTest, DestructorClosesAThreadThatIsStillAlive) {
    Worker worker;
    {
        CSDThread thread;
        ASSERT_EQ(thread.CreateThread(&RunUntilStopped, &worker, &RequestStop), 1);
    }
    EXPECT_EQ(worker.stopCalls, 1);
    EXPECT_TRUE(worker.returned);
}

// A routine that ignores its stop callback and runs until the test lets it go.
struct Stubborn {
    // release is the only thing that lets IgnoreStop return. exited tells the test that the
    // routine is done with this object.
    CSDEvent release;
    CSDEvent exited;
    std::atomic<int> stopCalls{0};

    Stubborn() {
        release.Create();
        exited.Create();
    }
    ~Stubborn() {
        release.Close();
        exited.Close();
    }
};

int IgnoreStop(void* argument) {
    auto* stubborn = static_cast<Stubborn*>(argument);
    stubborn->release.Wait();
    stubborn->exited.Post();  // the routine's last touch of the test's memory
    return 0;
}

int CountStop(void* argument) {
    ++static_cast<Stubborn*>(argument)->stopCalls;
    return 0;
}

// The one test that spends the full 8 x 200 ms of a close. The routine is
// left running, not detached: the object refuses a new start until the
// routine has returned, and a later close joins it.
TEST(SDThreadTest, ThreadThatIgnoresItsStopIsKeptUntilItEndsAndJoinedThen) {
    LogCapture logs;
    Stubborn stubborn;
    CSDThread thread;
    thread.SetName("Stubborn");
    ASSERT_EQ(thread.CreateThread(&IgnoreStop, &stubborn, &CountStop), 1);

    const auto start = std::chrono::steady_clock::now();
    // The bounded close gives up and returns 0. It has still called the stop callback once.
    EXPECT_EQ(thread.CloseThread(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1600));
    EXPECT_EQ(stubborn.stopCalls, 1);
    EXPECT_EQ(logs.CountAtLevel(
                  kLevelFatal, "Thread:Stubborn force close is call,force the running thread out!"),
              1)
        << logs.Dump();
    // A thread left running stays alive, which is why the next start is refused.
    EXPECT_TRUE(thread.IsAlive());

    Worker worker;
    EXPECT_EQ(thread.CreateThread(&RunUntilStopped, &worker, &RequestStop), 0);
    EXPECT_TRUE(logs.Contains("CreateThread:Stubborn failed, status:1!")) << logs.Dump();

    stubborn.release.Post();
    // Waiting for exited makes sure the routine has returned before the second close, so that
    // close only has to join. That close calls CountStop again, which brings the count to 2.
    ASSERT_EQ(stubborn.exited.Wait(), 1);
    EXPECT_EQ(thread.CloseThread(), 1);  // joins the routine that has returned
    EXPECT_EQ(stubborn.stopCalls, 2);
    EXPECT_FALSE(thread.IsAlive());
    ASSERT_EQ(thread.CreateThread(&RunUntilStopped, &worker, &RequestStop), 1);
    EXPECT_EQ(thread.CloseThread(), 1);
    EXPECT_TRUE(worker.returned);
}

// A destructor must not free what a routine left running still uses: it
// waits for the routine after the bounded close.
TEST(SDThreadTest, DestructorWaitsForARoutineThatOutlivedItsClose) {
    LogCapture logs;
    Stubborn stubborn;
    std::atomic<bool> destroyed{false};
    // The helper thread posts release only after the destructor's bounded close has logged its
    // give-up. At that point the destructor must still be blocked.
    std::thread releaser([&] {
        // Released only once the destructor's bounded close has given up.
        EXPECT_TRUE(logs.WaitFor("force close is call"));
        // Still false here, because the destructor cannot finish until the routine is released.
        EXPECT_FALSE(destroyed.load());
        stubborn.release.Post();
    });
    {
        CSDThread thread;
        ASSERT_EQ(thread.CreateThread(&IgnoreStop, &stubborn, &CountStop), 1);
    }
    destroyed = true;
    releaser.join();
    // A zero timeout only reads the event's state. It is already posted, so the routine returned
    // before the destructor finished.
    EXPECT_EQ(stubborn.exited.WaitTime(0), 1);  // the routine had returned
}

}  // namespace
