/*
 * Hands the stored file to the checked start with a callback that accepts its bytes only under the
 * kept signature.
 */
#include "update/update_restart.h"

#include <string_view>

#include "os/checked_start.h"
#include "update/update_verification.h"

namespace sonavo::update {

bool StartStoredUpdate(const StoredUpdate& stored) {
    // Without both path and signature there is nothing to check.
    if (stored.path.empty() || stored.signature.empty()) return false;
    const auto verified = [&](std::string_view bytes) {
        return MatchesKeptSignature(bytes, stored.signature);
    };
    return os::StartCheckedProgram(stored.path, {}, verified) == os::CheckedStart::Started;
}

} // namespace sonavo::update
