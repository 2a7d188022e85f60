// SPDX-License-Identifier: Apache-2.0
#include "vimo/programs/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

namespace vimo::console {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

/// Buffered reader over standard input. Bytes read ahead of the current line stay here for
/// the next answer; consumed bytes are wiped because a PIN passes through this buffer.
class Reader {
public:
    /// The current line without its line feed, valid until ConsumeLine. Empty optional at
    /// the end of input with nothing buffered.
    std::optional<std::string_view> PeekLine()
    {
        std::string_view line;
        if (Peek(std::string_view::npos, line) != LineRead::Line) return std::nullopt;
        return line;
    }

    /// PeekLine for a line of at most `longest` bytes. A longer one is TooLong as soon as
    /// that is known, without reading to its end (input may never have one); what was
    /// buffered is wiped then.
    LineRead Peek(std::size_t longest, std::string_view& line)
    {
        flushOutput();
        std::size_t searched = 0;
        for (;;) {
            const auto end = m_buffer.begin() + static_cast<std::ptrdiff_t>(searched);
            const auto feed = std::find(end, m_buffer.end(), '\n');
            if (feed != m_buffer.end()) {
                m_lineLength = static_cast<std::size_t>(feed - m_buffer.begin());
                m_lineHasFeed = true;
                break;
            }
            searched = m_buffer.size();
            if (searched > longest || !fill()) {
                m_lineLength = m_buffer.size();
                m_lineHasFeed = false;
                break;
            }
        }
        if (m_lineLength > longest) {
            Clear();
            return LineRead::TooLong;
        }
        if (m_lineLength == 0 && !m_lineHasFeed) return LineRead::End;
        line = std::string_view(m_buffer.data(), m_lineLength);
        return LineRead::Line;
    }

    /// Drops the line returned by the last PeekLine, with its line feed.
    void ConsumeLine()
    {
        const std::size_t consumed = m_lineLength + (m_lineHasFeed ? 1 : 0);
        const std::size_t rest = m_buffer.size() - consumed;
        WipeMemory(m_buffer.data(), consumed);
        std::memmove(m_buffer.data(), m_buffer.data() + consumed, rest);
        WipeMemory(m_buffer.data() + rest, consumed);
        m_buffer.resize(rest);
        m_lineLength = 0;
        m_lineHasFeed = false;
    }

    void UseText(std::string text)
    {
        Clear();
        m_buffer.assign(text.begin(), text.end());
        m_fromFd = false;
    }

    void UseFd()
    {
        Clear();
        m_fromFd = true;
    }

private:
    using Buffer = std::vector<char, WipingAllocator<char>>;

    void Clear()
    {
        WipeMemory(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
        m_lineLength = 0;
        m_lineHasFeed = false;
    }

    static void flushOutput()
    {
        std::cout.flush();
        std::fflush(stdout);
    }

    /// Appends whatever one read(2) returns; false at the end of input or on an error.
    /// The end of input is not remembered: a terminal may deliver more after a ^D.
    bool fill()
    {
        if (!m_fromFd) return false;
        char chunk[256];
        ssize_t n;
        do {
            n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        m_buffer.insert(m_buffer.end(), chunk, chunk + n);
        WipeMemory(chunk, static_cast<std::size_t>(n));
        return true;
    }

    Buffer m_buffer;
    std::size_t m_lineLength = 0;
    bool m_lineHasFeed = false;
    bool m_fromFd = true;
};

Reader& reader()
{
    static Reader instance;
    return instance;
}

std::string_view firstWord(std::string_view line)
{
    std::size_t begin = 0;
    while (begin < line.size() && isBlank(line[begin])) ++begin;
    std::size_t end = begin;
    while (end < line.size() && !isBlank(line[end])) ++end;
    return line.substr(begin, end - begin);
}

}  // namespace

void Prompt(std::string_view text)
{
    std::cout << text;
    std::cout.flush();
}

bool ReadLine(std::string& line)
{
    const auto peeked = reader().PeekLine();
    if (!peeked) return false;
    line.assign(*peeked);
    reader().ConsumeLine();
    return true;
}

bool ReadWord(std::string& value)
{
    const auto peeked = reader().PeekLine();
    if (!peeked) return false;
    const std::string_view word = firstWord(*peeked);
    const bool found = !word.empty();
    if (found) value.assign(word);
    reader().ConsumeLine();
    return found;
}

namespace {

/// The first word of `line` into `value` without a reallocation; false when it has none.
bool takeSecretWord(std::string_view line, SecretString& value)
{
    const std::string_view word = firstWord(line);
    if (word.empty()) return false;
    SecretString copy;
    copy.str().reserve(word.size());
    copy.str().assign(word);
    value = std::move(copy);
    return true;
}

}  // namespace

bool ReadSecretWord(SecretString& value)
{
    const auto peeked = reader().PeekLine();
    if (!peeked) return false;
    const bool found = takeSecretWord(*peeked, value);
    reader().ConsumeLine();
    return found;
}

LineRead ReadSecretWordWithin(std::size_t longest, SecretString& value)
{
    std::string_view line;
    const LineRead read = reader().Peek(longest, line);
    if (read != LineRead::Line) return read;
    const bool found = takeSecretWord(line, value);
    reader().ConsumeLine();
    return found ? LineRead::Line : LineRead::End;
}

namespace detail {

std::optional<DecimalNumber> ParseDecimal(std::string_view line, bool allowSign)
{
    std::size_t pos = 0;
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    DecimalNumber number;
    if (allowSign && pos < line.size() && (line[pos] == '+' || line[pos] == '-')) {
        number.negative = line[pos] == '-';
        ++pos;
    }
    const std::size_t firstDigit = pos;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos) {
        const auto digit = static_cast<std::uint64_t>(line[pos] - '0');
        if (number.magnitude > (kMax - digit) / 10) return std::nullopt;
        number.magnitude = number.magnitude * 10 + digit;
    }
    if (pos == firstDigit) return std::nullopt;
    return number;
}

}  // namespace detail

void SetInputForTesting(std::string text)
{
    reader().UseText(std::move(text));
}

void UseStandardInput()
{
    reader().UseFd();
}

}  // namespace vimo::console
