// The pseudo-random generators: the process-wide additive generator and the
// per-thread 15-bit one.
#include <cstddef>
#include <mutex>

#include "SDCommon.h"
#include "SDLog.h"

// ======================================================================
// The process-wide additive generator (4.3BSD random(3) with a
// re-synchronisation step)
// ======================================================================

namespace {

struct RandomType {
    int degree;
    int separation;
};
constexpr int kRandomTypeCount = 5;
constexpr RandomType kRandomTypes[kRandomTypeCount] = {{0, 0}, {7, 3}, {15, 1}, {31, 3}, {63, 1}};
constexpr uint32_t kLcgMultiplier = 1103515245u;
constexpr uint32_t kLcgIncrement = 12345u;
constexpr int kDefaultType = 3;

constexpr int32_t Word(uint32_t bits) {
    return static_cast<int32_t>(bits);
}

// Type word 3, then the state that seeding type 3 with 1 leaves (the 4.3BSD
// default table): front at word 3, rear at word 0.
int32_t g_defaultState[1 + 31] = {
    kDefaultType,     Word(0x9a319039), Word(0x32d9c024), Word(0x9b663182), Word(0x5da1f342),
    Word(0xde3b81e0), Word(0xdf0a6fb5), Word(0xf103bc02), Word(0x48f340fb), Word(0x7449e56b),
    Word(0xbeb1dbb0), Word(0xab5c5918), Word(0x946554fd), Word(0x8c2e680f), Word(0xeb3d799f),
    Word(0xb11ee0b7), Word(0x2d436b86), Word(0xda672e2a), Word(0x1588ca88), Word(0xe369735d),
    Word(0x904f35f7), Word(0xd7158fd6), Word(0x6fa6f051), Word(0x616e6b96), Word(0xac94efdc),
    Word(0x36413f93), Word(0xc622c298), Word(0xf5a42ab8), Word(0x8a88d77b), Word(0xf5ad9d0e),
    Word(0x8999220b), Word(0x27fb47b9),
};

struct RandomGenerator {
    int type = kDefaultType;
    int degree = 31;
    int separation = 3;
    int32_t* state = &g_defaultState[1];
    int32_t* front = &g_defaultState[1 + 3];
    int32_t* rear = &g_defaultState[1];
    int32_t* end = &g_defaultState[1 + 31];
};

// Seeding and drawing happen on several threads (every channel create seeds
// it); the lock keeps the pointers consistent where the re-synchronisation
// step alone could not.
std::mutex g_randomLock;
RandomGenerator g_random;  // guarded by g_randomLock

// Caller holds g_randomLock.
void StoreTypeWord() {
    RandomGenerator& g = g_random;
    g.state[-1] = g.type == 0 ? 0 : Word(g.type + kRandomTypeCount * (g.rear - g.state));
}

// Caller holds g_randomLock.
void SelectType(int type) {
    g_random.type = type;
    g_random.degree = kRandomTypes[type].degree;
    g_random.separation = kRandomTypes[type].separation;
}

// Caller holds g_randomLock.
int32_t Step() {
    RandomGenerator& g = g_random;
    if (g.type == 0) {
        const uint32_t next = kLcgMultiplier * static_cast<uint32_t>(g.state[0]) + kLcgIncrement;
        g.state[0] = Word(next & 0x7FFFFFFFu);
        return g.state[0];
    }
    const ptrdiff_t wantedRear = ((g.front - g.state) - g.separation + g.degree) % g.degree;
    if (g.rear - g.state != wantedRear) {
        g.rear = g.state + wantedRear;
    }
    const uint32_t sum = static_cast<uint32_t>(*g.front) + static_cast<uint32_t>(*g.rear);
    *g.front = Word(sum);
    ++g.front;
    ++g.rear;
    if (g.front >= g.end) {
        g.front = g.state;
    } else if (g.rear >= g.end) {
        g.rear = g.state;
    }
    return Word(sum >> 1);
}

// Caller holds g_randomLock.
void Seed(uint32_t seed) {
    RandomGenerator& g = g_random;
    g.state[0] = Word(seed);
    if (g.type == 0) {
        return;
    }
    for (int i = 1; i < g.degree; ++i) {
        g.state[i] = Word(kLcgMultiplier * static_cast<uint32_t>(g.state[i - 1]) + kLcgIncrement);
    }
    g.front = g.state + g.separation;
    g.rear = g.state;
    for (int i = 0; i < 10 * g.degree; ++i) {
        Step();
    }
}

int TypeForSize(size_t bytes) {
    if (bytes < 32)
        return 0;
    if (bytes < 64)
        return 1;
    if (bytes < 128)
        return 2;
    if (bytes < 256)
        return 3;
    return 4;
}

}  // namespace

void SD_SRandom(uint32_t seed) {
    std::lock_guard<std::mutex> guard(g_randomLock);
    Seed(seed);
}

int32_t SD_Random() {
    std::lock_guard<std::mutex> guard(g_randomLock);
    return Step();
}

uint32_t SD_Random32() {
    std::lock_guard<std::mutex> guard(g_randomLock);
    const uint32_t high = static_cast<uint32_t>(Step());
    const uint32_t low = static_cast<uint32_t>(Step());
    return ((high >> 8) & 0xFFFFu) << 16 | ((low >> 8) & 0xFFFFu);
}

int32_t* SD_InitState(uint32_t seed, int32_t* state, size_t bytes) {
    std::lock_guard<std::mutex> guard(g_randomLock);
    StoreTypeWord();
    if (bytes < 8) {
        return nullptr;
    }
    if (state == nullptr) {
        SDLOG_ERROR("SD_InitState failed point null!");
        return nullptr;
    }
    int32_t* previous = g_random.state - 1;
    SelectType(TypeForSize(bytes));
    g_random.state = state + 1;
    g_random.front = g_random.state;
    g_random.rear = g_random.state;
    g_random.end = g_random.state + g_random.degree;
    Seed(seed);
    StoreTypeWord();
    return previous;
}

namespace {

// The type word comes from the caller's memory: its rear index must lie
// inside the state it describes before any pointer is built from it.
bool DecodeTypeWord(int32_t typeWord, int* type, int* rearIndex) {
    if (typeWord < 0) {
        return false;
    }
    *type = typeWord % kRandomTypeCount;
    *rearIndex = typeWord / kRandomTypeCount;
    return *type == 0 ? *rearIndex == 0 : *rearIndex < kRandomTypes[*type].degree;
}

}  // namespace

int32_t* SD_SetState(int32_t* state) {
    if (state == nullptr) {
        SDLOG_ERROR("SD_SetState failed point null!");
        return nullptr;
    }
    int32_t typeWord = 0;
    int32_t* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_randomLock);
        // Stored first, so that handing back the current array reads its
        // up-to-date word.
        StoreTypeWord();
        typeWord = state[0];
        int type = 0;
        int rearIndex = 0;
        if (DecodeTypeWord(typeWord, &type, &rearIndex)) {
            previous = g_random.state - 1;
            SelectType(type);
            RandomGenerator& g = g_random;
            g.state = state + 1;
            g.rear = g.state + rearIndex;
            g.front = type == 0 ? g.state : g.state + (rearIndex + g.separation) % g.degree;
            g.end = g.state + g.degree;
        }
    }
    if (previous == nullptr) {
        SDLOG_ERROR("SD_SetState failed, invalid state word:%d!", typeWord);
    }
    return previous;
}

// ======================================================================
// Per-thread 15-bit generator
// ======================================================================

namespace {
thread_local uint32_t t_threadRandState = 1;
}  // namespace

int SD_ThreadRand() {
    t_threadRandState = t_threadRandState * 214013u + 2531011u;
    return static_cast<int>((t_threadRandState >> 16) & 0x7FFFu);
}

void SD_ThreadSRand(uint32_t seed) {
    t_threadRandState = seed;
}
