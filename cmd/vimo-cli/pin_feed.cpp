// SPDX-License-Identifier: Apache-2.0
#include "pin_feed.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "vimo/core/pin_limits.h"
#include "vimo/core/system_error.h"
#include "vimo/programs/console.h"

namespace vimo::cli {
namespace {

constexpr int kStandardInput = 0;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

/// The first word of a line, the way the terminal entry takes it.
SecretString firstWord(const SecretString& line)
{
    const std::string_view text = line.view();
    std::size_t begin = 0;
    while (begin < text.size() && isBlank(text[begin])) ++begin;
    std::size_t end = begin;
    while (end < text.size() && !isBlank(text[end])) ++end;
    SecretString word;
    word.str().reserve(end - begin);
    word.str().assign(text.substr(begin, end - begin));
    return word;
}

}  // namespace

PinFeed::~PinFeed()
{
    if (m_fd > kStandardInput) ::close(m_fd);
}

PinFeed::PinFeed(PinFeed&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_source(std::move(other.m_source))
{
}

Result<PinFeed> PinFeed::FromFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FailSystemCall("cannot open PIN file " + path);
    return PinFeed(fd, "PIN file " + path);
}

Result<PinFeed> PinFeed::FromDescriptor(std::string_view text)
{
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc() || end != text.data() + text.size() || fd < 0)
        return Fail("PIN descriptor must be a number, got \"" + std::string(text) + "\"");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY)
        return Fail("PIN descriptor " + std::to_string(fd) + " is not open for reading");
    // Read from a terminal, the PINs would be echoed.
    if (::isatty(fd))
        return Fail("PIN descriptor " + std::to_string(fd) +
                    " is a terminal; leave out the PIN feed to type PINs hidden");
    return PinFeed(fd, "PIN descriptor " + std::to_string(fd));
}

Result<SecretString> PinFeed::Next()
{
    SecretString pin;
    console::LineRead read = console::LineRead::End;
    if (m_fd == kStandardInput) {
        read = console::ReadSecretWordWithin(kLongestPin, pin);
    } else {
        SecretString line;
        read = readLine(line);
        if (read == console::LineRead::Line) pin = firstWord(line);
    }
    if (read == console::LineRead::TooLong)
        return Fail(ErrorKind::InvalidArgument, "a line of " + m_source + " is longer than " +
                                                    std::to_string(kLongestPin) +
                                                    " bytes, the longest PIN");
    if (pin.empty()) return Fail(ErrorKind::InvalidArgument, "no PIN left in " + m_source);
    return pin;
}

console::LineRead PinFeed::readLine(SecretString& line)
{
    // Room for the longest PIN and one byte more, which tells a line that is too long:
    // never more, since a reallocation would leave an unwiped copy behind.
    line.str().reserve(kLongestPin + 1);
    bool readAny = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(m_fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return readAny ? console::LineRead::Line : console::LineRead::End;
        readAny = true;
        if (c == '\n') return console::LineRead::Line;
        if (line.str().size() == kLongestPin) return console::LineRead::TooLong;
        line.str().push_back(c);
        c = 0;
    }
}

}  // namespace vimo::cli
