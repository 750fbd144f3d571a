#include "platform/ini_file.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/code_page.h"

namespace platform {
namespace {

// The profile service's white space: the C locale's, plus the DOS end-of-file mark.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1a';
}

std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive equality that leaves double-byte characters alone: their second byte may be
// an ASCII letter that must not be folded.
bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size();) {
        const std::size_t length = CharLength(a, i);
        if (length == 2) {
            if (a.compare(i, 2, b, i, 2) != 0) return false;
        } else if (FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
        i += length;
    }
    return true;
}

// Position of the last single-byte `c` in `text`, skipping second bytes of double-byte
// characters; npos when there is none.
std::size_t FindLastChar(const std::string& text, char c) {
    std::size_t found = std::string::npos;
    for (std::size_t i = 0; i < text.size(); i += CharLength(text, i)) {
        if (text[i] == c) found = i;
    }
    return found;
}

// Removes one pair of matching quotes around a value, as the profile service does.
std::string Unquote(const std::string& value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

IniFile::IniFile(const std::string& content) {
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(line);
    }
    Parse();
}

void IniFile::Parse() {
    sections_.assign(1, Section{{}, {}, 0});  // entries before the first header: no section
    for (std::size_t index = 0; index < lines_.size(); ++index) {
        const std::string line = Trim(lines_[index]);
        if (line.empty()) continue;
        if (line.front() == '[') {
            const std::size_t close = FindLastChar(line, ']');
            if (close != std::string::npos) {
                sections_.push_back(Section{Trim(line.substr(1, close - 1)), {}, index + 1});
                continue;
            }
        }
        Section& section = sections_.back();
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            section.entries.push_back(Entry{line, std::nullopt, index});
        } else {
            section.entries.push_back(
                Entry{Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), index});
        }
        section.endLine = index + 1;
    }
}

IniFile IniFile::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return IniFile(std::string(std::istreambuf_iterator<char>(in), {}));
}

const IniFile::Section* IniFile::FindSection(const std::string& name) const {
    // Names in the file are trimmed, the name asked for is not.
    for (const Section& section : sections_) {
        if (!section.name.empty() && EqualNoCase(section.name, name)) return &section;
    }
    return nullptr;
}

std::vector<std::string> IniFile::EntryNames(const std::string& section,
                                             std::size_t bufferSize) const {
    std::vector<std::string> names;
    const Section* found = FindSection(section);
    if (found == nullptr) return names;
    // Each name takes its length plus a terminating NUL, and the list keeps room for its final
    // NUL. A name that does not fit whole is cut to the room left, and the list ends there.
    std::size_t room = bufferSize;
    for (const Entry& entry : found->entries) {
        if (room <= 2) break;
        if (!entry.value || entry.name.front() == ';') continue;
        std::string name = entry.name.substr(0, room - 2);
        room -= name.size() + 1;
        names.push_back(std::move(name));
        if (room < 2) break;
    }
    return names;
}

std::string IniFile::Value(const std::string& section, const std::string& name,
                           const std::string& fallback, std::size_t bufferSize) const {
    std::string result = Trim(fallback);
    if (const Section* found = FindSection(section)) {
        const std::string wanted = Trim(name);
        for (const Entry& entry : found->entries) {
            if (entry.value && EqualNoCase(entry.name, wanted)) {
                result = Unquote(*entry.value);
                break;
            }
        }
    }
    if (bufferSize == 0) return {};
    return result.substr(0, bufferSize - 1);
}

void IniFile::SetValue(const std::string& section, const std::string& name,
                       const std::optional<std::string>& value) {
    const Section* found = FindSection(section);
    if (found == nullptr) {
        if (!value) return;
        lines_.push_back("[" + section + "]");
        lines_.push_back(name + "=" + *value);
        Parse();
        return;
    }
    const std::string wanted = Trim(name);
    for (const Entry& entry : found->entries) {
        if (entry.value && EqualNoCase(entry.name, wanted)) {
            if (value) {
                lines_[entry.line] = entry.name + "=" + *value;
            } else {
                lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(entry.line));
            }
            Parse();
            return;
        }
    }
    if (value) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(found->endLine),
                      name + "=" + *value);
        Parse();
    }
}

std::string IniFile::Text() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\r\n";
    return text;
}

}  // namespace platform
