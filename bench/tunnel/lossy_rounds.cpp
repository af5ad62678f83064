/*
 * Runs a set of curl transfers side by side in the lab's client namespace and measures how evenly
 * and how fast they progress. fetchRound and uploadRound start the curls and pass watch a sampler
 * that knows where the bytes are counted; watch polls it, fills the Round's timings and stops the
 * curls. Only then does the caller count the complete transfers from the files left behind and
 * remove them. The Round's rates and shares are all worked out from the byte counts watch stored
 * at the first end.
 */
#include "lossy_rounds.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "lab/NetLab.h"
#include "lab/SimPlatform.h"

namespace lossy {

namespace {

// Ends and standstills are noticed only at a sample, so times in a Round are no finer than this.
constexpr int kSampleMs = 200;

uint64_t nowMs()
{
    // The steady clock does not jump when the wall clock is set; only differences between two
    // readings mean anything.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t fileSize(const std::string& path)
{
    struct stat st {};
    // A file that curl has not created yet counts as zero bytes.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One transfer as last sampled.
struct Slot {
    uint64_t bytes = 0;
    // The nowMs() time of the sample that last saw bytes change; watch starts it at the round's
    // beginning.
    uint64_t lastGrowth = 0;
    // Set by the sampler and only read by watch.
    bool ended = false;
};

using Curls = std::vector<std::unique_ptr<stuntest::LabProgram>>;
// Brings every slot's bytes and end up to date.
using Sampler = std::function<void(std::vector<Slot>&)>;

bool anyAlive(Curls& curls)
{
    bool alive = false;
    // alive() must stay left of the ||, or the short circuit would skip it for the curls after the
    // first live one.
    for (auto& curl : curls) alive = curl->alive() || alive;  // reaps every ended one
    return alive;
}

// Samples the slots every kSampleMs until every curl has ended or the limit
// has passed; the curls are stopped on the way out.
Round watch(Curls& curls, const Sampler& sample, const RoundLimits& limits, const std::string& label)
{
    Round r;
    r.label = label;
    r.transfers = static_cast<int>(curls.size());
    const uint64_t begun = nowMs();
    std::vector<Slot> slots(curls.size());
    for (Slot& s : slots) s.lastGrowth = begun;
    uint64_t nextTrace = begun + 1000;
    for (bool running = true; running;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
        // Asked before sampling, so once the last curl has ended the slots are still sampled one
        // final time.
        running = anyAlive(curls);
        const uint64_t now = nowMs();
        std::vector<Slot> was = slots;
        sample(slots);
        bool anyEnded = false;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].bytes != was[i].bytes) slots[i].lastGrowth = now;
            // Tests the earlier ended flag, so the sample that sees a transfer end still counts
            // the standstill before it. Last growth at 4000 ms and now at 5200 ms gives 1.2 s.
            if (!was[i].ended) r.longestStillS = std::max(r.longestStillS, (now - slots[i].lastGrowth) / 1000.0);
            anyEnded = anyEnded || slots[i].ended;
        }
        // Zero stands for "not yet": the sleep before each sample keeps a real first end above it.
        if (anyEnded && r.firstEndS == 0) {
            r.firstEndS = (now - begun) / 1000.0;
            for (const Slot& s : slots) r.atFirstEnd.push_back(s.bytes);
        }
        if (limits.trace && now >= nextTrace) {
            std::printf("  %s t=%3.0fs", label.c_str(), (now - begun) / 1000.0);
            for (const Slot& s : slots) std::printf(" %7.2f", s.bytes / 1e6);
            std::printf(" MB\n");
            std::fflush(stdout);
            // Stepping from the due time, not from now, keeps the trace from drifting: a line due
            // at 1000 ms but printed at 1150 is followed by one due at 2000.
            nextTrace += 1000;
        }
        if (running && now - begun > static_cast<uint64_t>(limits.limitS) * 1000) {
            r.hitLimit = true;
            break;
        }
    }
    // Taken before the curls are stopped, so the time stopping takes is not counted.
    r.allEndS = (nowMs() - begun) / 1000.0;
    if (r.firstEndS == 0) {  // none ended within the limit: the figures as they stand
        r.firstEndS = r.allEndS;
        for (const Slot& s : slots) r.atFirstEnd.push_back(s.bytes);
    }
    for (auto& curl : curls) curl->stop();
    return r;
}

std::unique_ptr<stuntest::LabProgram> startCurl(const e2e::E2eLab& lab, std::vector<std::string> argv,
                                                const RoundLimits& limits, const std::string& log)
{
    // With these options curl gives up by itself after limitS seconds below one byte per second;
    // -sS hides the progress meter but keeps error messages.
    argv.insert(argv.begin(), {"curl", "-sS", "--speed-limit", "1", "--speed-time", std::to_string(limits.limitS)});
    std::unique_ptr<stuntest::LabProgram> curl(new stuntest::LabProgram);
    curl->start(lab.clientNs(), {}, argv, log);
    return curl;
}

// The connections the lab's HTTP server has accepted, by the peer's address,
// with the bytes it has read from each (received less what still waits);
// false when ss could not tell.
bool serverReads(const e2e::E2eLab& lab, std::map<std::string, uint64_t>& reads)
{
    int code = -1;
    // Only established sockets are listed, so a connection that closes drops out of the map;
    // uploadRound takes that as the upload's end.
    const std::string out = stuntest::captureCommand("ip netns exec " + lab.deviceNs() +
                                                         " ss -tinH state established '( sport = :" +
                                                         std::to_string(e2e::E2eLab::kHttpPort) + " )'",
                                                     &code);
    // Cleared even when ss failed, so after a false return the empty map says nothing about the
    // connections.
    reads.clear();
    if (code != 0) return false;
    std::istringstream lines(out);
    // peer and waiting outlive one line because ss puts a socket's details on an indented line
    // after its addresses.
    std::string line, peer;
    uint64_t waiting = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        if (!line.empty() && line[0] != '\t' && line[0] != ' ') {  // "RECVQ SENDQ LOCAL PEER"
            std::string sendQ, local;
            words >> waiting >> sendQ >> local >> peer;
            continue;
        }
        for (std::string word; words >> word;) {
            if (word.compare(0, 15, "bytes_received:") != 0 || peer.empty()) continue;
            const uint64_t received = std::strtoull(word.c_str() + 15, nullptr, 10);
            // With 5000 received and 1200 waiting the server has read 3800; the test keeps the
            // unsigned difference from wrapping.
            reads[peer] = received > waiting ? received - waiting : 0;
        }
    }
    return true;
}

}  // namespace

uint64_t Round::totalAtFirstEnd() const
{
    uint64_t total = 0;
    for (uint64_t b : atFirstEnd) total += b;
    return total;
}

uint64_t Round::slowestAtFirstEnd() const
{
    // min_element on an empty vector returns end(), which must not be dereferenced.
    return atFirstEnd.empty() ? 0 : *std::min_element(atFirstEnd.begin(), atFirstEnd.end());
}

double Round::rateMBs() const { return firstEndS > 0 ? totalAtFirstEnd() / firstEndS / 1e6 : 0; }

std::vector<double> Round::eachMBs() const
{
    std::vector<double> rates;
    for (uint64_t b : atFirstEnd) rates.push_back(firstEndS > 0 ? b / firstEndS / 1e6 : 0);
    std::sort(rates.begin(), rates.end());
    return rates;
}

double Round::slowestShare() const
{
    const uint64_t total = totalAtFirstEnd();
    // Four transfers at 40, 30, 20 and 10 MB give 10 * 4 / 100 = 0.4.
    return total > 0 ? static_cast<double>(slowestAtFirstEnd()) * transfers / total : 0;
}

Round fetchRound(const e2e::E2eLab& lab, const std::string& url, int n, uint64_t bytes, const RoundLimits& limits,
                 const std::string& label)
{
    Curls curls;
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        paths.push_back(lab.workDir() + "/lossy-" + std::to_string(i));
        // A file left from an earlier round would otherwise count as bytes already fetched.
        std::remove(paths.back().c_str());
        curls.push_back(startCurl(lab, {"-o", paths.back(), url}, limits,
                                  lab.workDir() + "/lossy-curl-" + std::to_string(i) + ".log"));
    }
    const Sampler sample = [&](std::vector<Slot>& slots) {
        for (size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].ended) continue;
            // Asked before the size is read: an ended slot is never sampled again, so its last
            // size must be read after curl has gone.
            slots[i].ended = !curls[i]->alive();
            slots[i].bytes = fileSize(paths[i]);
        }
    };
    Round r = watch(curls, sample, limits, label);
    for (const std::string& path : paths) {
        if (fileSize(path) == bytes) ++r.complete;
        std::remove(path.c_str());
    }
    return r;
}

Round uploadRound(const e2e::E2eLab& lab, const std::string& url, int n, const std::string& path, uint64_t bytes,
                  const std::string& sha, const RoundLimits& limits, const std::string& label)
{
    // Connections left from an earlier round are not this round's.
    std::set<std::string> earlier;
    std::map<std::string, uint64_t> reads;
    // Has to run before the curls start, or their own connections would be ruled out as earlier
    // ones.
    serverReads(lab, reads);
    for (const auto& entry : reads) earlier.insert(entry.first);
    Curls curls;
    std::vector<std::string> answers;
    for (int i = 0; i < n; ++i) {
        answers.push_back(lab.workDir() + "/lossy-answer-" + std::to_string(i));
        std::remove(answers.back().c_str());
        // No "Expect: 100-continue": the lab's server never answers it, so
        // curl would wait a second before each body.
        curls.push_back(startCurl(lab, {"-H", "Expect:", "-T", path, "-o", answers.back(), url}, limits,
                                  lab.workDir() + "/lossy-curl-" + std::to_string(i) + ".log"));
    }
    // The server's connections take the slots in the order they appear.
    std::map<std::string, size_t> slotOf;
    const Sampler sample = [&](std::vector<Slot>& slots) {
        // Going on with the emptied map would mark every known upload as ended.
        if (!serverReads(lab, reads)) return;  // this sample only: the next one tells
        for (const auto& entry : reads) {
            if (earlier.count(entry.first) != 0) continue;
            if (slotOf.count(entry.first) == 0 && slotOf.size() < slots.size()) {
                // Read before the insertion, which itself makes the map larger; the first
                // connection gets slot 0. Slot numbers therefore need not match the curls'
                // indexes.
                const size_t next = slotOf.size();
                slotOf[entry.first] = next;
            }
            auto at = slotOf.find(entry.first);
            if (at != slotOf.end()) slots[at->second].bytes = entry.second;
        }
        // The server closes an upload's connection once it has read the body
        // (or the client gave up: then `complete` falls short).
        for (const auto& entry : slotOf) {
            if (reads.count(entry.first) != 0 || slots[entry.second].ended) continue;
            slots[entry.second].ended = true;
            // The last bytes may arrive between the final sample and the close, so a slot last
            // seen at 48 of 50 MB is raised to 50; max keeps a count that is already higher.
            slots[entry.second].bytes = std::max(slots[entry.second].bytes, bytes);
        }
    };
    Round r = watch(curls, sample, limits, label);
    for (const std::string& answer : answers) {
        // The answer must be the hash and nothing more; even a trailing newline would not match.
        if (fileText(answer) == sha) ++r.complete;
        std::remove(answer.c_str());
    }
    return r;
}

void printRound(const Round& r, const char* what)
{
    std::printf("%-24s %2d %s: %7.2f MB/s until the first ended (%.1f s), slowest %.2f of a fair share, each",
                r.label.c_str(), r.transfers, what, r.rateMBs(), r.firstEndS, r.slowestShare());
    // eachMBs sorts the rates, so a position in this list does not tell which transfer it was.
    for (double rate : r.eachMBs()) std::printf(" %.2f", rate);
    std::printf(" MB/s, longest standstill %.1f s, all ended after %.1f s%s, %d of %d complete\n", r.longestStillS,
                r.allEndS, r.hitLimit ? " (limit)" : "", r.complete, r.transfers);
    std::fflush(stdout);
}

}  // namespace lossy
