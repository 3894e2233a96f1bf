// The file name taken from a download address or a server's Content-Location text. Only the
// taking apart is fuzzed (LastAddressElement): FileNameFromAddress itself first asks the server
// named by the address, and a fuzzer must not send requests to made-up hosts.
#include <cstdlib>
#include <string>

#include "net/segmented_downloader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string address(reinterpret_cast<const char*>(data), size);
    const std::string name = sonavo::net::LastAddressElement(address);
    if (name.size() > address.size()) std::abort();
    // Separators are looked for at character boundaries; none may begin the name.
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) std::abort();
    return 0;
}
