// A stand-in for the system's name resolver, preloaded (LD_PRELOAD) into the processes of the
// tests of slow look-ups: the native tests, and Wine, whose Winsock resolves names with the
// host's getaddrinfo. Three test names answer slowly:
//   slow-lookup.test     127.0.0.1 after SLOW_LOOKUP_MS milliseconds (3000 when not set);
//   failing-lookup.test  "name unknown" after SLOW_LOOKUP_MS milliseconds;
//   endless-lookup.test  never (the call sleeps for an hour).
// A look-up of a numeric address only (AI_NUMERICHOST), and every other name, goes on to the
// system's own getaddrinfo.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using GetAddressInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddressInfo SystemGetAddressInfo() {
    static const auto real = reinterpret_cast<GetAddressInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real;
}

std::chrono::milliseconds Delay() {
    const char* text = std::getenv("SLOW_LOOKUP_MS");
    return std::chrono::milliseconds(text != nullptr ? std::atol(text) : 3000);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node,
                                                                  const char* service,
                                                                  const addrinfo* hints,
                                                                  addrinfo** result) {
    const bool numericOnly = hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0;
    const std::string name = node != nullptr && !numericOnly ? node : "";
    if (name == "slow-lookup.test") {
        std::this_thread::sleep_for(Delay());
        return SystemGetAddressInfo()("127.0.0.1", service, hints, result);
    }
    if (name == "failing-lookup.test") {
        std::this_thread::sleep_for(Delay());
        return EAI_NONAME;
    }
    if (name == "endless-lookup.test") {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return EAI_AGAIN;
    }
    return SystemGetAddressInfo()(node, service, hints, result);
}
