#pragma once

#include <cstdint>
#include <string>

#include "wire.h"

namespace bench {

struct ClientOptions {
    std::string op;               // get | put | notify
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string name;             // get: the file asked for; put: the name stored (".N" added when count > 1)
    std::string contentPath;      // get: what must arrive; put: what is sent
    std::string checkDir;         // put: where the server stores uploads, compared after the run
    int count = 1;                // transfers or queries in all
    int concurrency = 1;          // at once
    int timeoutMs = 1000;         // wait for each answer before sending again
    int retries = 5;              // resends before a transfer counts as failed
    double maxSeconds = 120;      // the whole run stops by then; what is unfinished has failed
    // get and put: options to ask for (0: not asked). With either, transfers run with the block
    // size and window the server grants in its OACK (512 and 1 when it sends none).
    unsigned blksize = 0;
    unsigned windowsize = 0;
    int ackDelayUs = 0;           // get: wait this long before each ACK, a round trip of the link
    // get, lock-step: send each ACK this long after its DATA came, without holding up the other
    // transfers (a slow client; the wait is the client's, not the link's)
    int ackAfterMs = 0;
    int serverPid = 0;            // sample this process's thread count and read its peak memory
};

struct ClientResult {
    std::string op;
    int count = 0;
    std::uint64_t ok = 0;
    std::uint64_t failures = 0;
    std::uint64_t bytes = 0;      // payload moved in transfers that kept lock-step
    std::uint64_t blocks = 0;     // DATA blocks moved (or replies, for queries)
    std::uint64_t resends = 0;    // packets sent again after a time-out or a lost ACK
    double seconds = 0;           // from the first request to the last answer
    std::uint64_t oacks = 0;      // transfers the server answered with an OACK
    unsigned blksize = 512;       // what the last transfer to succeed ran with
    unsigned windowsize = 1;
    long serverPeakThreads = -1;  // with serverPid: most threads seen (sampled every 50 ms)
    long serverPeakKib = -1;      // with serverPid: VmHWM at the end
};

bool RunClient(const ClientOptions& options, ClientResult& result, std::string& error);
std::string ResultJson(const ClientResult& result);

}  // namespace bench
