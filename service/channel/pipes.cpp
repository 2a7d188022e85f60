// SPDX-License-Identifier: Apache-2.0
#include "channel/pipes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vimo::softmodule::channel {
namespace {

constexpr mode_t kRuntimeDirMode = 0711;
constexpr mode_t kPipeMode = 0600;

Result<void> prepareRuntimeDir(const std::filesystem::path& dir)
{
    // Search-only for others: a client reaches its own channel directory by its path,
    // but nobody can list the channels of others.
    if (::mkdir(dir.c_str(), kRuntimeDirMode) == 0) {
        if (::chmod(dir.c_str(), kRuntimeDirMode) != 0)
            return Fail(ErrorKind::DeviceError,
                        "cannot set the mode of " + dir.string() + ": " + std::strerror(errno));
        return {};
    }
    if (errno == EEXIST) return {};
    return Fail(ErrorKind::DeviceError, "cannot create the runtime directory " + dir.string() +
                                            ": " + std::strerror(errno));
}

}  // namespace

Result<PipeDirectory> PipeDirectory::Make(const std::filesystem::path& runtimeDir, uid_t uid)
{
    if (auto prepared = prepareRuntimeDir(runtimeDir); !prepared)
        return std::unexpected(prepared.error());
    std::string name = (runtimeDir / "channel-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
        return Fail(ErrorKind::DeviceError, "cannot create a channel directory in " +
                                                runtimeDir.string() + ": " + std::strerror(errno));
    PipeDirectory made{std::filesystem::path(name)};
    const auto failure = [&](const std::string& what, const std::filesystem::path& path) {
        return Fail(ErrorKind::DeviceError,
                    "cannot " + what + " " + path.string() + ": " + std::strerror(errno));
    };
    for (const auto& pipe : {made.Send(), made.Receive()}) {
        if (::mkfifo(pipe.c_str(), kPipeMode) != 0) return failure("create the pipe", pipe);
        if (::chmod(pipe.c_str(), kPipeMode) != 0) return failure("set the mode of", pipe);
        if (::chown(pipe.c_str(), uid, static_cast<gid_t>(-1)) != 0)
            return failure("hand over", pipe);
    }
    if (::chown(made.m_dir.c_str(), uid, static_cast<gid_t>(-1)) != 0)
        return failure("hand over", made.m_dir);
    return made;
}

PipeDirectory::~PipeDirectory()
{
    if (m_dir.empty()) return;
    ::unlink(Send().c_str());
    ::unlink(Receive().c_str());
    ::rmdir(m_dir.c_str());
}

}  // namespace vimo::softmodule::channel
