// drvprobe's command line as a user or a script types it: the input cut at its NULs into
// argv (after the program's name): the parser, its verbose report (passwords masked) and the
// connection string a -c value makes.
#include "fuzz/fuzz_support.h"
#include "probe/probe_core.h"

#include <string>
#include <vector>

namespace {
constexpr size_t kMaxInput = 4096;
constexpr size_t kMaxArgs = 64;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    const std::vector<std::string> parts =
        fuzzsupport::SplitOnNul(fuzzsupport::AsText(data, size), kMaxArgs);
    std::vector<const char*> argv{"drvprobe"};
    for (const std::string& part : parts) argv.push_back(part.c_str());
    argv.push_back(nullptr);

    const drvprobe::ParseResult result =
        drvprobe::ParseArgs(static_cast<int>(argv.size() - 1), argv.data());
    const drvprobe::ProbeOptions& opt = result.options;
    if (result.outcome == drvprobe::ParseOutcome::kRun) {
        if (!opt.dsnGiven && !opt.connStrGiven) fuzzsupport::Broken("a run without a source");
        if (opt.connStrGiven && !drvprobe::ConnectionStringIn(opt.connStr))
            fuzzsupport::Broken("a run with a connection string that does not fit");
        if (opt.connStrGiven) {
            const auto in = drvprobe::ConnectionStringIn(opt.connStr);
            if (in->size() + 1 > drvprobe::kConnStrInSize)
                fuzzsupport::Broken("the connection string overflows its buffer");
        }
    }
    return 0;
}
