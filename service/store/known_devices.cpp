// SPDX-License-Identifier: Apache-2.0
#include "store/known_devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/files.h"
#include "vimo/core/crypto.h"
#include "vimo/core/owner.h"
#include "vimo/core/system_error.h"

namespace vimo::softmodule {
namespace {

// Keeps an ordered list of device names in a text file in the state directory, authenticated by a
// tag from the Sealer. Load takes every line before a final "tag " line as a name and accepts the
// list only if that tag matches one recomputed over those names. Add appends a name in memory,
// recomputes the tag and rewrites the whole file through a temporary copy. If either step fails,
// Add takes the name back out of memory. Both directions use tag(), so the file layout and the
// tagged bytes must change together.
constexpr const char* kFileName = "known-devices";
constexpr const char* kTagContext = "known-devices";
constexpr std::string_view kTagPrefix = "tag ";

// Reads the file in binary mode into one string. A stream that could not be opened, or that hit a
// hard read error, gives a DeviceError.
Result<std::string> readWhole(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) return Fail(ErrorKind::DeviceError, "cannot read " + file.string());
    return text.str();
}

Result<void> writeDurably(const std::filesystem::path& file, const std::string& text)
{
    const auto temporary = std::filesystem::path(file.string() + ".new");
    {
        const Fd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        // A short write fails just like an error does. fsync must succeed before the rename, so
        // the final name never points at unwritten data.
        if (!fd ||
            ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd.get()) != 0) {
            // The error is composed before unlink runs, since unlink can change errno.
            auto failed =
                FailSystemCall(ErrorKind::DeviceError, "cannot write " + temporary.string());
            ::unlink(temporary.c_str());
            return failed;
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        auto failed = FailSystemCall(ErrorKind::DeviceError, "cannot replace " + file.string());
        ::unlink(temporary.c_str());
        return failed;
    }
    // Syncing the parent directory makes the rename itself survive a crash.
    return SyncDirectory(file.parent_path());
}

}  // namespace

Result<KnownDevices> KnownDevices::Load(const std::filesystem::path& stateDir, const Sealer& sealer)
{
    KnownDevices known(stateDir / kFileName, sealer);
    std::error_code error;
    // An error from exists() is reported rather than read as absence, so an unreadable directory
    // never yields an empty list.
    if (!std::filesystem::exists(known.m_file, error)) {
        if (error)
            return Fail(ErrorKind::DeviceError,
                        "cannot look for " + known.m_file.string() + ": " + error.message());
        return known;
    }
    auto text = readWhole(known.m_file);
    if (!text) return std::unexpected(text.error());
    const auto damaged = [&] {
        return Fail(ErrorKind::DeviceError, "the list of known devices " + known.m_file.string() +
                                                " fails its integrity check");
    };
    std::istringstream lines(*text);
    std::string line;
    std::optional<Bytes> found;
    while (std::getline(lines, line)) {
        if (found) return damaged();  // nothing may follow the tag
        if (line.starts_with(kTagPrefix)) {
            auto bytes = crypto::FromHex(std::string_view(line).substr(kTagPrefix.size()));
            if (!bytes) return damaged();
            found = std::move(*bytes);
        } else {
            known.m_names.push_back(line);
        }
    }
    // A file with names but no tag line fails here, and so does an empty file.
    if (!found) return damaged();
    auto expected = known.tag();
    if (!expected) return std::unexpected(expected.error());
    // The tag is recomputed from the names just read, in file order, and compared in constant
    // time.
    if (!crypto::ConstantTimeEqual(*expected, *found)) return damaged();
    return known;
}

bool KnownDevices::Contains(std::string_view name) const
{
    return std::find(m_names.begin(), m_names.end(), name) != m_names.end();
}

Result<void> KnownDevices::Add(const std::string& name)
{
    // Adding a name that is already present succeeds without touching the file.
    if (Contains(name)) return {};
    m_names.push_back(name);
    auto tagged = tag();
    if (!tagged) {
        m_names.pop_back();
        return std::unexpected(tagged.error());
    }
    std::string text;
    // The whole file is rebuilt from all names, each ending in a newline, followed by the tag
    // line. For names "a" and "b" the file reads "a\nb\ntag <hex>\n".
    for (const auto& known : m_names) text += known + "\n";
    text += std::string(kTagPrefix) + crypto::ToHex(*tagged) + "\n";
    if (auto written = writeDurably(m_file, text); !written) {
        m_names.pop_back();
        return written;
    }
    return {};
}

Result<Bytes> KnownDevices::tag() const
{
    // The tagged bytes are the names in order, each followed by "\n"; for "a" and "b" that is
    // "a\nb\n". Reordering, removing or renaming any name therefore changes the tag.
    Bytes names;
    for (const auto& name : m_names) {
        names.insert(names.end(), name.begin(), name.end());
        names.push_back('\n');
    }
    return m_sealer->Tag(kTagContext, names);
}

}  // namespace vimo::softmodule
