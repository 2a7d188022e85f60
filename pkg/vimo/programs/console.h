// SPDX-License-Identifier: Apache-2.0
// Console input of the programs. Every answer the operator types is read through the one
// buffered reader here, so the prompts and the hidden PIN entry never lose bytes to each
// other. Each read first flushes standard output, so a prompt is on screen before the
// program waits.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vimo/secure.h"

namespace vimo::console {

/// Writes a prompt without a line feed and flushes it.
void Prompt(std::string_view text);

/// One line of input without its line feed (a last line without one counts too).
/// Returns false at the end of input when nothing was read.
bool ReadLine(std::string& line);

/// Reads one line and keeps its first word: leading blanks and tabs are skipped and the
/// word ends at a blank or tab; the rest of the line is consumed and dropped.
/// Returns false, leaving `value` as it was, for an empty or blank line or the end of input.
bool ReadWord(std::string& value);

/// ReadWord for a secret: the line is wiped from the reader's buffer once the word is
/// copied out, and `value` never reallocates while it holds the word.
bool ReadSecretWord(SecretString& value);

/// What a bounded read found.
enum class LineRead {
    Line,     ///< a line within the bound (for a word: one that holds a word)
    End,      ///< the end of input (for a word: or a blank line)
    TooLong,  ///< a line longer than the bound, refused unread and wiped
};

/// ReadSecretWord from a line of at most `longest` bytes, so that input without line feeds
/// (a device of zeros, say) ends in TooLong instead of filling memory.
LineRead ReadSecretWordWithin(std::size_t longest, SecretString& value);

namespace detail {
struct DecimalNumber {
    bool negative = false;
    std::uint64_t magnitude = 0;
};
/// Leading blanks and tabs, then (with `allowSign`) an optional '+' or '-', then decimal
/// digits up to the first non-digit. Empty when no digit follows or the digits exceed 64 bits.
std::optional<DecimalNumber> ParseDecimal(std::string_view line, bool allowSign);
}  // namespace detail

/// Reads the answer to a numeric prompt: one whole line holding a decimal number after
/// optional blanks or tabs; text after the number is ignored. Signed types accept a leading
/// '+' or '-'; unsigned types accept digits only. Returns false, leaving `value` as it was,
/// for an empty line, the end of input, a line not starting with a number, or a number
/// outside the range of T.
template <std::integral T>
requires(!std::same_as<T, bool>) bool ReadNumber(T& value)
{
    std::string line;
    if (!ReadLine(line)) return false;
    const auto number = detail::ParseDecimal(line, std::is_signed_v<T>);
    if (!number) return false;
    if constexpr (std::is_unsigned_v<T>) {
        if (number->magnitude > std::numeric_limits<T>::max()) return false;
        value = static_cast<T>(number->magnitude);
    } else {
        using Unsigned = std::make_unsigned_t<T>;
        const auto maxPositive = static_cast<Unsigned>(std::numeric_limits<T>::max());
        const std::uint64_t limit = number->negative ? std::uint64_t{maxPositive} + 1 : maxPositive;
        if (number->magnitude > limit) return false;
        // Two's-complement wrap of the negated magnitude gives the value, including T's minimum.
        const auto bits = static_cast<Unsigned>(number->magnitude);
        value = static_cast<T>(number->negative ? static_cast<Unsigned>(0 - bits) : bits);
    }
    return true;
}

/// Writes `prompt` and reads the answer with ReadNumber: the number, or `otherwise` when
/// the answer is not one.
template <std::integral T>
requires(!std::same_as<T, bool>) T AskNumber(std::string_view prompt, T otherwise = T{})
{
    Prompt(prompt);
    T value = otherwise;
    ReadNumber(value);
    return value;
}

/// Makes the reader serve `text` and then report the end of input, instead of standard
/// input. Anything still buffered is dropped.
void SetInputForTesting(std::string text);

/// Makes the reader read standard input again, dropping anything still buffered.
void UseStandardInput();

}  // namespace vimo::console
