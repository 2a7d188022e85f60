// SPDX-License-Identifier: Apache-2.0
#include "vimo/programs/console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/capture.h"
#include "vimo/programs/pins.h"
#include "vimo/tester/manager.h"

namespace vimo::console {
namespace {

// Tests that feed text through SetInputForTesting use this fixture; TearDown switches reading back
// to standard input, so text fed in one test cannot reach the next.
class ConsoleTest : public ::testing::Test {
protected:
    void TearDown() override { UseStandardInput(); }
};

// Value put in the target before each read. A failed read must leave it untouched, so a failing
// case expects 77 afterwards.
constexpr std::uint32_t kPreset = 77;

struct NumberCase {
    const char* input;
    std::optional<std::uint32_t> expected;  // empty: the read fails and keeps the preset
};

TEST_F(ConsoleTest, ReadNumberUnsigned)
{
    // Leading blanks are skipped and digits are read up to the first non-digit, so trailing text
    // is ignored. A sign, a blank line, end of input or a value past 4294967295 fails instead of
    // wrapping: "4294967296" leaves 77 in place.
    const NumberCase cases[] = {
        {"12\n", 12},
        {"0\n", 0},
        {"  \t42\n", 42},
        {"4294967295\n", 4294967295u},
        {"7 trailing words\n", 7},
        {"15abc\n", 15},
        {"12", 12},  // last line without a line feed
        {"\n", std::nullopt},
        {"   \n", std::nullopt},
        {"", std::nullopt},
        {"abc\n", std::nullopt},
        {"-1\n", std::nullopt},
        {"+1\n", std::nullopt},
        {"4294967296\n", std::nullopt},
        {"99999999999999999999999\n", std::nullopt},
        {" x12\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SetInputForTesting(c.input);
        std::uint32_t value = kPreset;
        const bool read = ReadNumber(value);
        // PrintToString shows the input with its escapes, so an empty string or a bare line feed
        // stays visible in a failure message.
        EXPECT_EQ(read, c.expected.has_value()) << ::testing::PrintToString(std::string(c.input));
        EXPECT_EQ(value, c.expected.value_or(kPreset))
            << ::testing::PrintToString(std::string(c.input));
    }
}

TEST_F(ConsoleTest, ReadNumberSignedRangeAndSign)
{
    struct Case {
        const char* input;
        std::optional<std::int32_t> expected;
    };
    // Signed targets take one sign directly before the digits, so "- 5" fails. The bounds are
    // exact: one past INT32_MAX or one below INT32_MIN fails.
    const Case cases[] = {
        {"-5\n", -5},
        {"+5\n", 5},
        {"-2147483648\n", INT32_MIN},
        {"2147483647\n", INT32_MAX},
        {"2147483648\n", std::nullopt},
        {"-2147483649\n", std::nullopt},
        {"-\n", std::nullopt},
        {"- 5\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SetInputForTesting(c.input);
        std::int32_t value = 3;
        EXPECT_EQ(ReadNumber(value), c.expected.has_value()) << c.input;
        EXPECT_EQ(value, c.expected.value_or(3)) << c.input;
    }

    // The 64-bit instantiations read two lines in turn and reach both extremes without overflow.
    SetInputForTesting("-9223372036854775808\n18446744073709551615\n");
    std::int64_t smallest = 0;
    std::uint64_t largest = 0;
    EXPECT_TRUE(ReadNumber(smallest));
    EXPECT_TRUE(ReadNumber(largest));
    EXPECT_EQ(smallest, INT64_MIN);
    EXPECT_EQ(largest, UINT64_MAX);
}

TEST_F(ConsoleTest, ReadWordTable)
{
    struct Case {
        const char* input;
        std::optional<std::string> expected;
    };
    // ReadWord keeps the first blank-separated word, whole multi-byte characters included. It
    // fails on a line that is empty or all blanks.
    const Case cases[] = {
        {"hello\n", "hello"},        {"  \tpadded\n", "padded"}, {"first second\n", "first"},
        {"tab\tseparated\n", "tab"}, {"证书.pem\n", "证书.pem"}, {"noeol", "noeol"},
        {"\n", std::nullopt},        {" \t \n", std::nullopt},   {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SetInputForTesting(c.input);
        std::string value = "preset";
        EXPECT_EQ(ReadWord(value), c.expected.has_value()) << c.input;
        EXPECT_EQ(value, c.expected.value_or("preset")) << c.input;
    }
}

TEST_F(ConsoleTest, EachAnswerConsumesExactlyOneLine)
{
    // The lines are read in this order. "5 extra" gives 5, and the empty line fails ReadNumber.
    // "word rest" gives "word", and the next empty line fails ReadWord. ReadLine takes "last",
    // then end of input fails every reader and number stays 5.
    SetInputForTesting("5 extra\n\nword rest\n\nlast\n");
    std::uint32_t number = 0;
    std::string word;
    std::string line;
    EXPECT_TRUE(ReadNumber(number));
    EXPECT_EQ(number, 5u);
    EXPECT_FALSE(ReadNumber(number));  // the empty line is used up by the failed answer
    EXPECT_TRUE(ReadWord(word));
    EXPECT_EQ(word, "word");
    EXPECT_FALSE(ReadWord(word));
    EXPECT_TRUE(ReadLine(line));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(ReadLine(line));
    EXPECT_FALSE(ReadNumber(number));
    EXPECT_EQ(number, 5u);
}

TEST_F(ConsoleTest, AskNumberPromptsAndFallsBackOnANonNumber)
{
    // Each prompt is printed without a line feed. The first call has no fallback and reads 12; the
    // second gets "abc" and returns its fallback 1025.
    SetInputForTesting("12\nabc\n");
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    const std::string shown = vimo::testing::CaptureStdout([&] {
        first = AskNumber<std::uint32_t>("a: ");
        second = AskNumber<std::uint32_t>("b: ", 1025u);
    });
    EXPECT_EQ(shown, "a: b: ");
    EXPECT_EQ(first, 12u);
    EXPECT_EQ(second, 1025u);
}

TEST_F(ConsoleTest, ReadSecretWordKeepsFirstWordOnly)
{
    // Only "s3cret" goes into the PIN. The rest of the line is used up, so the following ReadLine
    // sees "next".
    SetInputForTesting("  s3cret more\nnext\n");
    SecretString pin;
    EXPECT_TRUE(ReadSecretWord(pin));
    EXPECT_EQ(pin.view(), "s3cret");
    std::string line;
    EXPECT_TRUE(ReadLine(line));
    EXPECT_EQ(line, "next");
}

TEST(RandPinTest, DigitsOnlyAndIndependent)
{
    // A length of zero or below gives an empty PIN rather than a failure.
    EXPECT_EQ(randPIN(0).view(), "");
    EXPECT_EQ(randPIN(-3).view(), "");

    const SecretString pin = randPIN(6);
    ASSERT_EQ(pin.size(), 6u);
    EXPECT_EQ(pin.view().find_first_not_of("0123456789"), std::string_view::npos);

    // Two long draws agree with probability 10^-20; every digit turns up in 2000 draws
    // unless one of them is never drawn.
    EXPECT_NE(randPIN(20).view(), randPIN(20).view());
    // With uniform digits, a given digit is missing from 2000 draws with probability 0.9^2000,
    // which is below 10^-91.
    const SecretString many = randPIN(2000);
    for (char digit = '0'; digit <= '9'; ++digit)
        EXPECT_NE(many.view().find(digit), std::string_view::npos) << digit;
}

}  // namespace
}  // namespace vimo::console
