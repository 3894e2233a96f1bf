// A JSON value fetched from an address, answering path queries: "//data.tracks[2].title"
// (arrays counted from 1) or a bare root member such as "版本". Texts are GBK; numbers
// come back as their decimal digits.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "os/result.h"

namespace sonavo::net {

class JsonDocument {
  public:
    JsonDocument();
    ~JsonDocument();
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    // Fetches and parses; after a failed fetch or a body that is not JSON the document is empty.
    void LoadFromUrl(const std::string& address);
    // LoadFromUrl that tells why the document stayed empty: the transfer's failure (Connect,
    // TimedOut, CutShort, Stopped, ...), HttpStatus (with the server's Retry-After) for a reply
    // outside 2xx, BadReply for a body that is not JSON.
    Status Load(const std::string& address, std::stop_token stop = {});
    // Parses a UTF-8 JSON text (empty document when it is not JSON).
    void LoadFromText(const std::string& utf8Json);

    std::string GetText(const std::string& path) const;
    int Count(const std::string& path) const;
    bool Empty() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sonavo::net
