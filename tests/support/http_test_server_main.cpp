// http_test_server: the test HTTP server as a program, for tests that run the Windows build
// under Wine against a server on this machine.
//
//   http_test_server --root DIR --prefix /listen/Calvenor/ [--script FILE] [--log FILE]
//                    [--keep-connections] [--connections FILE]
//
// Listens on an ephemeral port of 127.0.0.1, prints "PORT <n>" as the first line on stdout and
// serves until SIGTERM or SIGINT. A request whose target starts with the prefix is answered with
// the file of the same relative name under DIR (200 with Content-Length), or 404; one with
// "Range: bytes=N-" or "Range: bytes=N-M" gets a 206 with the file's bytes from N on (to M), or a
// 416 when N is not inside it.
//
// The script has one rule a line; empty lines and lines starting with "#" are skipped:
//   PATH <target> <DIRECTIVE> <value>
// <target> is the request target exactly as the client sends it (it may hold spaces: the last
// two words of the line are the directive and its value). Several rules for one target combine.
//   STATUS <code>          answer with that status and a short text body
//   REDIRECT <location>    answer 302 with that Location
//   DELAY_MS <ms>          wait that long before the first byte of the answer
//   BODY_DELAY_MS <ms>     wait that long between the head and the body of a file's answer
//   HOLD_UNTIL_WAITING <count>  hold the answer back until that many requests are in at once
//                          with their answers not begun, this one and those sent behind it on
//                          its connection included (for at most 120 s)
//   CLOSE_AFTER <bytes>    close the connection after that many bytes of the answer
//   DRIP <bytes>@<ms>      send a file's body in pieces of <bytes>, pausing <ms> before each
//   ENDLESS <line>         answer 200 without a length, then <line> and CRLF again and again
//                          until the client lets the connection go: a body without end
//   ENDLESS_STATUS <code>  answer with that status without a length, then a body without end
//   TRICKLE_STATUS <code>@<ms>  answer with that status line, then a header line that never
//                          ends, one byte every <ms>, until the client lets the connection go
// Replies nobody asked for, and replies that answer what was not asked:
//   STRAY_REPLY_AFTER_MS <ms>  after the answer, wait that long and send a whole 200 reply that
//                          no request asked for (a 31-byte body) on the same connection
//   UNASKED_PARTIAL <bytes>    answer a file request without Range with a 206 holding only the
//                          first <bytes> bytes of the file
//   INTERIM_EVERY_MS <ms>  answer with nothing but "100 Continue" interim replies, one every <ms>
//                          (0: a flood), until the client closes the connection
// One more rule stands for the whole server:
//   GONE_AFTER <count> <CLOSE|RESET|SILENT>
// once <count> requests have been received, every later one (still logged) gets no reply: its
// connection is closed, reset, or held open in silence until the server stops.
//
// With --keep-connections, a connection carries further requests after each reply (HTTP/1.1
// persistent connections). With --connections, FILE holds the number of connections accepted so
// far, rewritten after each accept.
//
// With --log, each request is appended to FILE as the line "REQUEST <length>", then exactly
// <length> bytes of the request as received, then "\n".
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "http_test_server.h"

namespace {

struct Arguments {
    std::string root;
    std::string prefix;
    std::string script;
    std::string log;
    std::string connections;
    bool keepConnections = false;
};

Arguments ParseArguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--keep-connections") {
            arguments.keepConnections = true;
            continue;
        }
        if (i + 1 >= argc) throw std::runtime_error("missing value after " + option);
        const std::string value = argv[++i];
        if (option == "--root") {
            arguments.root = value;
        } else if (option == "--prefix") {
            arguments.prefix = value;
        } else if (option == "--script") {
            arguments.script = value;
        } else if (option == "--log") {
            arguments.log = value;
        } else if (option == "--connections") {
            arguments.connections = value;
        } else {
            throw std::runtime_error("unknown option " + option);
        }
    }
    if (arguments.root.empty() || arguments.prefix.empty()) {
        throw std::runtime_error("--root and --prefix are required");
    }
    return arguments;
}

// Longer than any run of the launcher: a hold that is not released shows as its time limit.
constexpr int kLongestHoldMs = 120000;

int Number(const std::string& text, int lineNumber) {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used != text.size() || value < 0) {
        throw std::runtime_error("script line " + std::to_string(lineNumber) + ": bad number " +
                                 text);
    }
    return value;
}

void ApplyScript(const std::string& file, test_support::HttpTestServer& server) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read script " + file);
    std::map<std::string, test_support::Adjustment> adjustments;
    std::string line;
    for (int lineNumber = 1; std::getline(in, line); ++lineNumber) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line.compare(0, 11, "GONE_AFTER ") == 0) {
            std::istringstream words(line.substr(11));
            std::string count;
            std::string how;
            words >> count >> how;
            const std::map<std::string, test_support::Gone> kinds = {
                {"CLOSE", test_support::Gone::Close},
                {"RESET", test_support::Gone::Reset},
                {"SILENT", test_support::Gone::Silent}};
            if (kinds.count(how) == 0) {
                throw std::runtime_error("script line " + std::to_string(lineNumber) +
                                         ": GONE_AFTER takes <count> CLOSE, RESET or SILENT");
            }
            server.GoneAfter(static_cast<std::size_t>(Number(count, lineNumber)), kinds.at(how));
            continue;
        }
        const std::size_t valueStart = line.rfind(' ');
        const std::size_t directiveStart =
            valueStart == std::string::npos ? std::string::npos : line.rfind(' ', valueStart - 1);
        if (line.compare(0, 5, "PATH ") != 0 || directiveStart == std::string::npos ||
            directiveStart <= 5) {
            throw std::runtime_error("script line " + std::to_string(lineNumber) +
                                     ": expected PATH <target> <DIRECTIVE> <value>");
        }
        const std::string path = line.substr(5, directiveStart - 5);
        const std::string directive =
            line.substr(directiveStart + 1, valueStart - directiveStart - 1);
        const std::string value = line.substr(valueStart + 1);
        if (directive == "STATUS") {
            const int status = Number(value, lineNumber);
            server.Answer(path, test_support::Reply::WithBody(
                                    status, "status " + std::to_string(status) + "\n"));
        } else if (directive == "REDIRECT") {
            server.Answer(path, test_support::Reply::Redirect(302, value));
        } else if (directive == "DELAY_MS") {
            adjustments[path].delayMs = Number(value, lineNumber);
        } else if (directive == "HOLD_UNTIL_WAITING") {
            adjustments[path].holdUntilWaiting =
                static_cast<std::size_t>(Number(value, lineNumber));
            adjustments[path].holdLimitMs = kLongestHoldMs;
        } else if (directive == "BODY_DELAY_MS") {
            adjustments[path].bodyDelayMs = Number(value, lineNumber);
        } else if (directive == "DRIP") {
            const std::size_t at = value.find('@');
            if (at == std::string::npos) {
                throw std::runtime_error("script line " + std::to_string(lineNumber) +
                                         ": DRIP takes <bytes>@<ms>");
            }
            adjustments[path].dripPiece =
                static_cast<std::size_t>(Number(value.substr(0, at), lineNumber));
            adjustments[path].dripPauseMs = Number(value.substr(at + 1), lineNumber);
        } else if (directive == "ENDLESS") {
            server.Answer(path, test_support::Reply::EndlessBody("", value + "\r\n"));
        } else if (directive == "ENDLESS_STATUS") {
            server.Answer(
                path, test_support::Reply()
                          .Send(test_support::Reply::StatusLine(Number(value, lineNumber)) + "\r\n")
                          .Endless(std::string(4096, 'x')));
        } else if (directive == "TRICKLE_STATUS") {
            const std::size_t at = value.find('@');
            if (at == std::string::npos) {
                throw std::runtime_error("script line " + std::to_string(lineNumber) +
                                         ": TRICKLE_STATUS takes <code>@<ms>");
            }
            server.Answer(
                path,
                test_support::Reply()
                    .Send(test_support::Reply::StatusLine(Number(value.substr(0, at), lineNumber)) +
                          "X-Trickle: ")
                    .Endless("a", Number(value.substr(at + 1), lineNumber)));
        } else if (directive == "CLOSE_AFTER") {
            adjustments[path].closeAfter = static_cast<std::size_t>(Number(value, lineNumber));
        } else if (directive == "STRAY_REPLY_AFTER_MS") {
            adjustments[path].strayReplyAfterMs = Number(value, lineNumber);
        } else if (directive == "UNASKED_PARTIAL") {
            adjustments[path].unaskedPartial = static_cast<std::size_t>(Number(value, lineNumber));
        } else if (directive == "INTERIM_EVERY_MS") {
            adjustments[path].interimEveryMs = Number(value, lineNumber);
        } else {
            throw std::runtime_error("script line " + std::to_string(lineNumber) +
                                     ": unknown directive " + directive);
        }
    }
    for (const auto& [path, adjustment] : adjustments) server.Adjust(path, adjustment);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Arguments arguments = ParseArguments(argc, argv);
        // The server's threads inherit this mask, so the signals reach sigwait below only.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

        test_support::HttpTestServer server;
        server.ServeFiles(arguments.prefix, arguments.root);
        if (!arguments.log.empty()) server.LogRequestsTo(arguments.log);
        if (!arguments.connections.empty()) server.CountConnectionsIn(arguments.connections);
        server.KeepConnections(arguments.keepConnections);
        if (!arguments.script.empty()) ApplyScript(arguments.script, server);
        std::cout << "PORT " << server.Port() << std::endl;

        int received = 0;
        sigwait(&stopSignals, &received);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "http_test_server: " << error.what() << "\n";
        return 2;
    }
}
