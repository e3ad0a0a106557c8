#include "SDHostLookup.h"

#include <mutex>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>

#include "SDEvent.h"

// What the lookup thread and the object share. The thread holds its own
// reference, so an object that walked away frees nothing the thread uses.
struct CSDHostLookup::State {
    State() { done.Create(); }
    ~State() { done.Close(); }

    std::mutex lock;
    bool answered = false;  // guarded by lock
    std::string address;    // guarded by lock
    CSDEvent done;          // posted once, after answered is set

    void Answer(const std::string& found) {
        {
            std::lock_guard<std::mutex> guard(lock);
            address = found;
            answered = true;
        }
        done.Post();
    }
};

namespace {

// The first IPv4 address of the name, dotted; empty when there is none.
std::string Resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    std::string answer;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
                const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
                char text[INET_ADDRSTRLEN] = {};
                if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) {
                    answer = text;
                }
                break;
            }
        }
    }
    if (found != nullptr) {
        freeaddrinfo(found);
    }
    return answer;
}

}  // namespace

CSDHostLookup::CSDHostLookup(const char* host)
    : m_host(host != nullptr ? host : ""), m_state(std::make_shared<State>()) {
    in_addr numeric{};
    if (m_host.empty()) {
        m_state->Answer("");
        return;
    }
    if (inet_pton(AF_INET, m_host.c_str(), &numeric) == 1) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &numeric, text, sizeof(text));
        m_state->Answer(text);
        return;
    }
    try {
        std::thread([state = m_state, name = m_host] { state->Answer(Resolve(name)); }).detach();
    } catch (const std::system_error&) {
        m_state->Answer("");
    }
}

CSDHostLookup::~CSDHostLookup() = default;

bool CSDHostLookup::Wait(uint32_t ms, ISDWaiter* waiter) {
    if (!IsAnswered() && ms > 0) {
        waiter->WaitEvent(m_state->done, ms);
    }
    return IsAnswered();
}

bool CSDHostLookup::IsAnswered() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->answered;
}

std::string CSDHostLookup::Address() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->address;
}
