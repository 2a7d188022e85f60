// SPDX-License-Identifier: Apache-2.0
#include "keys.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string_view>

#include "login.h"
#include "output.h"
#include "vimo/formats.h"
#include "vimo/programs/cryptographic_noninteractive.h"
#include "vimo/programs/keyfiles.h"
#include "vimo/programs/pins.h"
#include "vimo/programs/startup.h"
#include "vimo/programs/stream_noninteractive.h"

namespace vimo::cli {
namespace {

constexpr mode_t kSignatureFileMode = 0644;
// The message travels to the module in pieces, but is held whole here.
constexpr std::size_t kMessageLimit = std::size_t{1} << 30;
constexpr std::string_view kPasswordPrompt = "请输入sm2私钥文件密码: ";

std::string_view asText(const Bytes& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// PEM text without its last line feed, to be printed as lines of a note.
std::string_view trimmed(std::string_view pem)
{
    while (pem.ends_with('\n')) pem.remove_suffix(1);
    return pem;
}

/// A file named on the command line, read before any PIN is asked for.
Result<Bytes> readInput(std::string_view label, const std::string& path,
                        std::size_t limit = kInputFileLimit)
{
    auto content = ReadWholeFile(path, limit);
    if (!content) return PrintFailure(label, content.error());
    return content;
}

/// The message to sign or verify: the whole file, of up to 1 GiB.
Result<Bytes> readMessage(const std::string& path)
{
    struct stat status {};
    const std::size_t size = ::stat(path.c_str(), &status) == 0 && status.st_size > 0
                                 ? static_cast<std::size_t>(status.st_size)
                                 : 0;
    return readInput("[ERR] read file:", path, std::min(size, kMessageLimit));
}

/// Asks for the user PIN and logs in with it.
Result<Session> userLogin()
{
    ShowPrompt("请输入当前PIN\n");
    auto pin = readPIN(PinRoleWord(kUserPinType));
    if (!pin) return std::unexpected(pin.error());
    return verifyPIN(kUserPinType, *pin);
}

/// The PEM of the signing (or encryption) public key; nullopt when the module has none.
Result<std::optional<std::string>> publicKeyPem(Session& session, bool signing)
{
    auto pem = CallExportPublicKey(session, signing);
    if (pem) return std::string(asText(*pem));
    if (pem.error().kind == ErrorKind::NotFound) return std::nullopt;
    return PrintFailure("[ERR] export public key:", pem.error());
}

/// The signing public key, which `word` needs: a missing one is refused with a line that
/// says how to make it.
Result<ECCPublicKeyBlob> requireSigningKey(Session& session, std::string_view word)
{
    auto pem = publicKeyPem(session, true);
    if (!pem) return std::unexpected(pem.error());
    if (!*pem) {
        std::cout << "[ERR] " << word
                  << ": the module has no signing key pair; make it first with "
                     "\"vimo-cli keygen\"\n";
        return Fail(ErrorKind::NotFound, "no signing key pair");
    }
    auto blob = PublicKeyBlobFromPem(**pem);
    if (!blob) return PrintFailure("[ERR] export public key:", blob.error());
    return blob;
}

/// e = SM3(Z ‖ M) of the message for the device's signing key and the default signer ID, by
/// the module; `word` names the subcommand when the device has no signing key pair.
Result<Bytes> signerDigest(Session& session, std::string_view word, const Bytes& message)
{
    auto signingKey = requireSigningKey(session, word);
    if (!signingKey) return std::unexpected(signingKey.error());
    auto digest = CallSM3Digest(session, *signingKey, {}, message);
    if (!digest) return PrintFailure("[ERR] digest:", digest.error());
    return digest;
}

/// The key file's password, asked for only when the file is encrypted.
Result<SecretString> keyFilePassword(bool encrypted)
{
    if (!encrypted) return SecretString();
    return readPassword(kPasswordPrompt);
}

/// Notes the public half of a key pair that an import or generation replaced.
void noteReplaced(std::string_view what, const std::optional<std::string>& oldPem)
{
    if (oldPem)
        Note("Replaced the " + std::string(what) + " key pair. Its public key was:\n" +
             std::string(trimmed(*oldPem)));
}

}  // namespace

Result<void> subcmdKeygen(bool replace)
{
    auto session = userLogin();
    if (!session) return std::unexpected(session.error());
    auto existing = publicKeyPem(*session, true);
    if (!existing) return std::unexpected(existing.error());
    if (*existing && !replace) {
        std::cout << "[ERR] keygen: the module has a signing key pair already; --replace makes "
                     "a new one, and the old one is lost\n";
        return Fail(ErrorKind::InvalidArgument, "signing key pair exists");
    }
    auto made = session->GenSM2KeyPair();
    if (!made) return PrintFailure("[ERR] GenSM2KeyPair:", made.error());
    auto pem = PublicKeyBlobToPem(*made);
    if (!pem) return PrintFailure("[ERR] GenSM2KeyPair:", pem.error());
    std::cout << *pem;
    noteReplaced("signing", *existing);
    ReportSuccess("Made the signing key pair.");
    return {};
}

Result<void> subcmdImportKey(const std::string& keyFile)
{
    auto content = readInput("[ERR] read key file:", keyFile);
    if (!content) return std::unexpected(content.error());
    // The file holds a private key: its bytes go when the function ends.
    const SecureBytes wiped(content->begin(), content->end());
    WipeMemory(content->data(), content->size());
    auto encrypted = PrivateKeyFileIsEncrypted(wiped);
    if (!encrypted) return PrintFailure("[ERR] read key file:", encrypted.error());
    ShowPrompt("请输入当前PIN\n");
    auto pin = readPIN(PinRoleWord(kUserPinType));
    if (!pin) return std::unexpected(pin.error());
    auto password = keyFilePassword(*encrypted);
    if (!password) return std::unexpected(password.error());

    auto session = verifyPIN(kUserPinType, *pin);
    if (!session) return std::unexpected(session.error());
    auto signingKey = requireSigningKey(*session, "import-key");
    if (!signingKey) return std::unexpected(signingKey.error());
    auto envelope = SealKeyPairForImport(wiped, *password, *signingKey);
    if (!envelope) return PrintFailure("[ERR] import-key:", envelope.error());
    auto existing = publicKeyPem(*session, false);
    if (!existing) return std::unexpected(existing.error());
    if (auto imported = session->ImportSM2KeyPair(*envelope); !imported)
        return PrintFailure("[ERR] ImportSM2KeyPair:", imported.error());
    noteReplaced("encryption", *existing);
    ReportSuccess("Imported the encryption key pair.");
    return {};
}

Result<void> subcmdSign(const std::string& file, const std::string& signatureFile)
{
    auto message = readMessage(file);
    if (!message) return std::unexpected(message.error());
    auto session = userLogin();
    if (!session) return std::unexpected(session.error());
    auto digest = signerDigest(*session, "sign", *message);
    if (!digest) return std::unexpected(digest.error());
    auto signature = session->SM2SignData(*digest);
    if (!signature) return PrintFailure("[ERR] SM2SignData:", signature.error());
    auto der = SignatureBlobToDer(*signature);
    if (!der) return PrintFailure("[ERR] SM2SignData:", der.error());
    if (auto written = WriteWholeFile(signatureFile, *der, kSignatureFileMode); !written)
        return PrintFailure("[ERR] write signature file:", written.error());
    ReportSuccess("Wrote the signature of " + file + " to " + signatureFile + ".");
    return {};
}

Result<bool> subcmdVerify(const std::string& file, const std::string& signatureFile)
{
    auto message = readMessage(file);
    if (!message) return std::unexpected(message.error());
    auto der = readInput("[ERR] read signature file:", signatureFile);
    if (!der) return std::unexpected(der.error());
    auto signature = SignatureBlobFromDer(*der);
    if (!signature) return PrintFailure("[ERR] read signature file:", signature.error());
    auto session = userLogin();
    if (!session) return std::unexpected(session.error());
    auto digest = signerDigest(*session, "verify", *message);
    if (!digest) return std::unexpected(digest.error());

    // The empty key means the module's own signing key.
    auto verified = session->SM2Verify(ECCPublicKeyBlob{}, *digest, *signature);
    if (verified) {
        ReportSuccess("The signature is valid.");
        return true;
    }
    if (verified.error().kind != ErrorKind::VerifyFailed)
        return PrintFailure("[ERR] SM2Verify:", verified.error());
    std::cout << "[ERR] verify: the signature does not match " << file << " and the signing key\n";
    return false;
}

}  // namespace vimo::cli
