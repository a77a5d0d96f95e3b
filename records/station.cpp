/*
 * Supplies the facts that tell one record from another: where, by whom and with which program it
 * was made, a fresh id, and a digest of bytes. The functions keep no state between calls. Where
 * the system gives no host or user name, a substitute text is returned instead of an error.
 */
#include "records/station.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <memory>
#include <vector>

namespace ff::records {

std::string HostName() {
    std::array<char, 256> name{};
    // The last byte is held back from gethostname, so the zero-filled array stays terminated even
    // when a long name is cut.
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "unknown-station";
    return name.data();
}

std::string OperatorName() {
    const uid_t uid = ::getuid();
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A user without an entry gives 0 with `found` null, so both are tested.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        // pw_name points into `buffer`, so it is copied out here before the buffer goes.
        return found->pw_name;
    }
    return "uid " + std::to_string(uid);
}

std::string ProgramVersion() { return FLASHFEEDER_VERSION; }

StationFacts ThisStation(const std::string& station_override) {
    return {station_override.empty() ? HostName() : station_override, OperatorName(), ProgramVersion(), {}};
}

std::string NewRecordId() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters of UUID text and the terminator.
    std::array<char, 37> text{};
    uuid_unparse_lower(uuid, text.data());
    return text.data();
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3A becomes "3a".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xF];
    }
    return text;
}

}  // namespace ff::records
