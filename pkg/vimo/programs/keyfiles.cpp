// SPDX-License-Identifier: Apache-2.0
#include "vimo/programs/keyfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

#include "vimo/core/owner.h"
#include "vimo/core/system_error.h"
#include "vimo/core/wire.h"
#include "vimo/formats.h"
#include "vimo/programs/comma_form.h"
#include "vimo/programs/console.h"
#include "vimo/programs/startup.h"

namespace vimo {
namespace {

// O_NOFOLLOW: a symbolic link at the name is refused, never followed. O_NONBLOCK: a FIFO
// is refused instead of waiting for a reader. O_NOCTTY: a terminal never becomes ours.
constexpr int kOutputFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

/// The refusal of a file of type `mode` that is not a regular one.
std::unexpected<Error> notRegular(const std::string& path, mode_t mode)
{
    // For a directory the system's own words say just that.
    if (S_ISDIR(mode)) return FileFailure("open", path, EISDIR);
    return Fail(ErrorKind::Failed, "open " + path + ": not a regular file");
}

Result<void> requireRegular(int fd, const std::string& path)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) return FileFailure("stat", path, errno);
    if (!S_ISREG(status.st_mode)) return notRegular(path, status.st_mode);
    return {};
}

/// Whether something is at `path` itself (a link is not followed); refused when it is not
/// a regular file.
Result<bool> existingRegular(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return false;
        return FileFailure("stat", path, errno);
    }
    if (!S_ISREG(status.st_mode)) return notRegular(path, status.st_mode);
    return true;
}

/// A new file, made here; none, with errno set, when anything is at `path` already.
Fd createExclusive(const std::string& path, mode_t mode)
{
    return Fd(::open(path.c_str(), kOutputFlags | O_CREAT | O_EXCL, mode));
}

Result<void> writeAndClose(Fd file, const std::string& path, crypto::ByteView content)
{
    if (int error = WriteAll(file.get(), content); error != 0)
        return FileFailure("write", path, error);
    if (!file.Close()) return FileFailure("close", path, errno);
    return {};
}

/// Asks for one word; an empty answer leaves the preset empty value.
std::string askWord(std::string_view prompt)
{
    console::Prompt(prompt);
    std::string answer;
    console::ReadWord(answer);
    return answer;
}

std::string_view asText(const Bytes& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An empty key or signature file is read like any other and fails where its content is
// decoded, as the tester has always reported it; the reason then names the file's
// emptiness instead of a decoder's words about missing data.
Error emptyFile(const std::string& path)
{
    return Error{ErrorKind::InvalidArgument, path + ": the file is empty"};
}

/// The first PEM block of the file `path` read as `content`.
Result<crypto::PemBlock> firstPemBlock(const std::string& path, const Bytes& content)
{
    if (content.empty()) return std::unexpected(emptyFile(path));
    return crypto::FirstPemBlock(asText(content));
}

/// "label error" as one printed line, and the error handed on.
template <class T>
Result<T> report(std::string_view label, const Error& error)
{
    printError(label, error.message);
    return std::unexpected(error);
}

}  // namespace

Result<Bytes> ReadWholeFile(const std::string& path, std::size_t limit)
{
    // O_NONBLOCK: a FIFO must not hold the open until a writer comes; it is refused below.
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return FileFailure("open", path, errno);
    if (auto regular = requireRegular(file.get(), path); !regular)
        return std::unexpected(regular.error());
    // Read straight into the result, which the caller may wipe: no other copy of a key.
    Bytes content(limit + 1);
    std::size_t size = 0;
    while (size < content.size()) {
        const ssize_t got = ::read(file.get(), content.data() + size, content.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FileFailure("read", path, errno);
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    if (size > limit)
        return Fail(ErrorKind::LimitExceeded,
                    "read " + path + ": larger than " + std::to_string(limit) + " bytes");
    content.resize(size);
    return content;
}

Result<Fd> OpenOutputFile(const std::string& path, mode_t mode)
{
    if (Fd created = createExclusive(path, mode)) return created;
    if (errno != EEXIST) return FileFailure("open", path, errno);
    auto exists = existingRegular(path);
    if (!exists) return std::unexpected(exists.error());
    // The name may have changed since it was looked at: the opened file is checked again.
    Fd file(::open(path.c_str(), kOutputFlags));
    if (!file) return errno == ELOOP ? notRegular(path, S_IFLNK) : FileFailure("open", path, errno);
    if (auto regular = requireRegular(file.get(), path); !regular)
        return std::unexpected(regular.error());
    if (::ftruncate(file.get(), 0) != 0) return FileFailure("truncate", path, errno);
    return file;
}

Result<void> WriteWholeFile(const std::string& path, crypto::ByteView content, mode_t mode)
{
    auto file = OpenOutputFile(path, mode);
    if (!file) return std::unexpected(file.error());
    return writeAndClose(std::move(*file), path, content);
}

Result<void> WritePrivateFile(const std::string& path, crypto::ByteView content)
{
    auto exists = existingRegular(path);
    if (!exists) return std::unexpected(exists.error());
    if (*exists && ::unlink(path.c_str()) != 0) return FileFailure("remove", path, errno);
    Fd file = createExclusive(path, 0600);
    if (!file) return FileFailure("open", path, errno);
    return writeAndClose(std::move(file), path, content);
}

Result<std::string> WorkingDirectoryPath(const std::string& name)
{
    std::error_code failed;
    const std::filesystem::path directory = std::filesystem::current_path(failed);
    if (failed)
        return Fail(ErrorKind::Failed, "cannot name the working directory: " + failed.message());
    return directory.string() + "/" + name;
}

Result<crypto::PublicKey> ReadPublicKeyFromPemFile()
{
    const std::string path = askWord("请输入sm2公钥(pem)文件: ");
    auto content = ReadWholeFile(path);
    if (!content) return report<crypto::PublicKey>("read pub key error,", content.error());

    auto block = firstPemBlock(path, *content);
    if (!block) return report<crypto::PublicKey>("prase pub key error,", block.error());
    if (block->label != "PUBLIC KEY")
        return report<crypto::PublicKey>(
            "prase pub key error,",
            Error{ErrorKind::InvalidArgument,
                  "PEM block is \"" + block->label + "\", not \"PUBLIC KEY\""});
    auto key = crypto::PublicKeyFromSpki(block->der);
    if (!key) return report<crypto::PublicKey>("prase pub key error,", key.error());
    return key;
}

Result<crypto::PrivateKey> readPrivateKeyForPemFile()
{
    const std::string path = askWord("请输入sm2私钥(pem)文件: ");
    auto content = ReadWholeFile(path);
    if (!content) return report<crypto::PrivateKey>("read priv key error,", content.error());

    console::Prompt("请输入sm2私钥文件密码: ");
    SecretString password;
    console::ReadSecretWord(password);

    auto block = firstPemBlock(path, *content);
    WipeMemory(content->data(), content->size());
    if (!block) return report<crypto::PrivateKey>("prase priv key error,", block.error());
    auto key = crypto::PrivateKeyFromPkcs8(block->der, password.view());
    WipeMemory(block->der.data(), block->der.size());
    if (!key) return report<crypto::PrivateKey>("prase priv key error,", key.error());
    return key;
}

Result<ECCSignatureBlob> readSignDataForFile()
{
    const std::string path = askWord("请输入sm2签名文件: ");
    auto content = ReadWholeFile(path);
    if (!content) return report<ECCSignatureBlob>("read sign data error, ", content.error());
    if (content->empty())
        return report<ECCSignatureBlob>("prase sign data error, ", emptyFile(path));
    auto signature = SignatureBlobFromDer(*content);
    if (!signature) return report<ECCSignatureBlob>("prase sign data error, ", signature.error());
    return signature;
}

void printEccPublicKeyBlob(const ECCPublicKeyBlob& blob)
{
    std::cout << "Public Key:\n";
    std::cout << "\tModulu: " << blob.BitLen << "\n";
    std::cout << "\tXCoordinate:\n";
    printBytes(blob.XCoordinate);
    std::cout << "\tYCoordinate:\n";
    printBytes(blob.YCoordinate);
}

void printEccCipherBlob(const ECCCipherBlob& blob)
{
    std::cout << "Cipher Blob:\n";
    std::cout << "\tXCoordinate:\n";
    printBytes(blob.XCoordinate);
    std::cout << "\tYCoordinate:\n";
    printBytes(blob.YCoordinate);
    std::cout << "\tHash:\n";
    printBytes(blob.Hash);
    std::cout << "\t密文长度:  " << blob.CipherLen << "\n";
    std::cout << "\t密文: \n";
    printBytes(blob.Cipher);
}

void printEccSignatureBlob(const ECCSignatureBlob& blob)
{
    std::cout << "签名数据(R,S):\n";
    std::cout << "\t签名数据R:\n";
    printBytes(blob.R);
    std::cout << "\t签名数据S:\n";
    printBytes(blob.S);
}

int WriteAll(int fd, crypto::ByteView content)
{
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        content = content.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

std::unexpected<Error> FileFailure(std::string_view action, const std::string& path, int error)
{
    return FailSystemCall(std::string(action) + " " + path, error);
}

}  // namespace vimo
