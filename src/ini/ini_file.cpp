#include "ini/ini_file.h"

#include <unordered_map>
#include <unordered_set>

#include "platform/code_page.h"
#include "text/ascii.h"

namespace ini {
namespace {

// The profile service's white space: the C locale's, plus the DOS end-of-file mark.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1a';
}

// ASCII letters folded, double-byte characters left alone: their second byte may be an ASCII
// letter that must not be folded.
std::string Fold(std::string text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = platform::CharLength(text, i);
        if (length == 1) text[i] = ascii::ToLower(text[i]);
        i += length;
    }
    return text;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && Fold(a) == Fold(b);
}

// An entry that the name list and the section read show: it has a value, a name, and is not a
// comment.
bool IsListed(const std::string& name, const std::optional<std::string>& value) {
    return value && !name.empty() && name.front() != ';';
}

// Position of the last single-byte `c` in `text`, skipping second bytes of double-byte
// characters; npos when there is none.
std::size_t FindLastChar(const std::string& text, char c) {
    std::size_t found = std::string::npos;
    for (std::size_t i = 0; i < text.size(); i += platform::CharLength(text, i)) {
        if (text[i] == c) found = i;
    }
    return found;
}

}  // namespace

std::string TrimProfileText(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string UnquoteProfileValue(const std::string& value) {
    // Two characters at least, so that a lone quote is not taken for both ends of a pair. Only the
    // outer pair goes: `""a""` gives `"a"`.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::string ProfileValueToWrite(const std::string& value) {
    // A value that survives the read's trimming and unquoting goes out bare. ` a` would read back
    // as `a`, so it becomes `" a"`; `"a"` becomes `""a""`, of which reading takes one pair off.
    if (UnquoteProfileValue(TrimProfileText(value)) == value) return value;
    return "\"" + value + "\"";
}

bool IsWritableProfileEntry(const std::string& name, const std::string& text) {
    const std::string trimmed = TrimProfileText(name);
    const bool lineBreak = (name + text).find_first_of("\r\n") != std::string::npos;
    if (trimmed.empty() || trimmed.find('=') != std::string::npos || trimmed.front() == ';' ||
        lineBreak) {
        return false;
    }
    // Text after the bracket does not help: `[a` with `b]c` gives `[a=b]c`, which Parse still
    // takes for a header. Without a `]` the line stays an entry.
    return trimmed.front() != '[' || FindLastChar(trimmed + "=" + text, ']') == std::string::npos;
}

std::string ProfileNameKey(const std::string& name) { return Fold(TrimProfileText(name)); }

IniFile::IniFile(const std::string& content) {
    // The profile service ends a line at LF, at CR LF and at a lone CR.
    for (std::size_t start = 0; start < content.size();) {
        std::size_t end = content.find_first_of("\r\n", start);
        if (end == std::string::npos) end = content.size();
        lines_.push_back(content.substr(start, end - start));
        // When no line break is left, `end` is the size and `start` passes it, which ends the
        // loop. A break at the very end adds no empty line after it.
        start = end + (content.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    Parse();
}

void IniFile::Parse() {
    sections_.assign(1, Section{{}, {}, 0});  // entries before the first header: no section
    for (std::size_t index = 0; index < lines_.size(); ++index) {
        const std::string line = TrimProfileText(lines_[index]);
        if (line.empty()) continue;
        if (line.front() == '[') {
            const std::size_t close = FindLastChar(line, ']');
            if (close != std::string::npos) {
                // What follows the last `]` is dropped, so `[a] x` names the section `a`. A `[`
                // line without `]` falls through and becomes an entry.
                sections_.push_back(
                    Section{TrimProfileText(line.substr(1, close - 1)), {}, index + 1});
                continue;
            }
        }
        Section& section = sections_.back();
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            section.entries.push_back(Entry{line, std::nullopt, index});
        } else {
            section.entries.push_back(Entry{TrimProfileText(line.substr(0, equals)),
                                            TrimProfileText(line.substr(equals + 1)), index});
        }
        // Blank lines do not move `endLine`, so a new entry lands before them: with `[a]`, `x=1`,
        // an empty line and `[b]`, section `a` ends at 2 and the insert goes right after `x=1`.
        section.endLine = index + 1;
    }
}

const IniFile::Section* IniFile::FindSection(const std::string& name) const {
    // Names in the file are trimmed, the name asked for is not.
    for (const Section& section : sections_) {
        // Passes over the nameless section that holds the entries ahead of the first header: they
        // stay in the text but are not found by name.
        if (!section.name.empty() && EqualNoCase(section.name, name)) return &section;
    }
    return nullptr;
}

std::vector<std::string> IniFile::EntryNames(const std::string& section) const {
    std::vector<std::string> names;
    for (auto& entry : Entries(section)) names.push_back(std::move(entry.first));
    return names;
}

std::vector<std::pair<std::string, std::string>> IniFile::Entries(
    const std::string& section) const {
    std::vector<std::pair<std::string, std::string>> entries;
    if (const Section* found = FindSection(section)) {
        for (const Entry& entry : found->entries) {
            if (IsListed(entry.name, entry.value)) {
                entries.emplace_back(entry.name, UnquoteProfileValue(*entry.value));
            }
        }
    }
    return entries;
}

std::string IniFile::Value(const std::string& section, const std::string& name,
                           const std::string& fallback) const {
    if (const Section* found = FindSection(section)) {
        const std::string wanted = ProfileNameKey(name);
        for (const Entry& entry : found->entries) {
            // Lines without `=` are passed over, so a bare `x` ahead of `x=1` does not hide it.
            if (entry.value && ProfileNameKey(entry.name) == wanted)
                return UnquoteProfileValue(*entry.value);
        }
    }
    // Unlike a stored value, the fallback keeps its quotes.
    return TrimProfileText(fallback);
}

bool IniFile::SetValue(const std::string& section, const std::string& name,
                       const std::optional<std::string>& value) {
    if (value && !IsWritableProfileEntry(name, *value)) return false;
    const Section* found = FindSection(section);
    if (found == nullptr) {
        if (!value) return true;
        lines_.push_back("[" + section + "]");
        lines_.push_back(name + "=" + *value);
        Parse();
        return true;
    }
    const std::string wanted = TrimProfileText(name);
    for (const Entry& entry : found->entries) {
        if (entry.value && EqualNoCase(entry.name, wanted)) {
            if (value) {
                // The file's own spelling of the name stays, and `value` goes in as given, with no
                // quotes added.
                lines_[entry.line] = entry.name + "=" + *value;
            } else {
                // Only the first match goes; a later duplicate then becomes the one that Value
                // answers.
                lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(entry.line));
            }
            // Parse rebuilds `sections_`, which leaves `found` and `entry` dangling, so the loop
            // must not go on after it.
            Parse();
            return true;
        }
    }
    if (value) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(found->endLine),
                      name + "=" + *value);
        Parse();
    }
    return true;
}

bool IniFile::SetValues(
    const std::string& section,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
    // The change that counts for each name, by its key.
    std::unordered_map<std::string, const std::optional<std::string>*> changes;
    for (const auto& [name, value] : values) {
        if (value && !IsWritableProfileEntry(name, *value)) return false;
        changes[ProfileNameKey(name)] = &value;
    }
    const Section* found = FindSection(section);
    std::vector<std::optional<std::string>> lines(lines_.begin(), lines_.end());
    std::unordered_set<std::string> written;
    if (found != nullptr) {
        for (const Entry& entry : found->entries) {
            if (!entry.value) continue;
            const std::string key = ProfileNameKey(entry.name);
            const auto change = changes.find(key);
            if (change == changes.end()) continue;
            const std::optional<std::string>& value = *change->second;
            if (value && written.insert(key).second) {
                lines[entry.line] = entry.name + "=" + *value;
            } else {
                lines[entry.line].reset();
            }
        }
    }
    std::vector<std::string> added;
    for (const auto& [name, value] : values) {
        const std::string key = ProfileNameKey(name);
        if (changes.at(key) == &value && value && written.insert(key).second) {
            added.push_back(name + "=" + *value);
        }
    }
    if (found == nullptr && !added.empty()) added.insert(added.begin(), "[" + section + "]");
    const std::size_t end = found != nullptr ? found->endLine : lines.size();
    lines_.clear();
    for (std::size_t index = 0; index <= lines.size(); ++index) {
        if (index == end) lines_.insert(lines_.end(), added.begin(), added.end());
        if (index < lines.size() && lines[index]) lines_.push_back(std::move(*lines[index]));
    }
    Parse();
    return true;
}

std::string IniFile::Text() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\r\n";
    return text;
}

}  // namespace ini
