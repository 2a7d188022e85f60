// SPDX-License-Identifier: Apache-2.0
// vimo-softmodule: the software key module on D-Bus.
#include <getopt.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/log.h"
#include "module.h"
#include "vimo/core/crypto.h"
#include "vimo/core/crypto_sm4_engines.h"

namespace {

constexpr int kExitUsage = 2;
// OpenSSL's secure heap for the private scalars of the ready key pairs and of keys made
// while serving (a few hundred bytes each); a power of two.
constexpr std::size_t kKeyMemory = std::size_t{1} << 20;

// Before any key is made: keys made earlier would live in ordinary memory.
void lockKeyMemory()
{
    auto locked = vimo::crypto::LockKeyMemory(kKeyMemory);
    if (!locked)
        vimo::softmodule::LogWarning("private keys are kept in ordinary memory: " +
                                     locked.error().message);
    else if (!*locked)
        vimo::softmodule::LogWarning(
            "cannot lock the memory of private keys (RLIMIT_MEMLOCK): they are wiped "
            "after use but may be swapped out");
}

void printUsage(std::FILE* to)
{
    std::fputs(
        "usage: vimo-softmodule [--bus system|session|ADDRESS] [--config FILE] [--state-dir DIR]"
        " [--runtime-dir DIR]\n",
        to);
}

// systemd names the unit's runtime directories in RUNTIME_DIRECTORY, separated by colons.
void useServiceRuntimeDirectory(vimo::softmodule::Options& options)
{
    const char* given = std::getenv("RUNTIME_DIRECTORY");
    if (given == nullptr || *given == '\0') return;
    const std::string list = given;
    options.runtimeDir = list.substr(0, list.find(':'));
}

// Fills `options`; returns -1 to go on, otherwise the exit status.
int parseArguments(int argc, char** argv, vimo::softmodule::Options& options)
{
    static const option kLongOptions[] = {
        {"bus", required_argument, nullptr, 'b'},
        {"config", required_argument, nullptr, 'c'},
        {"state-dir", required_argument, nullptr, 's'},
        {"runtime-dir", required_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt = 0;
    while ((opt = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1) {
        switch (opt) {
            case 'b':
                options.bus = optarg;
                break;
            case 'c':
                options.config = optarg;
                break;
            case 's':
                options.stateDir = optarg;
                break;
            case 'r':
                options.runtimeDir = optarg;
                break;
            case 'h':
                printUsage(stdout);
                return 0;
            default:
                printUsage(stderr);
                return kExitUsage;
        }
    }
    if (optind < argc || options.bus.empty() || options.stateDir.empty() ||
        options.runtimeDir.empty()) {
        printUsage(stderr);
        return kExitUsage;
    }
    return -1;
}

int run(const vimo::softmodule::Options& options)
{
    auto module = vimo::softmodule::Module::Start(options);
    if (!module) {
        vimo::softmodule::LogError(module.error().message);
        return 1;
    }
    for (const auto& refused : vimo::crypto::Sm4EngineRefusals())
        vimo::softmodule::LogWarning("SM4 engine " + refused.engine +
                                     " not used: " + refused.reason);
    if (auto served = (*module)->Run(); !served) {
        vimo::softmodule::LogError(served.error().message);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A core file would hold PIN proofs, salts and session keys, and other processes of
    // the same user must not read this one's memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Stores, their journals and channel pipes are for the module's eyes only.
    ::umask(0077);
    // A channel whose peer has gone must see the failed write, not end the module.
    std::signal(SIGPIPE, SIG_IGN);
    vimo::softmodule::Options options;
    useServiceRuntimeDirectory(options);
    if (int status = parseArguments(argc, argv, options); status >= 0) return status;
    lockKeyMemory();
    try {
        return run(options);
    } catch (const std::exception& e) {
        vimo::softmodule::LogError(std::string("internal error: ") + e.what());
    } catch (...) {
        vimo::softmodule::LogError("internal error");
    }
    return 1;
}
