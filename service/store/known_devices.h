// SPDX-License-Identifier: Apache-2.0
// The devices a state directory has held, so that a device whose store has gone is reported
// instead of silently replaced by a factory-new one (whose PINs anybody knows). The list is
// the file "known-devices" in the state directory: one name per line, then the tag of the
// names under the master key, so that a name cannot be struck off unnoticed.
//
// Deleting the list together with a store, or rolling the whole directory back, cannot be
// told from an installation that never had them: that needs protection outside the module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/seal.h"
#include "vimo/error.h"

namespace vimo::softmodule {

class KnownDevices {
public:
    /// The list of `stateDir`; an empty one when the file does not exist yet (a new
    /// installation, or one from before the list: its devices are added as they open). A
    /// list that is malformed or fails its tag is a DeviceError.
    static Result<KnownDevices> Load(const std::filesystem::path& stateDir, const Sealer& sealer);

    bool Contains(std::string_view name) const;
    /// Adds a device and writes the list durably (a new file renamed into place).
    Result<void> Add(const std::string& name);

private:
    KnownDevices(std::filesystem::path file, const Sealer& sealer)
        : m_file(std::move(file)), m_sealer(&sealer)
    {
    }
    Result<Bytes> tag() const;

    std::filesystem::path m_file;
    const Sealer* m_sealer;
    std::vector<std::string> m_names;
};

}  // namespace vimo::softmodule
