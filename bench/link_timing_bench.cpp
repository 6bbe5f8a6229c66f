// Prints how long the link takes over the faults it recovers from, on a
// real pseudo-terminal with the simulated meter: a lost reading, a garbage
// burst, late replies within and beyond their limits, and stopping the
// reader. Figures only; nothing is asserted.
#include <chrono>
#include <cstdio>
#include <vector>

#include "link/messages.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;
using kelvanto::testing::LiveLink;
using kelvanto::testing::waitUntil;

namespace {

// Milliseconds from the last request the meter received to the first
// reading request after it, once `fault` has been injected.
template <typename Fault>
long resumeAfter(LiveLink& l, Fault fault) {
    waitUntil([&] { return l.state.snapshot().headKind != HeadKind::None && l.sim.frames().size() >= 4; }, 10000);
    const std::size_t before = l.sim.frames().size();
    fault();
    l.sim.waitForFrames(before + 1, 10000);
    const uint32_t at = l.sim.frames()[before].tick;
    if (!waitUntil([&] { return l.sim.frames().size() >= before + 2; }, 30000)) return -1;
    return static_cast<long>(l.sim.frames()[before + 1].tick - at);
}

void row(const char* what, long ms) { std::printf("%-52s: %ld ms\n", what, ms); }

}  // namespace

int main() {
    {
        LiveLink l;
        l.connect();
        row("lost reading reply, to the next request", resumeAfter(l, [&] { l.sim.loseReplies(1); }));
    }
    {
        LiveLink l;
        l.connect();
        std::vector<uint8_t> junk;
        for (int i = 0; i < 37; ++i) junk.push_back(static_cast<uint8_t>(0x5A + i * 37));
        row("garbage burst, to the next request", resumeAfter(l, [&] { l.sim.sendRaw(junk); }));
    }
    {
        LiveLink l;
        l.sim.delayReplies(MSG_GET_STATUS, 1500, 1);
        const auto start = std::chrono::steady_clock::now();
        l.connect();
        waitUntil([&] { return l.state.snapshot().headKind != HeadKind::None; }, 20000);
        row("status 1.5 s late, connect to head identified",
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start).count()));
    }
    {
        LiveLink l;
        l.connect();
        row("reading 1.7 s late (given up), to the next request",
            resumeAfter(l, [&] { l.sim.delayReplies(MSG_GET_READING, 1700, 1); }));
    }
    {
        LiveLink l;
        l.connect();
        l.sim.waitForFrames(2, 10000);
        l.stopTicking();
        const auto start = std::chrono::steady_clock::now();
        l.link.stop();
        row("reader stop and join",
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start).count()));
    }
    std::printf("(reply limits: polls %u ms, commands and status %u ms, file transfer %u ms)\n",
                unsigned(kPollReplyLimitMs), unsigned(kCommandReplyLimitMs), unsigned(kTransferReplyLimitMs));
    return 0;
}
