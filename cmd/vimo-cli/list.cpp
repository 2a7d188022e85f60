// SPDX-License-Identifier: Apache-2.0
#include "list.h"

#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "login.h"
#include "output.h"
#include "vimo/core/crypto.h"
#include "vimo/programs/cryptographic_noninteractive.h"
#include "vimo/programs/module_noninteractive.h"
#include "vimo/programs/pins.h"
#include "vimo/programs/render.h"
#include "vimo/programs/session_noninteractive.h"
#include "vimo/programs/startup.h"

namespace vimo::cli {
namespace {

struct CertificateSlot {
    std::uint32_t type;
    const char* label;  ///< in the text report
    const char* key;    ///< in the JSON report
};

constexpr std::array<CertificateSlot, 3> kSlots{{
    {1, "Root certificate:       ", "root"},
    {2, "Signature certificate:  ", "signature"},
    {3, "Encryption certificate: ", "encryption"},
}};

/// One certificate slot: empty, or what its certificate says (or why it cannot be read).
struct Slot {
    bool present = false;
    std::optional<crypto::CertificateSummary> summary;
    std::string unreadable;
};

struct DeviceHoldings {
    std::string name;
    bool signingKeyPair = false;
    bool encryptionKeyPair = false;
    std::array<Slot, kSlots.size()> certificates;
};

/// Whether the call found its item: true for a value, false for NotFound; other errors
/// print "[ERR] <step>: <error>" and are returned.
template <class T>
Result<bool> found(std::string_view step, const Result<T>& reply)
{
    if (reply) return true;
    if (reply.error().kind == ErrorKind::NotFound) return false;
    return PrintFailure(step, reply.error());
}

Slot describe(const Bytes& pem)
{
    Slot slot{.present = true, .summary = std::nullopt, .unreadable = {}};
    auto block = crypto::FirstPemBlock({reinterpret_cast<const char*>(pem.data()), pem.size()});
    auto summary = block ? crypto::DescribeCertificate(block->der)
                         : Result<crypto::CertificateSummary>(std::unexpected(block.error()));
    if (summary)
        slot.summary = std::move(*summary);
    else
        slot.unreadable = summary.error().message;
    return slot;
}

Result<DeviceHoldings> holdings(const std::string& device, const SecretString& pin)
{
    UseDevice(device);
    auto session = verifyPIN(kUserPinType, pin);
    if (!session) return std::unexpected(session.error());
    DeviceHoldings held;
    held.name = device;
    auto signing = found("[ERR] export public key:", CallExportPublicKey(*session, true));
    if (!signing) return std::unexpected(signing.error());
    auto encryption = found("[ERR] export public key:", CallExportPublicKey(*session, false));
    if (!encryption) return std::unexpected(encryption.error());
    held.signingKeyPair = *signing;
    held.encryptionKeyPair = *encryption;
    for (std::size_t i = 0; i < kSlots.size(); ++i) {
        auto content = CallCertificateExport(*session, kSlots[i].type);
        auto present = found("[ERR] export certificate:", content);
        if (!present) return std::unexpected(present.error());
        if (*present) held.certificates[i] = describe(*content);
    }
    return held;
}

Result<std::vector<std::string>> devicesToList(const std::optional<std::string>& device)
{
    if (device) return std::vector<std::string>{*device};
    auto names = CallListDevice();
    if (!names) return PrintFailure("[ERR] ListDevice:", names.error());
    return names;
}

std::string slotText(const Slot& slot)
{
    if (!slot.present) return "absent";
    if (!slot.summary) return "unreadable (" + slot.unreadable + ")";
    return slot.summary->subject + ", valid " + slot.summary->notBefore + " to " +
           slot.summary->notAfter;
}

void printText(const std::vector<DeviceHoldings>& devices)
{
    for (const auto& device : devices) {
        std::cout << "Device " << device.name << '\n'
                  << "  Signing key pair:       " << (device.signingKeyPair ? "present" : "absent")
                  << '\n'
                  << "  Encryption key pair:    "
                  << (device.encryptionKeyPair ? "present" : "absent") << '\n';
        for (std::size_t i = 0; i < kSlots.size(); ++i)
            std::cout << "  " << kSlots[i].label << slotText(device.certificates[i]) << '\n';
    }
}

void appendSlot(std::string& out, const CertificateSlot& at, const Slot& slot)
{
    out += "\n\t\t\t\t";
    render::detail::AppendJsonString(out, at.key);
    out += ": ";
    if (!slot.present) {
        out += "null";
    } else if (!slot.summary) {
        out += "{\"unreadable\": ";
        render::detail::AppendJsonString(out, slot.unreadable);
        out += "}";
    } else {
        out += "{\"subject\": ";
        render::detail::AppendJsonString(out, slot.summary->subject);
        out += ", \"notBefore\": ";
        render::detail::AppendJsonString(out, slot.summary->notBefore);
        out += ", \"notAfter\": ";
        render::detail::AppendJsonString(out, slot.summary->notAfter);
        out += "}";
    }
}

void appendDevice(std::string& out, const DeviceHoldings& device)
{
    out += "\n\t\t{\n\t\t\t\"name\": ";
    render::detail::AppendJsonString(out, device.name);
    out += std::string(",\n\t\t\t\"signingKeyPair\": ") +
           (device.signingKeyPair ? "true" : "false") +
           ",\n\t\t\t\"encryptionKeyPair\": " + (device.encryptionKeyPair ? "true" : "false") +
           ",\n\t\t\t\"certificates\": {";
    for (std::size_t i = 0; i < kSlots.size(); ++i) {
        if (i > 0) out += ',';
        appendSlot(out, kSlots[i], device.certificates[i]);
    }
    out += "\n\t\t\t}\n\t\t}";
}

void printJson(const std::vector<DeviceHoldings>& devices)
{
    std::string out = "{\n\t\"devices\": [";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) out += ',';
        appendDevice(out, devices[i]);
    }
    out += "\n\t]\n}\n";
    std::cout << out;
}

}  // namespace

Result<void> subcmdList(InfoFormat format, const std::optional<std::string>& device)
{
    auto names = devicesToList(device);
    if (!names) return std::unexpected(names.error());
    // Every PIN first, so that the report is not broken up by prompts.
    std::vector<SecretString> pins;
    for (const auto& name : *names) {
        ShowPrompt("Device " + name + "\n");
        auto pin = readPIN(PinRoleWord(kUserPinType));
        if (!pin) return std::unexpected(pin.error());
        pins.push_back(std::move(*pin));
    }
    std::vector<DeviceHoldings> devices;
    for (std::size_t i = 0; i < names->size(); ++i) {
        auto held = holdings((*names)[i], pins[i]);
        if (!held) return std::unexpected(held.error());
        devices.push_back(std::move(*held));
    }
    if (format == InfoFormat::Json)
        printJson(devices);
    else
        printText(devices);
    return {};
}

}  // namespace vimo::cli
