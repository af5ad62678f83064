/*
 * Turns the mapping program's printed lines into a compact history of channel states, and picks
 * one piece of advice for a round that got no byte. Both paths select lines by the "channel "
 * prefix; the history keeps each line's words, while the advice needs only the numbers. The advice
 * helpers return an empty string for a code they don't cover, and whatToCheck uses that to move on
 * to its next source. Nothing is kept between calls.
 */
#include "RoundWords.h"

#include <algorithm>
#include <cstdlib>

#include "ChannelLegend.h"
#include "PellixDll.h"

namespace linkdemo {

namespace {

// How many times the `period` items at `at` come again right after themselves.
size_t repeats(const std::vector<std::string>& items, size_t at, size_t period)
{
    // The group at `at` counts itself, so 1 means no repetition. Only whole groups count: A B A B
    // A with period 2 gives 2, and the last A is left to the caller.
    size_t count = 1;
    for (size_t next = at + period; next + period <= items.size(); next += period, ++count) {
        for (size_t i = 0; i < period; ++i) {
            if (items[next + i] != items[at + i]) {
                return count;
            }
        }
    }
    return count;
}

std::string joined(const std::vector<std::string>& items, size_t from, size_t count)
{
    std::string text;
    for (size_t i = from; i < from + count; ++i) {
        text += (i == from ? "" : " -> ") + items[i];
    }
    return text;
}

// The channel codes of the lines, in order ("channel 11 connecting" -> 11).
std::vector<int> codesOf(const std::vector<std::string>& lines)
{
    std::vector<int> codes;
    for (const std::string& line : lines) {
        if (line.rfind("channel ", 0) == 0) {
            codes.push_back(std::atoi(line.c_str() + 8));
        }
    }
    return codes;
}

// The number that ends the reason's last parentheses ("... (10)",
// "(unauthorized, 7)"), or -1.
int reasonCode(const std::string& reason)
{
    const size_t close = reason.rfind(')');
    const size_t open = reason.rfind('(', close);
    if (close == std::string::npos || open == std::string::npos) {
        return -1;
    }
    // Walks back from the closing parenthesis over digits, stopping at the opening one at the
    // latest: "(unauthorized, 7)" stops at the space and gives 7.
    size_t start = close;
    while (start > open + 1 && reason[start - 1] >= '0' && reason[start - 1] <= '9') {
        --start;
    }
    // No digit before the parenthesis gives -1, as do more than four, which also keeps atoi within
    // int's range.
    return start < close && close - start <= 4 ? std::atoi(reason.c_str() + start) : -1;
}

// Empty for any code that isn't one of these refusals, including the -1 that stands for no channel
// line.
std::string refusedLink(int code)
{
    const std::string said = std::string("pellixmap's channel code ") + std::to_string(code) + " (" +
                             pellixmap::channelMeaning(code) + "): check ";
    switch (code) {
    case Pellix_ERROR_LINK_UNAUTHORIZED: return said + "--user and PELLIX_SERVER_PASSWORD against the server's account";
    case Pellix_ERROR_DEVICE_AUTH: return said + "--dev-user and PELLIX_DEVICE_PASSWORD against the device's";
    case Pellix_ERROR_DEVICE_SALT:
        return said + "that PELLIX_LOCALADDR_IV is the device's (it could not decipher the request)";
    case Pellix_ERROR_LIMITED_DEVICE: return said + "the device's limit of clients";
    default: return "";
    }
}

// The 9 and 10 in these texts are literals, so they must be kept in step with the constants by
// hand.
std::string serverAnswer(int code, const std::string& server)
{
    switch (code) {
    case Pellix_ERROR_OFFLINE:
        return "the server says the device is offline (9): check that the device runs and registered with the "
               "server at " + server + " (the device's log)";
    case Pellix_ERROR_DEVICE_QUERY:
        return "the device query got no answer (10): check that the P2P server runs and answers at " + server;
    case Pellix_ERROR_UNAUTHORIZED:
    case Pellix_ERROR_FORBIDDEN:
        return "the server refused the login (" + std::to_string(code) +
               "): check --user and PELLIX_SERVER_PASSWORD against its account";
    default: return "";
    }
}

}  // namespace

std::string channelCodes(const std::vector<std::string>& programLines)
{
    std::vector<std::string> changes;
    for (const std::string& line : programLines) {
        // Compares with the last kept change only, so a state that returns after another one is
        // kept again.
        if (line.rfind("channel ", 0) == 0 && (changes.empty() || changes.back() != line.substr(8))) {
            changes.push_back(line.substr(8));
        }
    }
    std::string cell;
    for (size_t at = 0; at < changes.size();) {
        size_t period = 1, count = 1;
        // Neighbours always differ here, so a period of 1 can't repeat and the search starts at 2.
        // For 11, 1, 11, 1, 11 the pair counts twice, `at` moves to 4 and the last 11 is printed
        // alone.
        for (size_t p = 2; p <= 3 && count == 1; ++p) {
            if (repeats(changes, at, p) > 1) {
                period = p;
                count = repeats(changes, at, p);
            }
        }
        const std::string run = joined(changes, at, period);
        cell += (cell.empty() ? "" : " -> ") + (count > 1 ? "(" + run + ") x" + std::to_string(count) : run);
        at += period * count;
    }
    return cell.empty() ? "-" : cell;
}

std::string channelCodesOfFetchedRound(const std::vector<std::string>& programLines)
{
    const std::string said = channelCodes(programLines);
    const std::vector<int> codes = codesOf(programLines);
    // A connection anywhere in the lines is enough, even if a later line shows another state.
    if (std::find(codes.begin(), codes.end(), Pellix_OK) != codes.end()) {
        return said;
    }
    const std::string connected = std::to_string(Pellix_OK) + " " + pellixmap::channelMeaning(Pellix_OK) +
                                  " (seen by the fetch)";
    // Without codes `said` is "-", which is dropped rather than joined to the connection.
    return codes.empty() ? connected : said + " -> " + connected;
}

// The order of the tests is the priority: a refusal in the last channel code, then the code in the
// mapping-again reason, then whether the channel ever connected. With a last code of 11 and a
// reason ending in "(10)", the device query advice wins.
std::string whatToCheck(const NoByteFacts& facts)
{
    std::string check;
    const std::vector<int> codes = codesOf(facts.programLines);
    const int last = codes.empty() ? -1 : codes.back();
    const bool connected = !codes.empty() && std::find(codes.begin(), codes.end(), Pellix_OK) != codes.end();
    if (!refusedLink(last).empty()) {
        check = refusedLink(last);
    } else if (!serverAnswer(reasonCode(facts.mappingAgainReason), facts.server).empty()) {
        check = serverAnswer(reasonCode(facts.mappingAgainReason), facts.server);
    } else if (connected) {
        check = "the channel connected but no answer came through it: check the device's log and its HTTP server "
                "(127.0.0.1:8000 in the device's namespace)";
    } else if (codes.empty()) {
        check = "pellixmap printed no channel state: check its output";
    } else {
        check = "no link came up: check the library log for each link kind's failure and the device's log";
    }
    // Added whichever advice was chosen, since the absent server was set up on purpose.
    if (!facts.absentServerSetting.empty()) {
        check += " (" + facts.absentServerSetting + " gave this round " + facts.server + ", where nothing listens)";
    }
    return check;
}

}  // namespace linkdemo
