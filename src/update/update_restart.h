// The step from this program to the downloaded version: the stored file is started only when it
// is still the file that was verified when the download ended.
#pragma once

#include "update/update_download.h"

namespace sonavo::update {

// Checks the file's bytes against the signature kept from the download, without the network,
// and starts them from the very descriptor they were read from. True when the new program runs.
bool StartStoredUpdate(const StoredUpdate& stored);

} // namespace sonavo::update
