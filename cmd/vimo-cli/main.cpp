// SPDX-License-Identifier: Apache-2.0
// vimo-cli: the administration tool of the key module.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark.h"
#include "certificate_subcommands.h"
#include "info.h"
#include "keys.h"
#include "list.h"
#include "login.h"
#include "output.h"
#include "pin_feed.h"
#include "subcommands.h"
#include "vimo/error.h"
#include "vimo/programs/session_noninteractive.h"
#include "vimo/programs/startup.h"

namespace {

/// What the command line gives the subcommand besides its word. PINs are never among it.
struct Invocation {
    std::vector<std::string> operands;
    bool json = false;
    bool replace = false;
    std::optional<std::string> output;
    std::optional<std::string> device;
};

/// A subcommand's exit status (0, or 1 for a signature that does not verify), or its error.
using Subcommand = vimo::Result<int> (*)(const Invocation&);

/// The options beyond those every word takes (--device, --pin-fd, --pin-file, --quiet).
enum Option : unsigned { kNoOption = 0, kJsonOption = 1, kReplaceOption = 2, kOutputOption = 4 };

struct Word {
    std::string_view word;
    std::string_view operands;  ///< as the usage text names them; "" for none
    std::size_t minOperands;
    std::size_t maxOperands;
    unsigned options;
    /// The success line of a word that prints no result of its own; empty for the others.
    std::string_view success;
    Subcommand run;
};

vimo::Result<int> statusOf(const vimo::Result<void>& done)
{
    if (!done) return std::unexpected(done.error());
    return 0;
}

vimo::Result<int> runInfo(const Invocation& in)
{
    return statusOf(
        vimo::cli::subcmdInfo(in.json ? vimo::cli::InfoFormat::Json : vimo::cli::InfoFormat::Text,
                              in.device.has_value()));
}

vimo::Result<int> runList(const Invocation& in)
{
    return statusOf(vimo::cli::subcmdList(
        in.json ? vimo::cli::InfoFormat::Json : vimo::cli::InfoFormat::Text, in.device));
}

vimo::Result<int> runSign(const Invocation& in)
{
    const std::string& file = in.operands[0];
    return statusOf(vimo::cli::subcmdSign(file, in.output.value_or(file + ".sig")));
}

vimo::Result<int> runVerify(const Invocation& in)
{
    auto valid = vimo::cli::subcmdVerify(in.operands[0], in.operands[1]);
    if (!valid) return std::unexpected(valid.error());
    return *valid ? 0 : 1;
}

constexpr Word kWords[] = {
    {"init", "", 0, 0, kNoOption, "Initialised the key module.",
     [](const Invocation&) { return statusOf(vimo::cli::subcmdInitialize(false)); }},
    {"reset", "", 0, 0, kNoOption, "Reset the key module.",
     [](const Invocation&) { return statusOf(vimo::cli::subcmdInitialize(true)); }},
    {"pin", "", 0, 0, kNoOption, "Changed the PIN.",
     [](const Invocation&) { return statusOf(vimo::cli::subcmdChangePIN()); }},
    {"unlock", "", 0, 0, kNoOption, "Unlocked the user and set the new user PIN.",
     [](const Invocation&) { return statusOf(vimo::cli::subcmdUnlockUser()); }},
    {"import", "", 0, 0, kNoOption, "Imported the certificate.",
     [](const Invocation&) { return statusOf(vimo::cli::subcmdImportCertificate()); }},
    {"export", "", 0, 0, kNoOption, "Exported the item to its file.",
     [](const Invocation&) { return statusOf(vimo::cli::subcmdExportCertificate()); }},
    {"benchmark", "", 0, 0, kNoOption, "",
     [](const Invocation&) { return statusOf(vimo::cli::subcmdBenchmark()); }},
    {"info", "", 0, 0, kJsonOption, "", runInfo},
    {"keygen", "", 0, 0, kReplaceOption, "",
     [](const Invocation& in) { return statusOf(vimo::cli::subcmdKeygen(in.replace)); }},
    {"import-key", "FILE", 1, 1, kNoOption, "",
     [](const Invocation& in) { return statusOf(vimo::cli::subcmdImportKey(in.operands[0])); }},
    {"sign", "FILE", 1, 1, kOutputOption, "", runSign},
    {"verify", "FILE SIG", 2, 2, kNoOption, "", runVerify},
    {"list", "", 0, 0, kJsonOption, "", runList},
};

/// The words and options of the command line, and the first thing wrong with it.
struct CommandLine {
    std::vector<std::string_view> words;
    std::optional<std::string_view> pinFd;
    std::optional<std::string_view> pinFile;
    std::optional<std::string_view> output;
    std::optional<std::string_view> device;
    bool help = false;
    bool version = false;
    bool json = false;
    bool replace = false;
    bool quiet = false;
    /// Why the line cannot run, for standard error; empty when nothing is wrong yet.
    std::string problem;
};

/// Takes the value of `--name VALUE` or `--name=VALUE`; false when `arg` is another option.
bool takeValue(std::string_view arg, std::string_view name, int& index, int argc, char** argv,
               std::optional<std::string_view>& value, std::string& problem)
{
    if (arg == name) {
        if (index + 1 >= argc) {
            if (problem.empty()) problem = std::string(name) + " needs a value";
            return true;
        }
        value = argv[++index];
        return true;
    }
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
    }
    return false;
}

bool takeFlag(std::string_view arg, CommandLine& line)
{
    const std::pair<std::string_view, bool*> flags[] = {
        {"-h", &line.help},     {"--help", &line.help},       {"--version", &line.version},
        {"--json", &line.json}, {"--replace", &line.replace}, {"--quiet", &line.quiet},
    };
    for (const auto& [name, flag] : flags)
        if (arg == name) return *flag = true;
    return false;
}

CommandLine parseCommandLine(int argc, char** argv)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (takeFlag(arg, line) ||
            takeValue(arg, "--pin-fd", i, argc, argv, line.pinFd, line.problem) ||
            takeValue(arg, "--pin-file", i, argc, argv, line.pinFile, line.problem) ||
            takeValue(arg, "--device", i, argc, argv, line.device, line.problem) ||
            takeValue(arg, "--output", i, argc, argv, line.output, line.problem) ||
            takeValue(arg, "-o", i, argc, argv, line.output, line.problem))
            continue;
        if (arg.size() > 1 && arg.starts_with('-')) {
            if (line.problem.empty()) line.problem = "unknown option " + std::string(arg);
        } else {
            line.words.push_back(arg);
        }
    }
    return line;
}

const Word* findWord(std::string_view word)
{
    for (const Word& entry : kWords)
        if (entry.word == word) return &entry;
    return nullptr;
}

/// The first option the line gives that `word` does not take, if any.
std::optional<std::string_view> misplacedOption(const CommandLine& line, const Word& word)
{
    if (line.json && !(word.options & kJsonOption)) return "--json";
    if (line.replace && !(word.options & kReplaceOption)) return "--replace";
    if (line.output && !(word.options & kOutputOption)) return "-o";
    if (line.version) return "--version";
    return std::nullopt;
}

/// What is wrong with running `word` with the line's operands and options; empty if nothing.
std::string wordProblem(const CommandLine& line, const Word& word)
{
    const std::string name(word.word);
    const std::size_t operands = line.words.size() - 1;
    if (operands > word.maxOperands)
        return "unexpected word \"" + std::string(line.words[1 + word.maxOperands]) + "\" after " +
               name;
    if (operands < word.minOperands) return name + " needs " + std::string(word.operands);
    if (auto option = misplacedOption(line, word))
        return std::string(*option) + " does not go with " + name;
    return {};
}

/// The word to run, or nullptr with `problem` saying why none runs.
const Word* chooseWord(const CommandLine& line, std::string& problem)
{
    problem = line.problem;
    if (!problem.empty()) return nullptr;
    if (line.words.empty()) {
        problem = "no subcmd given";
        return nullptr;
    }
    const Word* word = findWord(line.words[0]);
    if (!word) {
        problem = "unknown subcmd \"" + std::string(line.words[0]) + "\"";
        return nullptr;
    }
    problem = wordProblem(line, *word);
    return problem.empty() ? word : nullptr;
}

Invocation invocationOf(const CommandLine& line)
{
    Invocation in;
    for (std::size_t i = 1; i < line.words.size(); ++i) in.operands.emplace_back(line.words[i]);
    in.json = line.json;
    in.replace = line.replace;
    if (line.output) in.output = std::string(*line.output);
    if (line.device) in.device = std::string(*line.device);
    return in;
}

void printUsage()
{
    std::cout << "Usage: vimo-cli [subcmd]\n\n"
              << "\tProvide DBus interfaces, management ukey and some subcmds\n"
              << "\tIf no args are entered, will run as a daemon.\n\n"
              << "Subcmd:\n"
              << "\tinit  : Initialize the key module.\n"
              << "\treset : Reset the key module.\n"
              << "\timport: Import certificate into key module.\n"
              << "\texport: Export pubkey or certificate from key module.\n"
              << "\tpin: Set the role pin.\n"
              << "\tunlock: Unlock user and reset PIN.\n"
              << "\tbenchmark: Benchmark performance tests.\n\n"
              << "Example:\n"
              << "\tInit\t: vimo-cli init\n\n";
    std::cout << "Administration:\n"
              << "\tinfo [--json]: Show the devices, the state and the PIN retry counters.\n"
              << "\t--pin-fd N    : Read the PINs from file descriptor N instead of the terminal,\n"
              << "\t                one per line, in the order the subcommand asks for them.\n"
              << "\t--pin-file F  : The same from file F. VIMO_PIN_FD=N works as --pin-fd N.\n"
              << "\t--version     : Print the version.\n"
              << "\tAn unknown subcmd prints this text and fails.\n\n";
    std::cout
        << "Keys and signatures (the user PIN; FILE, SIG are file names):\n"
        << "\tkeygen [--replace]   : Make the signing key pair and print its public key (PEM).\n"
        << "\t                       --replace: replace the one the device has.\n"
        << "\timport-key FILE      : Import the encryption key pair of a PKCS#8 file (PEM or\n"
        << "\t                       DER); an encrypted file's password follows the PIN.\n"
        << "\tsign FILE [-o SIG]   : Sign FILE (SM3, signer ID 1234567812345678); the DER\n"
        << "\t                       signature goes to SIG, by default FILE.sig.\n"
        << "\tverify FILE SIG      : Check a DER signature with the signing key. Exit status\n"
        << "\t                       0: valid, 1: not valid, 255: could not check.\n"
        << "\tlist [--json]        : Show each device's key pairs and certificates.\n"
        << "\t--device NAME        : Work on device NAME; your default device stays as it is.\n"
        << "\t--quiet              : No prompts and no success lines, for scripts.\n"
        << "\t-h, --help           : Print this text.\n\n";
}

[[noreturn]] void exitWith(int status)
{
    std::cout.flush();
    std::exit(status);
}

/// The PIN feed the command line or VIMO_PIN_FD names, if any.
std::optional<vimo::Result<vimo::cli::PinFeed>> pinFeedOf(const CommandLine& line)
{
    if (line.pinFile) return vimo::cli::PinFeed::FromFile(std::string(*line.pinFile));
    if (line.pinFd) return vimo::cli::PinFeed::FromDescriptor(*line.pinFd);
    const char* fromEnvironment = std::getenv("VIMO_PIN_FD");
    if (fromEnvironment && *fromEnvironment)
        return vimo::cli::PinFeed::FromDescriptor(fromEnvironment);
    return std::nullopt;
}

/// Chooses the device of --device for every call that follows; an unknown one ends the run.
void useDevice(const CommandLine& line)
{
    if (!line.device) return;
    vimo::UseDevice(std::string(*line.device));
    if (auto known = vimo::CheckChosenDevice(); !known) {
        vimo::printError("[ERR] device:", known.error().message);
        exitWith(-1);
    }
}

void usePinFeed(const CommandLine& line)
{
    auto feed = pinFeedOf(line);
    if (!feed) return;
    if (!*feed) {
        vimo::printError("[ERR] input pin:", feed->error().message);
        exitWith(-1);
    }
    vimo::cli::UsePinFeed(std::move(**feed));
}

}  // namespace

int main(int argc, char** argv)
{
    const CommandLine line = parseCommandLine(argc, argv);
    if (line.version && argc == 2) {
        std::cout << "vimo-cli " << VIMO_VERSION << '\n';
        return 0;
    }
    vimo::Startup();
    if (line.help) {
        printUsage();
        exitWith(0);
    }
    std::string problem;
    const Word* word = chooseWord(line, problem);
    if (!word) {
        printUsage();
        vimo::cli::Note("vimo-cli: " + problem);
        exitWith(-1);
    }
    vimo::cli::SetQuiet(line.quiet);
    usePinFeed(line);
    useDevice(line);
    if (auto generated = vimo::GenSM2Key(false); !generated) {
        std::cout << "failed to generate sm2 key pair: " << generated.error().message << '\n';
        exitWith(-1);
    }
    const auto status = word->run(invocationOf(line));
    if (!status) exitWith(-1);
    if (*status == 0 && !word->success.empty()) vimo::cli::ReportSuccess(word->success);
    exitWith(*status);
}
