// SPDX-License-Identifier: Apache-2.0
// PINs for unattended runs: one per line from a file descriptor or a file, in the order
// the subcommand asks for them, instead of hidden entry at the terminal.
#pragma once

#include <string>

#include "vimo/error.h"
#include "vimo/programs/console.h"
#include "vimo/secure.h"

namespace vimo::cli {

/// A source of PINs, one per line. A line's first word is its PIN, as at the terminal.
/// Descriptor 0 is read through the console reader, so that PINs and the other answers
/// of a subcommand can share standard input in the order they are asked for.
class PinFeed {
public:
    /// Reads from `fd`, which the feed owns unless it is 0. `source` names it in errors.
    PinFeed(int fd, std::string source) : m_fd(fd), m_source(std::move(source)) {}
    ~PinFeed();
    PinFeed(PinFeed&& other) noexcept;
    PinFeed& operator=(PinFeed&&) = delete;
    PinFeed(const PinFeed&) = delete;
    PinFeed& operator=(const PinFeed&) = delete;

    /// Opens the file `path` for reading.
    static Result<PinFeed> FromFile(const std::string& path);
    /// Takes the descriptor named by `text` (a decimal number); it must be open for reading
    /// and not a terminal, where the PINs would be echoed.
    static Result<PinFeed> FromDescriptor(std::string_view text);

    /// The next PIN. An empty line, the end of input or a line longer than the longest PIN
    /// is an error, so that a missing or runaway PIN never reaches the module and costs a
    /// retry, and endless input without line feeds ends.
    Result<SecretString> Next();

private:
    /// One line of the descriptor, without its line feed, read byte by byte so that nothing
    /// beyond it is consumed; TooLong past the longest PIN, End at the end of input with
    /// nothing read.
    console::LineRead readLine(SecretString& line);

    int m_fd;
    std::string m_source;
};

}  // namespace vimo::cli
