// Which bytes of a segmented download each request asks for. The file is cut into blocks of
// 1 MiB; every worker's first request is one block, in block order. Later requests take several
// blocks at a time, so a worker that keeps its connection pays the server's reply latency rarely:
// a share of what is left (so the workers end at about the same time), and at least as much as
// the worker says makes that latency small beside the transfer, while that is no more than a fair
// share of what is left. The last block of the file is asked for in full; the server ends the
// reply at the end of the file.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace sonavo::net {

struct BlockRange {
    std::int64_t first = 0;  // the first byte asked for
    std::int64_t last = 0;   // the last byte asked for (past the file's end for the last block)
    std::int64_t length = 0; // the bytes of the file in the range
};

class BlockPlan {
  public:
    static constexpr std::int64_t kBlockSize = 1048576;

    // oneRange: the whole file is one range (for a server that does not serve ranges).
    BlockPlan(std::int64_t fileSize, int workers, bool oneRange = false);

    std::int64_t blockCount() const { return blockCount_; }

    // The next range to fetch, nothing when every block has been handed out. firstRequest: the
    // worker has not asked for anything yet. minBytes: the least the worker would like to ask for.
    std::optional<BlockRange> Take(bool firstRequest, std::int64_t minBytes);

  private:
    const std::int64_t fileSize_;
    const std::int64_t blockCount_;
    const int workers_;
    const bool oneRange_;
    std::mutex lock_;
    std::int64_t nextBlock_ = 0; // from 0
};

} // namespace sonavo::net
