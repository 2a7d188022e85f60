// SPDX-License-Identifier: Apache-2.0
// Encrypts a file with a session key of the module, streaming it in chunks, and decrypts
// the result again: encrypt_file IN OUT (the user PIN in VIMO_PIN).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "vimo/connection.h"

namespace {

constexpr std::size_t kChunk = 64 * 1024;

int fail(const char* step, const vimo::Error& error)
{
    std::fprintf(stderr, "%s: %s\n", step, error.message.c_str());
    return 1;
}

// Feeds `data` through the stream in chunks and appends every output to `out`.
template <class Buffer>
vimo::Result<void> run(vimo::CipherStream& stream, const vimo::Bytes& data, Buffer& out)
{
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        auto part =
            stream.Update(vimo::ByteSpan(data).subspan(at, std::min(kChunk, data.size() - at)));
        if (!part) return std::unexpected(part.error());
        out.insert(out.end(), part->begin(), part->end());
    }
    auto last = stream.Final();
    if (!last) return std::unexpected(last.error());
    out.insert(out.end(), last->begin(), last->end());
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    const char* pin = std::getenv("VIMO_PIN");
    if (argc != 3 || pin == nullptr) {
        std::fprintf(stderr, "usage: VIMO_PIN=... encrypt_file IN OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const vimo::Bytes plain{std::istreambuf_iterator<char>(in), {}};

    auto connection = vimo::Connection::ConnectSystemBus();
    if (!connection) return fail("connect", connection.error());
    auto session = connection->OpenSession();
    if (!session) return fail("open session", session.error());
    auto login = session->Login(vimo::kUserPin, vimo::SecretString(pin));
    if (!login || login->result != 0)
        return fail("login", login ? vimo::Error{vimo::ErrorKind::PinIncorrect, "wrong PIN"}
                                   : login.error());

    auto key = session->GenerateSessionKey(vimo::kAlgSm4Cbc);
    if (!key) return fail("session key", key.error());
    const vimo::ECCBlockCipherParam param{vimo::Bytes(16, 0), 16, 1, 0};

    vimo::Bytes cipher;
    auto encrypting = session->EncryptInit(key->keyId, param);
    if (!encrypting) return fail("encrypt", encrypting.error());
    if (auto done = run(*encrypting, plain, cipher); !done) return fail("encrypt", done.error());
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(cipher.data()),
               static_cast<std::streamsize>(cipher.size()));

    vimo::SecureBytes back;  // the plaintext again: wiped when released
    auto decrypting = session->DecryptInit(key->keyId, param);
    if (!decrypting) return fail("decrypt", decrypting.error());
    if (auto done = run(*decrypting, cipher, back); !done) return fail("decrypt", done.error());
    if (!std::equal(back.begin(), back.end(), plain.begin(), plain.end()))
        return fail("round trip", vimo::Error{vimo::ErrorKind::Failed, "decryption differs"});
    std::printf("encrypted %zu bytes into %zu, decrypted back\n", plain.size(), cipher.size());
    return 0;
}
