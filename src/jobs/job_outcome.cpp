#include "jobs/job_outcome.h"

#include "text/encoding.h"

namespace sonavo::jobs {

using namespace text::literals;

std::string OutcomeLine(const JobOutcome& outcome) {
    const int done = outcome.stored + outcome.failed + outcome.skipped;
    std::string line = "已完成 "_gbk + std::to_string(done) + "/" + std::to_string(outcome.listed) +
                       "：成功 "_gbk + std::to_string(outcome.stored) + "，失败 "_gbk +
                       std::to_string(outcome.failed) + "，跳过 "_gbk + std::to_string(outcome.skipped);
    // Said only when it happened, so that a job without such faults reads as it always did.
    if (outcome.failedPages > 0)
        line += "，曲目列表读取失败 "_gbk + std::to_string(outcome.failedPages) + "页"_gbk;
    if (outcome.Mp3NotMade() > 0) line += "，没有生成MP3 "_gbk + std::to_string(outcome.Mp3NotMade());
    return line;
}

} // namespace sonavo::jobs
