// What the fuzz targets share: a property check that stops the run loudly when it fails.
#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the run when a property of the code under test does not hold, so that libFuzzer keeps
// the input and a seed run fails.
inline void Check(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

#include <string>

// Code page 950, the launcher's: a lead byte starts a double-byte character.
inline bool IsLeadByte950(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte >= 0x81 && byte <= 0xFE;
}

// Checks that `request` is a request head whose every line ends in CR LF and holds no other CR
// or LF, with an empty line at its end and nowhere else: nothing a server sent can have added a
// line or a header of its own.
inline void CheckRequestLines(const std::string& request) {
    std::size_t lines = 0;
    for (std::size_t start = 0;;) {
        const std::size_t end = request.find("\r\n", start);
        Check(end != std::string::npos, "every request line ends in CR LF");
        const std::string line = request.substr(start, end - start);
        Check(line.find_first_of("\r\n") == std::string::npos, "no CR or LF inside a line");
        ++lines;
        start = end + 2;
        if (line.empty()) {
            Check(start == request.size(), "the empty line ends the request");
            break;
        }
    }
    Check(lines == 6 || lines == 7, "request line, four or five headers, empty line");
}
